// grep over a large tree with very common patterns, where the cost is building
// the result objects, beside `rg -n PATTERN DIR | wc -l` (same files, every
// CPU on both sides), in paired rounds. Prints the best time of each, the
// match counts and the ratio (ours / rg; below 1 means we are faster).
// Only the count of an answer outlives its call, as rg's output does not
// outlive its pipe: the next call then meets no answer still held, only the
// garbage of earlier ones. KEEP_ANSWERS=1 holds each answer until the next
// call has returned (the bench before that change).
//
//   scripts/build && node bench/grep_results.mjs [dir] [runs]
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { addon, pairedBest } from './common.mjs';

const keep = process.env.KEEP_ANSWERS === '1';


const dir = process.argv[2] ?? '/usr/include';
const runs = Number(process.argv[3] ?? 3);


console.log(`grep results over ${dir}, best of ${runs}`);
for (const pattern of ['e', 'return', 'define']) {
  const [oursMs, rgMs, ours, lines] = await pairedBest(
    runs,
    async () => {
      const answer = await addon.grep({ pattern, path: dir, hidden: true, gitignore: false });
      return keep ? answer : { matches: { length: answer.matches.length } };
    },
    () => {
      const r = spawnSync('sh', ['-c', `rg -n --hidden --no-ignore -- "$0" "$1" | wc -l`, pattern, dir], { encoding: 'utf8' });
      return Number(r.stdout.trim());
    },
  );
  console.log(`${pattern.padEnd(8)} ours ${oursMs.toFixed(0)} ms (${ours.matches.length} lines)  ` +
    `rg ${rgMs.toFixed(0)} ms (${lines} lines)  ratio ${(oursMs / rgMs).toFixed(2)}`);
}
