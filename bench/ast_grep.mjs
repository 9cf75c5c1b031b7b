// astGrep find-all over a corpus of JavaScript files, beside the floor (tree-sitter parsing the
// same files, nothing else: build/bench/bench_ast_find_all --parse-list) and beside `rg -F` for a
// literal pattern. Prints the best of each and the ratios (ours / floor, ours / rg).
//
//   scripts/build && node bench/ast_grep.mjs [DIR] [runs]
//
// DIR defaults to npm's own sources (/usr/lib/node_modules/npm), the corpus of the find-all
// benchmark: every .js file below it, its node_modules included (ignore files honoured).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, bestOf, build } from './common.mjs';


const dir = fs.realpathSync(process.argv[2] ?? '/usr/lib/node_modules/npm');
const runs = Number(process.argv[3] ?? 5);

const best = (fn) => bestOf(runs, fn);

// Naming node_modules in the glob takes it in.
const glob = '{**/*.js,node_modules/**/*.js}';
const listed = await addon.glob({ pattern: '**/*.js', path: dir, hidden: true, gitignore: true, fileType: 1,
  includeNodeModules: true });
const files = listed.matches.map((m) => path.join(dir, m.path));
const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-')), 'files');
fs.writeFileSync(list, files.join('\n'));
const floor = spawnSync(path.join(build, 'bench', 'bench_ast_find_all'), ['--parse-list', list, 'javascript'],
  { encoding: 'utf8' });
const parseMs = Number(floor.stdout.trim());
fs.rmSync(path.dirname(list), { recursive: true });
const bytes = files.reduce((n, f) => n + fs.statSync(f).size, 0);
console.log(`${files.length} files, ${(bytes / 1e6).toFixed(1)} MB under ${dir}; parse alone ${parseMs.toFixed(0)} ms (best of 5)`);

for (const pattern of ['$A.length', 'require($A)', 'if ($C) { return $$$R }', '$A']) {
  const [ms, r] = await best(() => addon.astGrep({ patterns: [pattern], path: dir, glob }));
  console.log(`${pattern.padEnd(26)} astGrep ${ms.toFixed(0).padStart(6)} ms  ${String(r.totalMatches).padStart(8)} matches` +
    `  ratio to parse ${(ms / parseMs).toFixed(2)}`);
}

const literal = "require('fs')";
const [oursMs, ours] = await best(() => addon.astGrep({ patterns: [literal], path: dir, glob }));
const [rgMs, rgLines] = await best(() => {
  const r = spawnSync('rg', ['-c', '-F', '-g', '*.js', '--', literal, dir], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean).reduce((n, l) => n + Number(l.slice(l.lastIndexOf(':') + 1)), 0);
});
console.log(`literal ${literal}: astGrep ${oursMs.toFixed(0)} ms (${ours.totalMatches} matches)` +
  `  rg -c -F ${rgMs.toFixed(0)} ms (${rgLines} lines)  ratio ${(oursMs / rgMs).toFixed(1)}`);
