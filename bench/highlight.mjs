// highlightCode beside the JavaScript TextMate highlighter a user would reach
// for (`shiki`, on its Oniguruma engine, run in this same process): inputs of
// 2 KiB and 100 KiB in JavaScript, TypeScript, Python, C and shell, each
// highlighted whole, including the Node-API call on our side and the token
// lists on theirs. The two sides run in alternation, round after round, and
// the best time of each is kept; the ratio is ours / theirs (below 1 means we
// are faster).
//
//   scripts/build && node bench/highlight.mjs [rounds]
//
// BASELINE_ADDON=/path/to/other/vorn_engine.node also highlights every input
// with that build and reports whether the two outputs are identical, so that
// no row gets faster by colouring differently.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { createHighlighter } from 'shiki';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.resolve(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));
const baseline = process.env.BASELINE_ADDON ? require(path.resolve(process.env.BASELINE_ADDON)) : null;
const rounds = Number(process.argv[2] ?? 9);

// Whole files under `dirs` (sorted walk) whose name passes `keep`, joined,
// then cut back to the last line that ends within `budget` characters.
function collect(dirs, keep, budget) {
  let text = '';
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (text.length >= budget) return;
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && keep(e.name)) text += fs.readFileSync(p, 'utf8').replace(/\r/g, '') + '\n';
    }
  };
  for (const d of dirs) if (fs.existsSync(d)) walk(d);
  if (text.length < budget) return null;
  return text.slice(0, text.lastIndexOf('\n', budget - 1) + 1);
}

const ext = (e) => (name) => name.endsWith(e);
const languages = [
  // The compiler's own sources: ordinary code (the shiki packages hold grammars as long string lines).
  ['JavaScript', 'js', 'javascript', [path.join(root, 'node_modules', 'typescript', 'lib')], ext('.js')],
  ['TypeScript', 'ts', 'typescript', [path.join(root, 'node_modules', 'typescript', 'lib')], ext('.d.ts')],
  ['Python', 'python', 'python', ['/usr/lib/python3.11'], ext('.py')],
  ['C', 'c', 'c', ['/usr/include'], ext('.h')],
  ['shell', 'bash', 'shellscript', ['/usr/share/doc/git/contrib', '/usr/lib/perf-core/tests/shell'], ext('.sh')],
];
const sizes = [2 << 10, 100 << 10];

const cases = [];
for (const [label, ours, theirs, dirs, keep] of languages) {
  for (const size of sizes) {
    const code = collect(dirs, keep, size);
    if (code) cases.push({ label: `${label} ${size >> 10} KiB`, ours, theirs, code });
    else console.log(`${label} ${size >> 10} KiB: no input found under ${dirs.join(', ')}`);
  }
}

const colors = { comment: '\x1b[90m', keyword: '\x1b[35m', function: '\x1b[34m', variable: '\x1b[37m', string: '\x1b[32m', number: '\x1b[33m', type: '\x1b[36m', operator: '\x1b[31m', punctuation: '\x1b[37m' };
const hl = await createHighlighter({ themes: ['github-dark'], langs: [...new Set(cases.map((c) => c.theirs))] });

function time(fn) {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const ratios = [];
for (const c of cases) {
  const ours = () => addon.highlightCode(c.code, c.ours, colors);
  const theirs = () => hl.codeToTokens(c.code, { lang: c.theirs, theme: 'github-dark', tokenizeTimeLimit: 0 });
  // Warm both sides (grammar loading, regex compilation, the JIT).
  const out = ours();
  theirs();
  // Small inputs take microseconds: repeat them inside one timing.
  const reps = c.code.length < 16 << 10 ? 20 : 1;
  let a = Infinity;
  let b = Infinity;
  for (let r = 0; r < rounds; r++) {
    a = Math.min(a, time(() => { for (let i = 0; i < reps; i++) ours(); }) / reps);
    b = Math.min(b, time(() => { for (let i = 0; i < reps; i++) theirs(); }) / reps);
  }
  let same = '';
  if (baseline) same = baseline.highlightCode(c.code, c.ours, colors) === out ? ', output same as baseline' : ', OUTPUT DIFFERS FROM BASELINE';
  ratios.push(a / b);
  console.log(`${c.label} (${c.code.length} chars): highlightCode ${a.toFixed(3)} ms, shiki ${b.toFixed(3)} ms, ratio ${(a / b).toFixed(2)}${same}`);
}
console.log(`ratio range ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}`);
hl.dispose();
