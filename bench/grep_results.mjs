// grep over a large tree with very common patterns, where the cost is building
// the result objects, beside `rg -n PATTERN DIR | wc -l` (same files, every
// CPU on both sides), in paired rounds. Prints the best time of each, the
// match counts and the ratio (ours / rg; below 1 means we are faster).
// A third side is what a front end without the engine would do for the same
// answer: start rg from Node, read its output and make the same records
// ({ path, lineNumber, line }) from its lines ("rg→records"); outside the
// timing its records must equal ours as a set (rg's order follows its threads).
// Only the count of an answer outlives its call, as rg's output does not
// outlive its pipe: the next call then meets no answer still held, only the
// garbage of earlier ones. KEEP_ANSWERS=1 holds each answer until the next
// call has returned (the bench before that change).
//
//   scripts/build && node bench/grep_results.mjs [dir] [runs]
//
// BEFORE_ADDON=path/to/an/older/vorn_engine.node adds that build to every
// round (its best time and ours ÷ its), and its answer for each pattern must
// equal ours record for record: the same fields in the same order, the same
// values, the records in the same order; a difference fails the bench.
// `taskset -c LIST node bench/grep_results.mjs` pins every side to the same cores.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { addon, bestOf } from './common.mjs';

const keep = process.env.KEEP_ANSWERS === '1';
const before = process.env.BEFORE_ADDON ? createRequire(import.meta.url)(path.resolve(process.env.BEFORE_ADDON)) : null;

// The first place where two answers differ, or null.
function firstDifference(ours, theirs) {
  const { matches: a, ...totalsA } = ours;
  const { matches: b, ...totalsB } = theirs;
  if (!isDeepStrictEqual(totalsA, totalsB)) return `totals ${JSON.stringify(totalsA)} against ${JSON.stringify(totalsB)}`;
  if (a.length !== b.length) return `${a.length} records against ${b.length}`;
  for (let i = 0; i < a.length; i++) {
    if (Object.keys(a[i]).join() !== Object.keys(b[i]).join() || !isDeepStrictEqual(a[i], b[i]))
      return `record ${i}: ${JSON.stringify(a[i])} against ${JSON.stringify(b[i])}`;
  }
  return null;
}


// rg's `-n --with-filename --null` lines made into records as they stream in:
// ./PATH NUL LINENO ':' TEXT. Run in the directory, rg gives paths under `./`;
// ours are relative to it. Our lines carry no trailing white space.
function rgRecords(pattern, dir) {
  return new Promise((resolve, reject) => {
    const child = spawn('rg', ['-n', '--with-filename', '--null', '--no-heading', '--hidden', '--no-ignore', '--', pattern, '.'], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
    const matches = [];
    let rest = '';
    const take = (text) => {
      let start = 0;
      for (let end = text.indexOf('\n'); end !== -1; start = end + 1, end = text.indexOf('\n', start)) {
        const nul = text.indexOf('\0', start);
        const colon = text.indexOf(':', nul);
        matches.push({ path: text.slice(start + 2, nul), lineNumber: Number(text.slice(nul + 1, colon)), line: text.slice(colon + 1, end).trimEnd() });
      }
      return text.slice(start);
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { rest = take(rest + chunk); });
    child.on('error', reject);
    child.on('close', () => resolve({ matches }));
  });
}

// Records as one sorted list of keys, to compare answers made in another order.
const recordKeys = (matches) => matches.map((m) => `${m.path}\0${m.lineNumber}\0${m.line}`).sort();

const dir = process.argv[2] ?? '/usr/include';
const runs = Number(process.argv[3] ?? 3);


console.log(`grep results over ${dir}, best of ${runs}`);
for (const pattern of ['e', 'return', 'define']) {
  const options = { pattern, path: dir, hidden: true, gitignore: false };
  const call = async (engine) => {
    const answer = await engine.grep(options);
    return keep ? answer : { matches: { length: answer.matches.length } };
  };
  const rg = () => {
    const r = spawnSync('sh', ['-c', `rg -n --hidden --no-ignore -- "$0" "$1" | wc -l`, pattern, dir], { encoding: 'utf8' });
    return Number(r.stdout.trim());
  };
  // A call meets the garbage of the call before it: with an older build,
  // that build runs first in one round and right after ours in the next.
  const records = async () => ({ matches: { length: (await rgRecords(pattern, dir)).matches.length } });
  let oursMs = Infinity, rgMs = Infinity, recordsMs = Infinity, beforeMs = Infinity, ours, lines, rgAnswer;
  for (let round = 0; round < runs; round++) {
    const order = !before ? ['ours', 'rg', 'records'] : round % 2 === 0 ? ['before', 'ours', 'rg', 'records'] : ['ours', 'before', 'rg', 'records'];
    for (const side of order) {
      const fn = side === 'rg' ? rg : side === 'records' ? records : () => call(side === 'ours' ? addon : before);
      const [ms, out] = await bestOf(1, fn);
      if (side === 'ours') [oursMs, ours] = [Math.min(oursMs, ms), out];
      else if (side === 'rg') [rgMs, lines] = [Math.min(rgMs, ms), out];
      else if (side === 'records') [recordsMs, rgAnswer] = [Math.min(recordsMs, ms), out];
      else beforeMs = Math.min(beforeMs, ms);
    }
  }
  console.log(`${pattern.padEnd(8)} ours ${oursMs.toFixed(0)} ms (${ours.matches.length} lines)  ` +
    `rg ${rgMs.toFixed(0)} ms (${lines} lines)  ratio ${(oursMs / rgMs).toFixed(2)}  ` +
    `rg→records ${recordsMs.toFixed(0)} ms (${rgAnswer.matches.length} records)  ratio ${(oursMs / recordsMs).toFixed(2)}` +
    (before ? `  before ${beforeMs.toFixed(0)} ms (ours / before ${(oursMs / beforeMs).toFixed(2)})` : ''));
  {
    // Outside the timing: rg's records and ours, as sets.
    const a = recordKeys((await addon.grep(options)).matches);
    const b = recordKeys((await rgRecords(pattern, dir)).matches);
    if (a.length !== b.length || a.some((key, i) => key !== b[i])) {
      const i = a.findIndex((key, j) => key !== b[j]);
      console.log(`  ${pattern}: rg's records differ from ours at sorted record ${i}: ${JSON.stringify(a[i])} against ${JSON.stringify(b[i])}`);
      process.exitCode = 1;
    }
  }
  if (before) {
    // Outside the timing: both answers held at once.
    const difference = firstDifference(await addon.grep(options), await before.grep(options));
    if (difference) {
      console.log(`  ${pattern}: the answer differs from the older build's: ${difference}`);
      process.exitCode = 1;
    }
  }
}
