// `search` and `hasMatch` over a text held in memory, beside what a script
// would otherwise do: split the text into lines and test each with a
// JavaScript RegExp (collecting line numbers and text), and RegExp.test over
// the whole text. Prints the best time of each and the ratio (ours / theirs;
// below 1 means we are faster).
//
// Then answers of millions of lines (SEARCH_ANSWERS, a list of match
// counts): search over the text as a string and as a Buffer, beside the same
// JavaScript loop and beside rg over the same text in a file, its output read
// into records as a script would.
//
//   scripts/build && node bench/search.mjs [megabytes]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.resolve(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));

const megabytes = Number(process.argv[2] ?? 16);
const words = ['alpha', 'beta', 'gamma', 'delta', 'return', 'const', 'value', 'index', 'Error', 'parse'];
const lines = [];
let size = 0;
for (let i = 0; size < megabytes * 1024 * 1024; i++) {
  let line = `  ${words[i % 10]}_${i % 7} = ${words[(i * 7) % 10]}(${i});`;
  if (i % 1000 === 0) line += ' // TODO: ParseError handling';
  lines.push(line);
  size += line.length + 1;
}
// One word only at the very end, for a literal found late.
const text = lines.join('\n') + '\n  LASTLINE_MARK\n';

function best(runs, fn) {
  let min = Infinity;
  let out;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    out = fn();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    min = Math.min(min, ms);
  }
  return [min, out];
}

function jsSearch(source, flags, subject = text) {
  const re = new RegExp(source, flags);
  const found = [];
  const all = subject.split('\n');
  for (let i = 0; i < all.length; i++) if (re.test(all[i])) found.push({ lineNumber: i + 1, line: all[i].trimEnd() });
  return found;
}

const cases = [
  ['literal', 'TODO', 'TODO', ''],
  ['case-insensitive word', '\\bparseerror\\b', '\\bparseerror\\b', 'i'],
  ['regex with classes', '[A-Z][a-z]+_\\d = \\w+\\(\\d*5\\)', '[A-Z][a-z]+_\\d = \\w+\\(\\d*5\\)', 'u'],
];
console.log(`${megabytes} MiB, ${lines.length} lines`);
for (const [name, ours, theirs, flags] of cases) {
  const [oursMs, r] = best(5, () => addon.search(text, { pattern: ours, ignoreCase: flags === 'i' }));
  const [jsMs, js] = best(5, () => jsSearch(theirs, flags));
  if (r.matches.length !== js.length) console.log(`  (match counts differ: ${r.matches.length} vs ${js.length})`);
  console.log(`search   ${name.padEnd(24)} ours ${oursMs.toFixed(1)} ms  js ${jsMs.toFixed(1)} ms  ratio ${(oursMs / jsMs).toFixed(2)}`);
  hasMatch(`${name} (absent)`, ours + 'x', theirs + 'x', flags);
}
// A literal that is found on the first line, on the last, or nowhere.
hasMatch('literal (found early)', 'alpha_0', 'alpha_0', '');
hasMatch('literal (found late)', 'LASTLINE_MARK', 'LASTLINE_MARK', '');

// Each kind of pattern, absent (so the whole text is read), over the text as
// it is and with other characters on every fiftieth line: Latin-1 ones (the
// string keeps one byte a character) or wider ones (two bytes a character).
const kinds = [
  ['literal', 'TODOx', ''],
  ['class', '[A-Z][a-z]+_\\d = \\w+\\(\\d*5\\)x', ''],
  ['alternation', 'alpha_9|omega_1|ParseErrorx', ''],
  ['anchored', '^\\s*return_3 = x', 'm'],
  ['case-insensitive', '\\bparseerrorx\\b', 'i'],
];
const texts = [
  ['ascii', text],
  ['latin-1', lines.map((line, i) => (i % 50 === 25 ? `${line} // café` : line)).join('\n')],
  ['two-byte', lines.map((line, i) => (i % 50 === 25 ? `${line} // → π` : line)).join('\n')],
];
for (const [textName, subject] of texts) {
  for (const [name, pattern, flags] of kinds) hasMatch(`${name} (${textName})`, pattern, pattern, flags, subject);
}

function hasMatch(name, ours, theirs, flags, subject = text) {
  const re = new RegExp(theirs, flags);
  const [hasMs, found] = best(9, () => addon.hasMatch(subject, ours, flags === 'i', flags === 'm'));
  const [testMs, expected] = best(9, () => re.test(subject));
  if (found !== expected) console.log(`  (answers differ: ${found} vs ${expected})`);
  console.log(`hasMatch ${name.padEnd(30)} ours ${hasMs.toFixed(3)} ms  js ${testMs.toFixed(3)} ms  ratio ${(hasMs / testMs).toFixed(2)}`);
}

// rg over `file`, its lines read into records.
function rgSearch(pattern, file) {
  const out = spawnSync('rg', ['-n', '--no-heading', '--no-filename', '-e', pattern, file],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (out.error) return null;
  const found = [];
  const all = out.stdout.split('\n');
  for (let i = 0; i < all.length; i++) {
    const row = all[i];
    if (row === '') continue;
    const colon = row.indexOf(':');
    found.push({ lineNumber: Number(row.slice(0, colon)), line: row.slice(colon + 1) });
  }
  return found;
}

const answers = (process.env.SEARCH_ANSWERS ?? '1000000,4000000').split(',').map(Number).filter((n) => n > 0);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'search-bench-'));
try {
  for (const count of answers) {
    // Every other line matches; the matched lines repeat now and then, as code does.
    const rows = [];
    for (let i = 0; i < count; i++) rows.push(`  const v${i % 5000} = read(${i % 7});`, `  return x${i % 13};`);
    const subject = rows.join('\n') + '\n';
    const bytes = Buffer.from(subject);
    const file = path.join(scratch, 'text');
    fs.writeFileSync(file, bytes);
    const runs = count > 2000000 ? 1 : 3;
    const [stringMs, r] = best(runs, () => addon.search(subject, { pattern: 'const' }));
    const [bufferMs, b] = best(runs, () => addon.search(bytes, { pattern: 'const' }));
    const [jsMs, js] = best(runs, () => jsSearch('const', '', subject));
    const [rgMs, rg] = best(runs, () => rgSearch('const', file));
    const mid = count >> 1;
    const same = (theirs) => theirs && theirs.length === r.matches.length && r.matchCount === count &&
      theirs[mid].lineNumber === r.matches[mid].lineNumber && theirs[mid].line === r.matches[mid].line &&
      theirs[count - 1].line === r.matches[count - 1].line;
    if (!same(js)) console.log('  (answers differ from the JavaScript loop)');
    if (rg && !same(rg)) console.log('  (answers differ from rg)');
    if (b.matches.length !== count || b.matches[mid].line !== r.matches[mid].line) console.log('  (Buffer answer differs)');
    const label = `${count} matched lines`;
    console.log(`search   ${label.padEnd(24)} string ${stringMs.toFixed(0)} ms  buffer ${bufferMs.toFixed(0)} ms  ` +
      `js ${jsMs.toFixed(0)} ms  ratio ${(stringMs / jsMs).toFixed(2)}` +
      (rg ? `  rg ${rgMs.toFixed(0)} ms  ratio ${(bufferMs / rgMs).toFixed(2)}` : '  (no rg)'));
  }
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
