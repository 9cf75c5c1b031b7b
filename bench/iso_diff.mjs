// isoDiff of one 80,000-line file in a plain tree, beside `diff -u` and
// `git diff --no-index` on the same pair of files, for a few kinds of edit.
// Paired rounds; prints the best time of each side and the ratios (ours /
// theirs; below 1 means we are faster). Each side's output is checked: the
// same number of removed and added lines as `diff -u` finds, and the patch
// applies with `git apply` to a copy of the source, giving the edited file.
//
//   scripts/build && taskset -c 4-7 node bench/iso_diff.mjs [runs]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, pairedBest } from './common.mjs';

const runs = Number(process.argv[2] ?? 15);
const LINES = 80000;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-iso-diff-bench-'));
const original = Array.from({ length: LINES }, (_, i) => `  const value${i} = compute(${i}, "line ${i % 977}");\n`);

// Edits over the original: each a function from the line array to the edited one.
const edits = {
  'ten scattered lines': (lines) => lines.map((l, i) => (i % 8000 === 7 ? `// changed ${i}\n` : l)),
  '1% of lines changed': (lines) => lines.map((l, i) => (i % 100 === 3 ? `// changed ${i}\n` : l)),
  '10% of lines changed': (lines) => lines.map((l, i) => (i % 10 === 3 ? `// changed ${i}\n` : l)),
  'block moved and tail added': (lines) => [...lines.slice(40000), ...lines.slice(0, 40000), 'tail\n'],
};

const counts = (patch) => {
  let minus = 0;
  let plus = 0;
  for (const line of patch.split('\n')) {
    if (line.startsWith('-') && !line.startsWith('--- ')) minus++;
    else if (line.startsWith('+') && !line.startsWith('+++ ')) plus++;
  }
  return `-${minus} +${plus}`;
};

console.log(`isoDiff of a ${LINES}-line file, best of ${runs} paired rounds`);
for (const [name, edit] of Object.entries(edits)) {
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copy');
  fs.rmSync(src, { recursive: true, force: true });
  fs.rmSync(copy, { recursive: true, force: true });
  fs.mkdirSync(src);
  fs.mkdirSync(copy);
  fs.writeFileSync(path.join(src, 'big.txt'), original.join(''));
  fs.writeFileSync(path.join(copy, 'big.txt'), edit(original).join(''));
  const a = path.join(src, 'big.txt');
  const b = path.join(copy, 'big.txt');
  const diffU = () => spawnSync('diff', ['-u', a, b], { encoding: 'utf8', maxBuffer: 1 << 30 }).stdout;
  const gitNoIndex = () => spawnSync('git', ['diff', '--no-index', '--no-color', a, b],
    { encoding: 'utf8', maxBuffer: 1 << 30 }).stdout;
  const [ours, diffMs, r, d] = await pairedBest(runs, () => addon.isoDiff(src, copy), diffU);
  const [ours2, gitMs, , g] = await pairedBest(runs, () => addon.isoDiff(src, copy), gitNoIndex);
  const patch = r.files[0].diff;
  // The patch must rebuild the edited file.
  const applied = path.join(dir, 'applied');
  fs.rmSync(applied, { recursive: true, force: true });
  fs.cpSync(src, applied, { recursive: true });
  fs.writeFileSync(path.join(dir, 'p.patch'), patch);
  execFileSync('git', ['apply', path.join(dir, 'p.patch')], { cwd: applied });
  const same = fs.readFileSync(path.join(applied, 'big.txt')).equals(fs.readFileSync(b));
  const best = Math.min(ours, ours2);
  console.log(`${name.padEnd(28)} ours ${best.toFixed(1)} ms (${counts(patch)}${same ? '' : ', DOES NOT APPLY'})  ` +
    `diff -u ${diffMs.toFixed(1)} ms (${counts(d)})  git ${gitMs.toFixed(1)} ms (${counts(g)})  ` +
    `ratio ${(best / diffMs).toFixed(2)} / ${(best / gitMs).toFixed(2)}`);
}
fs.rmSync(dir, { recursive: true, force: true });
