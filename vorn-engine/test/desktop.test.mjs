// Clipboard, appearance and power assertions as the front end calls them:
// without any desktop (the unavailable and default answers), and the
// clipboard under a virtual display, round trips through xclip. Each case
// runs in a fresh Node whose environment says which desktop there is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { addonPath } from './addon.mjs';

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

// Runs `body(addon, child_process, arg)` in a fresh Node with `env` (`arg`
// goes through its standard input, since it may be large); returns
// what it resolved to (JSON), or {thrown: message}.
function inChild(env, body, arg) {
  const script = `
    const addon = require(${JSON.stringify(addonPath)});
    const body = ${body.toString()};
    const arg = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    Promise.resolve().then(() => body(addon, require('child_process'), arg))
      .then((v) => JSON.stringify({ value: v ?? null }), (e) => JSON.stringify({ thrown: e.message }))
      .then((out) => require('fs').writeFileSync(1, out))
      .then(() => process.exit(0));`;
  const r = spawnSync(process.execPath, ['-e', script],
    { env, encoding: 'utf8', maxBuffer: 1 << 28, input: JSON.stringify(arg ?? null), timeout: 180000 });
  assert.equal(r.status, 0, `${r.signal} ${r.error} ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// The host's environment minus every way to reach a desktop.
function bareEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) delete env[name];
  env.DBUS_SYSTEM_BUS_ADDRESS = 'unix:path=/nonexistent/bus';
  return { ...env, ...extra };
}

const UNSUPPORTED =
  'Failed to access clipboard: The selected clipboard is not supported with the current system configuration.';

test('without a desktop: unavailable clipboard, light appearance, no power assertion', () => {
  const got = inChild(bareEnv(), async (addon) => {
    const out = {};
    try { addon.copyToClipboard('x'); } catch (e) { out.copy = [e.code, e.message]; }
    out.read = await addon.readImageFromClipboard().then((v) => ['resolved', v], (e) => [e.code, e.message]);
    out.appearance = addon.detectMacOSAppearance();
    try { addon.MacOSPowerAssertion.start({ display: true }); } catch (e) { out.power = e.message; }
    // The observer reports light once, and stops at once (twice is harmless).
    out.observed = await new Promise((resolve) => {
      const observer = addon.MacAppearanceObserver.start((err, value) => {
        observer.stop();
        observer.stop();
        resolve([err, value]);
      });
    });
    const early = addon.MacAppearanceObserver.start(() => {});
    early.stop();
    return out;
  });
  assert.deepEqual(got.value.copy, ['GenericFailure', UNSUPPORTED]);
  assert.deepEqual(got.value.read, ['GenericFailure', UNSUPPORTED]);
  assert.equal(got.value.appearance, 'light');
  // The macOS mechanism's words first (callers match them), then the Linux service's own reason.
  assert.match(got.value.power, /^Failed to acquire macOS power assertion PreventDisplaySleep \(IOReturn=-\d+\) \((session bus|screen saver Inhibit): .+\)$/);
  assert.deepEqual(got.value.observed, [null, 'light']);
});

// ---- PNG by hand, to make fixtures and read the engine's answers ----------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// An 8-bit PNG of colour type 6 (RGBA) or 2 (RGB) from rows of raw pixels.
function makePng(width, height, colorType, pixels) {
  const channels = colorType === 6 ? 4 : 3;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, colorType, 0, 0, 0], 8);
  const raw = [];
  for (let y = 0; y < height; y++) {
    raw.push(0, ...pixels.subarray(y * width * channels, (y + 1) * width * channels));
  }
  return Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.from(raw))),
    chunk('IEND', Buffer.alloc(0))]);
}

// A little-endian TIFF of one uncompressed strip of straight-alpha RGBA.
function makeTiff(width, height, rgba) {
  const entries = [[256, 4, width], [257, 4, height], [258, 3, 8], [259, 3, 1], [262, 3, 2], [273, 4, 0],
    [277, 3, 4], [278, 4, height], [279, 4, rgba.length], [284, 3, 1], [338, 3, 2]];
  const dataAt = 8 + 2 + entries.length * 12 + 4;
  const head = Buffer.alloc(dataAt);
  head.write('II', 0, 'latin1');
  head.writeUInt16LE(42, 2);
  head.writeUInt32LE(8, 4);
  head.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, value], i) => {
    const at = 10 + i * 12;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    // Bits per sample: one value for all four samples is read as a count of 1.
    head.writeUInt32LE(1, at + 4);
    if (type === 3) head.writeUInt16LE(value, at + 8);
    else head.writeUInt32LE(tag === 273 ? dataAt : value, at + 8);
  });
  return Buffer.concat([head, rgba]);
}

// The size and RGBA pixels of an 8-bit RGBA, non-interlaced PNG.
function readRgbaPng(bytes) {
  const buf = Buffer.from(bytes);
  assert.deepEqual(buf.subarray(0, 8), SIGNATURE);
  let width, height;
  const idat = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.deepEqual([...data.subarray(8, 13)], [8, 6, 0, 0, 0], 'an 8-bit RGBA PNG');
    } else if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (line[x] + pred) & 0xff;
    }
  }
  return { width, height, pixels: out };
}

// ---- Under a virtual display -----------------------------------------------

async function withDisplay(t, fn) {
  if (!have('Xvfb') || !have('xclip')) {
    t.skip('Xvfb or xclip not installed');
    return;
  }
  // -displayfd picks a free display and writes its number once it is ready.
  const server = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => server.once('exit', resolve));
  const display = await new Promise((resolve, reject) => {
    let seen = '';
    server.stdout.on('data', (d) => {
      seen += d;
      if (seen.includes('\n')) resolve(`:${seen.trim()}`);
    });
    server.once('exit', () => reject(new Error('Xvfb ended before it was ready')));
  });
  try {
    await fn({ ...bareEnv(), DISPLAY: display });
  } finally {
    server.kill();
    await exited;
  }
}

test('copied text reaches other programs, large texts included, and is not an image', async (t) => {
  await withDisplay(t, async (env) => {
    const texts = ['plain', '', 'héllo ✓ 日本語\nsecond line\n', `${'0123456789abcdef'.repeat(1 << 17)}end`];
    const got = inChild(env, async (addon, cp, texts) => {
      const out = [];
      for (const text of texts) {
        addon.copyToClipboard(text);
        out.push(cp.execFileSync('xclip', ['-selection', 'clipboard', '-o'], { maxBuffer: 1 << 26 }).toString('utf8'));
      }
      out.push(await addon.readImageFromClipboard());
      return out;
    }, texts);
    assert.equal(got.thrown, undefined);
    const [image, ...pasted] = got.value.reverse();
    assert.equal(image, null, 'text only: no image');
    pasted.reverse().forEach((text, i) => assert.ok(text === texts[i], `text ${i} (${texts[i].length} bytes)`));
  });
});

test('an image on the clipboard comes back as an RGBA PNG of the same pixels', async (t) => {
  await withDisplay(t, async (env) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-clipboard-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const w = 37, h = 5;
    const rgba = Buffer.alloc(w * h * 4);
    for (let i = 0; i < w * h; i++) rgba.set([i * 7 & 255, i * 13 & 255, 255 - i & 255, i % 4 === 0 ? 0 : 200], i * 4);
    const rgb = Buffer.alloc(w * h * 3);
    for (let i = 0; i < w * h; i++) rgb.set(rgba.subarray(i * 4, i * 4 + 3), i * 3);
    const opaque = Buffer.from(rgba);
    for (let i = 0; i < w * h; i++) opaque[i * 4 + 3] = 255;
    const cases = [
      ['rgba', 'image/png', makePng(w, h, 6, rgba), rgba],
      ['rgb', 'image/png', makePng(w, h, 2, rgb), opaque],
      ['tiff', 'image/tiff', makeTiff(w, h, rgba), rgba],
      ['broken', 'image/png', Buffer.from('not an image at all'), null],
    ];
    for (const [name, type, bytes, want] of cases) {
      const file = path.join(dir, name);
      fs.writeFileSync(file, bytes);
      // xclip keeps serving the image from the background until the display goes.
      const put = spawnSync('xclip', ['-selection', 'clipboard', '-t', type, '-i', file], { env, stdio: 'ignore' });
      assert.equal(put.status, 0);
      const got = inChild(env, async (addon) => {
        const image = await addon.readImageFromClipboard();
        return image && { mimeType: image.mimeType, isArray: image.data instanceof Uint8Array, data: [...image.data] };
      });
      if (!want) {
        assert.equal(got.thrown, 'Failed to read clipboard image: The image or the text that was about the be ' +
          'transferred to/from the clipboard could not be converted to the appropriate format.');
        continue;
      }
      assert.equal(got.thrown, undefined, name);
      assert.equal(got.value.mimeType, 'image/png', name);
      assert.ok(got.value.isArray, name);
      const decoded = readRgbaPng(got.value.data);
      assert.deepEqual([decoded.width, decoded.height], [w, h], name);
      assert.ok(decoded.pixels.equals(want), name);
    }
  });
});

// ---- With mock desktop services on private buses ----------------------------

const MOCK = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'vorn-term', 'tests', 'fixtures',
  'desktop_mock.py');

test('appearance and power assertions against mock desktop services', (t) => {
  if (!fs.existsSync('/usr/bin/python3') || !have('dbus-daemon')) {
    t.skip('python3 or dbus-daemon not installed');
    return;
  }
  // The child starts the mock itself and points its own environment at the
  // mock's buses before it calls the engine.
  const got = inChild(bareEnv(), async (addon, cp, mockPath) => {
    const { once } = require('events');
    const mock = cp.spawn('/usr/bin/python3', [mockPath], { stdio: ['pipe', 'pipe', 'ignore'] });
    const lines = require('readline').createInterface({ input: mock.stdout })[Symbol.asyncIterator]();
    const first = (await lines.next()).value;
    if (first === 'skip') {
      mock.stdin.end();
      return 'skip';
    }
    const [, session, system] = first.match(/^session=(\S+) system=(\S+)$/);
    process.env.DBUS_SESSION_BUS_ADDRESS = session;
    process.env.DBUS_SYSTEM_BUS_ADDRESS = system;
    const ask = async (command) => {
      mock.stdin.write(`${command}\n`);
      return (await lines.next()).value;
    };
    const out = {};
    await ask('portal 1');
    out.detected = addon.detectMacOSAppearance();
    const seen = [];
    let wake = () => {};
    const reach = (n) => new Promise((resolve) => {
      wake = () => seen.length >= n && resolve();
      wake();
    });
    const observer = addon.MacAppearanceObserver.start((err, value) => {
      seen.push([err, value]);
      wake();
    });
    await reach(1);
    await ask('scheme 2');
    await reach(2);
    await ask('scheme 0');  // no preference: still light, not reported
    await ask('scheme 1');
    await reach(3);
    observer.stop();
    observer.stop();
    out.seen = seen;

    await ask('logind');
    await ask('saver');
    const held = addon.MacOSPowerAssertion.start({ reason: 'tests', system: true, display: true });
    out.held = JSON.parse(await ask('inhibitors'));
    held.stop();
    held.stop();
    while ((await ask('inhibitors')) !== '[]') await new Promise((resolve) => setTimeout(resolve, 20));
    out.saver = JSON.parse(await ask('saver-calls'));
    mock.stdin.end();
    await once(mock, 'exit');
    return out;
  }, MOCK);
  assert.equal(got.thrown, undefined);
  if (got.value === 'skip') {
    t.skip('python3-dbusmock not installed');
    return;
  }
  assert.equal(got.value.detected, 'dark');
  assert.deepEqual(got.value.seen, [[null, 'dark'], [null, 'light'], [null, 'dark']]);
  assert.deepEqual(got.value.held, [['sleep', 'tests', 'tests', 'block']]);
  assert.deepEqual(got.value.saver, [['Inhibit', ['tests', 'tests']], ['UnInhibit', ['42']]]);
});
