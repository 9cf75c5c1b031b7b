// Text layout against the npm packages a front end would otherwise use, in one Node process:
// visibleWidth vs string-width, truncateToWidth vs cli-truncate, wrapTextWithAnsi vs wrap-ansi,
// over short ANSI-coloured TUI lines and over long lines. Prints time per call and the ratio.
//
//   scripts/build && node bench/text.mjs            (VORN_ENGINE_ADDON=... for another build)
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import stringWidth from 'string-width';
import cliTruncate from 'cli-truncate';
import wrapAnsi from 'wrap-ansi';

const here = path.dirname(fileURLToPath(import.meta.url));
const addon = createRequire(import.meta.url)(
  process.env.VORN_ENGINE_ADDON || path.join(here, '..', 'build', 'vorn_engine.node'),
);

// Deterministic inputs.
let seed = 42;
const rand = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
const words = ['const', 'value', 'return', 'src/index.ts', 'function', 'error:', '✔', 'npm', 'test', 'passed', '→'];
const colours = ['\x1b[31m', '\x1b[32m', '\x1b[1m', '\x1b[2m', '\x1b[38;5;208m', '\x1b[38;2;80;160;255m'];
function tuiLine() {
  let s = '';
  const n = 4 + rand(8);
  for (let i = 0; i < n; i++) {
    const w = words[rand(words.length)];
    s += rand(3) === 0 ? `${colours[rand(colours.length)]}${w}\x1b[0m` : w;
    s += ' ';
  }
  return s.trimEnd();
}
function longLine(cjk) {
  let s = '';
  while (s.length < 4000) {
    s += rand(5) === 0 ? `${colours[rand(colours.length)]}${words[rand(words.length)]}\x1b[39m ` : `${words[rand(words.length)]} `;
    if (cjk && rand(4) === 0) s += '日本語のテキスト ';
  }
  return s;
}
const short = Array.from({ length: 512 }, tuiLine);
const long = Array.from({ length: 16 }, () => longLine(false));
const longCjk = Array.from({ length: 16 }, () => longLine(true));

function time(fn, inputs, minMs = 300) {
  let calls = 0;
  let sink = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs * 1e6) {
    for (const s of inputs) {
      const r = fn(s);
      sink ^= (typeof r === 'number' ? r : r.length) & 1;
    }
    calls += inputs.length;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  if (sink === 2) console.log('');
  return elapsed / calls;  // ns per call
}

function compare(label, ours, theirs, inputs) {
  ours(inputs[0]);
  theirs(inputs[0]);
  time(ours, inputs, 50);
  time(theirs, inputs, 50);
  const a = time(ours, inputs);
  const b = time(theirs, inputs);
  console.log(`${label.padEnd(60)} vorn ${(a / 1000).toFixed(2).padStart(9)} µs   npm ${(b / 1000).toFixed(2).padStart(9)} µs   ${(b / a).toFixed(1).padStart(6)}x`);
}

const sets = [
  ['short TUI lines', short],
  ['long lines (4k)', long],
  ['long lines with CJK (4k)', longCjk],
];
for (const [name, inputs] of sets) {
  compare(`visibleWidth / string-width, ${name}`, (s) => addon.visibleWidth(s, 4), (s) => stringWidth(s), inputs);
}
for (const [name, inputs] of sets) {
  compare(`truncateToWidth(40) / cli-truncate, ${name}`, (s) => addon.truncateToWidth(s, 40, 0, false, 4), (s) => cliTruncate(s, 40), inputs);
}
for (const [name, inputs] of sets) {
  compare(`wrapTextWithAnsi(80) / wrap-ansi, ${name}`, (s) => addon.wrapTextWithAnsi(s, 80, 4), (s) => wrapAnsi(s, 80, { hard: true }), inputs);
}
