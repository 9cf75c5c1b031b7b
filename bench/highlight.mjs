// highlightCode beside the JavaScript TextMate highlighter a user would reach
// for (`shiki`, on its Oniguruma engine and the same grammars): a 1 MB
// JavaScript file and a 10,000-line Python file, each highlighted whole,
// including the Node-API call. Prints the best time of each and the ratio
// (ours / theirs; below 1 means we are faster).
//
//   scripts/build && node bench/highlight.mjs
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { createHighlighter } from 'shiki';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));

function collect(dir, ext, budget, lines = false) {
  let text = '';
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if ((lines ? text.split('\n').length : text.length) >= budget) return;
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(ext)) text += fs.readFileSync(p, 'utf8') + '\n';
    }
  };
  walk(dir);
  return lines ? text.split('\n').slice(0, budget).join('\n') + '\n' : text.slice(0, budget);
}

const cases = [
  ['1 MB JavaScript', 'js', 'javascript', collect(path.join(root, 'node_modules', '@shikijs'), '.mjs', 1 << 20)],
  ['10,000-line Python', 'python', 'python', collect('/usr/lib/python3.11', '.py', 10000, true)],
];
const colors = { comment: '\x1b[90m', keyword: '\x1b[35m', function: '\x1b[34m', variable: '\x1b[37m', string: '\x1b[32m', number: '\x1b[33m', type: '\x1b[36m', operator: '\x1b[31m', punctuation: '\x1b[37m' };
const hl = await createHighlighter({ themes: ['github-dark'], langs: cases.map((c) => c[2]) });

function best(fn, runs) {
  let min = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    min = Math.min(min, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return min;
}

for (const [label, ours, theirs, code] of cases) {
  addon.highlightCode('x', ours, colors);
  const a = best(() => addon.highlightCode(code, ours, colors), 3);
  const b = best(() => hl.codeToTokens(code, { lang: theirs, theme: 'github-dark' }), 2);
  console.log(`${label} (${(code.length / 1024).toFixed(0)} KiB): highlightCode ${a.toFixed(0)} ms, shiki ${b.toFixed(0)} ms, ratio ${(a / b).toFixed(2)}`);
}
hl.dispose();
