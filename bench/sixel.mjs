// encodeSixel beside img2sixel (libsixel-bin's encoder; there is no reasonable
// npm encoder to compare with) on generated PNG photographs: scaled from
// 1200 x 900 to 640 x 480, and a full-HD one encoded at its own size. Ours
// runs in process, theirs as a program (its start-up time is measured alone
// and taken off). Both outputs must declare the asked raster size. Prints the
// median times and the ratio ours / theirs (below 1 means we are faster).
//
//   scripts/build && taskset -c 4-7 node bench/sixel.mjs [images]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { addon } from './common.mjs';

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

// The raster size a sixel string declares ("Pan;Pad;Ph;Pv), and whether it is
// one whole DCS string: both sides must describe the same picture.
function raster(text) {
  const whole = text.startsWith('\x1bP') && text.endsWith('\x1b\\');
  const m = /"\d+;\d+;(\d+);(\d+)/.exec(text.slice(0, 64));
  return whole && m ? `${m[1]}x${m[2]}` : 'malformed';
}
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
const haveTheirs = !spawnSync('img2sixel', ['--version']).error;
// Processor time (user + system) of one run of a program, from /usr/bin/time:
// on a busy machine it moves less than the elapsed time does.
const timeCmd = !spawnSync('/usr/bin/time', ['-f', '%U', 'true']).error;
function cpuOf(argv) {
  const r = spawnSync('/usr/bin/time', ['-f', '@cpu %U %S', ...argv], { maxBuffer: 1 << 28, encoding: 'latin1' });
  const m = /@cpu ([\d.]+) ([\d.]+)/.exec(r.stderr);
  return m ? Number(m[1]) + Number(m[2]) : NaN;
}
if (!haveTheirs) console.log('img2sixel is not installed (Debian libsixel-bin); no ratio');

// Paired rounds over `count` images of w x h, encoded at tw x th: one image
// of ours, then the same of theirs, in turn. Their start-up (the median of
// `--version` runs) is taken off their times. Ratios are ours / theirs
// (below 1 means we are faster), of the medians and of the best rounds.
function row(w, h, tw, th, count) {
  const images = Array.from({ length: count }, (_, i) => photo(w, h, i));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-sixel-bench-'));
  const files = images.map((png, i) => {
    const f = path.join(dir, `${i}.png`);
    fs.writeFileSync(f, png);
    return f;
  });
  const ours = [];
  const theirs = [];
  let same = true;
  const startups = [];
  if (haveTheirs) {
    for (let i = 0; i < 5; i++) {
      const t0 = process.hrtime.bigint();
      execFileSync('img2sixel', ['--version'], { stdio: 'ignore' });
      startups.push(seconds(t0));
    }
  }
  const startup = haveTheirs ? median(startups) : 0;
  const startupCpu = haveTheirs && timeCmd ? median([0, 1, 2, 3, 4].map(() => cpuOf(['img2sixel', '--version']))) : 0;
  const oursCpu = [];
  const theirsCpu = [];
  for (let i = 0; i < count; i++) {
    let t0 = process.hrtime.bigint();
    const c0 = process.cpuUsage();
    const mine = addon.encodeSixel(images[i], tw, th);
    const c1 = process.cpuUsage(c0);
    ours.push(seconds(t0));
    oursCpu.push((c1.user + c1.system) / 1e6);
    if (!haveTheirs) continue;
    t0 = process.hrtime.bigint();
    const other = execFileSync('img2sixel', ['-w', String(tw), '-h', String(th), files[i]], { maxBuffer: 1 << 28 });
    theirs.push(Math.max(1e-9, seconds(t0) - startup));
    if (timeCmd) theirsCpu.push(Math.max(1e-9, cpuOf(['img2sixel', '-w', String(tw), '-h', String(th), files[i]]) - startupCpu));
    if (raster(mine) !== raster(other.toString('latin1')) || raster(mine) !== `${tw}x${th}`) same = false;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  const what = `${w}x${h} -> ${tw}x${th}`.padEnd(22);
  let line = `${what} ours ${(median(ours) * 1e3).toFixed(1)} ms`;
  if (haveTheirs) {
    line += `  img2sixel ${(median(theirs) * 1e3).toFixed(1)} ms (start-up ${(startup * 1e3).toFixed(1)} ms taken off)` +
      `  ratio ${(median(ours) / median(theirs)).toFixed(2)} (best ${(Math.min(...ours) / Math.min(...theirs)).toFixed(2)})` +
      `  ${same ? 'same raster' : 'RASTERS DIFFER'}`;
    if (timeCmd) line += `\n${''.padEnd(22)} processor time: ratio ${(median(oursCpu) / median(theirsCpu)).toFixed(2)}`;
  }
  console.log(line);
}

const count = Number(process.argv[2] ?? 8);
row(1200, 900, 640, 480, count);
row(1920, 1080, 1920, 1080, count);
