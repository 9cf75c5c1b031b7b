// fuzzyFind and listWorkspace through the exports, beside what a user would
// run instead: `fzf --filter` over the same candidate list (our scan is warm
// in the scan cache, so both sides rank a list held in memory) and
// `fdfind --max-depth 6` with the same exclusions (warm file-system cache).
// Paired rounds; prints the best time of each side and the ratio (ours /
// theirs; below 1 means we are faster). Pin both sides to the same CPUs:
//
//   scripts/build && taskset -c 4-7 node bench/workspace.mjs [dir] [runs]
//
// Both sides walk with the same number of threads (ZO_GREP_WORKERS, default
// 4, is ours and fdfind's --threads) on the same processors: the kernel
// workers that answer our batched metadata requests inherit the pinning.
// Over /usr/share both list the same paths; fdfind reads no entry's time or
// size. fdfind is started straight from Node (no shell, no `wc`: its lines
// are counted here), so its time is its own plus one process start.
//
// A tree with many ignore files shows their cost: the kernel sources of
// bench/grep.cpp's header, once the Debian packaging lines that ignore every
// top-level name are cut from its .gitignore (listWorkspace applies git rules
// outside a repository too):  sed -i '/^# Debian packaging/,$d' .gitignore
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, pairedBest } from './common.mjs';

// Our side ranks the cached scan: keep it for the whole run.
process.env.FS_SCAN_CACHE_TTL_MS ??= '3600000';
const dir = path.resolve(process.argv[2] ?? '/usr/include');
const runs = Number(process.argv[3] ?? 5);
const threads = process.env.ZO_GREP_WORKERS ?? '4';
const sh = (cmd) => spawnSync('sh', ['-c', cmd], { encoding: 'utf8', maxBuffer: 1 << 30 }).stdout;
const lines = (cmd) => sh(`${cmd} | wc -l`).trim();
const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;

console.log(`${dir}, ${threads} walker threads, best of ${runs} paired rounds`);

// The candidates fuzzyFind ranks: files and directories, hidden ones and
// node_modules out, ignore files on.
const listFile = path.join(os.tmpdir(), `vorn-bench-fuzzy-${process.pid}`);
fs.writeFileSync(listFile, sh(`cd ${quote(dir)} && fdfind --follow --exclude node_modules --threads ${threads} .`));
await addon.fuzzyFind({ query: 'x', path: dir, cache: true });
for (const query of ['util', 'coreidx', 'lib/map', 'net/ipv4/tcp', 'src/lib/ma']) {
  const [ours, theirs, r, n] = await pairedBest(
    runs,
    () => addon.fuzzyFind({ query, path: dir, cache: true }),
    () => lines(`fzf --filter ${quote(query)} < ${quote(listFile)}`),
  );
  console.log(`fuzzyFind ${query.padEnd(14)} ours ${ours.toFixed(1)} ms (${r.totalMatches})  ` +
    `fzf ${theirs.toFixed(1)} ms (${n})  ratio ${(ours / theirs).toFixed(2)}`);
}
fs.rmSync(listFile);

// Directories of these names are left out (a trailing slash: directories
// only, as ours), and .DS_Store files.
const heavy = ['node_modules/', '.git/', '.next/', '.venv/', '.cache/', 'dist/', 'build/', 'target/', '.parcel-cache/',
  '.turbo/', 'coverage/', '.DS_Store'];
const fdArgs = ['--max-depth', '6', '--threads', threads, ...heavy.flatMap((h) => ['--exclude', h]), '.', dir];
const countLines = (text) => {
  let n = 0;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return n;
};
const fdList = () => countLines(spawnSync('fdfind', fdArgs, { encoding: 'utf8', maxBuffer: 1 << 30 }).stdout);
const [ours, theirs, r, n] = await pairedBest(
  runs,
  () => addon.listWorkspace({ path: dir, maxDepth: 6 }),
  fdList,
);
console.log(`listWorkspace depth 6    ours ${ours.toFixed(1)} ms (${r.entries.length})  ` +
  `fdfind ${theirs.toFixed(1)} ms (${n})  ratio ${(ours / theirs).toFixed(2)}`);
