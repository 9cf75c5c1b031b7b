// encodeSixel beside img2sixel (libsixel-bin's encoder; there is no reasonable
// npm encoder to compare with) on generated PNG photographs: each image scaled to
// 640 x 480 and encoded, ours in process, theirs as a program (its start-up time
// is measured alone and taken off). Prints images per second and the ratio
// (theirs / ours in time; above 1 means we are faster).
//
//   scripts/build && node bench/sixel.mjs [images]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// A smooth photograph stand-in with texture, as an RGB PNG.
function photo(w, h, seed) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = (x * 255 / w + 30 * Math.sin((x + seed) / 17)) & 255;
      raw[o + 1] = (y * 255 / h + 30 * Math.cos((y + seed) / 13)) & 255;
      raw[o + 2] = ((x ^ y) + seed * 40) & 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const count = Number(process.argv[2] ?? 8);
const images = Array.from({ length: count }, (_, i) => photo(1200, 900, i));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-sixel-bench-'));
const files = images.map((png, i) => {
  const f = path.join(dir, `${i}.png`);
  fs.writeFileSync(f, png);
  return f;
});
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

let t0 = process.hrtime.bigint();
for (const png of images) addon.encodeSixel(png, 640, 480);
const ours = seconds(t0);
console.log(`encodeSixel: ${(count / ours).toFixed(1)} images/s`);

if (spawnSync('img2sixel', ['--version']).error) {
  console.log('img2sixel is not installed (Debian libsixel-bin); no ratio');
} else {
  t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) execFileSync('img2sixel', ['--version'], { stdio: 'ignore' });
  const startup = seconds(t0);
  t0 = process.hrtime.bigint();
  for (const f of files) execFileSync('img2sixel', ['-w', '640', '-h', '480', f], { maxBuffer: 1 << 28 });
  const theirs = Math.max(1e-9, seconds(t0) - startup);
  console.log(`img2sixel: ${(count / theirs).toFixed(1)} images/s (start-up taken off), ratio ${(theirs / ours).toFixed(2)}x`);
}
fs.rmSync(dir, { recursive: true, force: true });
