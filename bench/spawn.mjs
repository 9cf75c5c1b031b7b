// Spawn-and-wait of /bin/true three ways in one run: the engine's child
// processes and fork+exec (both timed by build/bench/bench_spawn), and Node's
// child_process.spawnSync timed here. Prints each time and the ratios.
//
//   scripts/build && node bench/spawn.mjs [iterations]
import { spawnSync, execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const n = Number(process.argv[2] ?? 500);
const binary = path.join(root, process.env.BUILD_DIR ?? 'build', 'bench', 'bench_spawn');

const native = JSON.parse(execFileSync(binary, ['--json', String(n)], { encoding: 'utf8' }));

for (let i = 0; i < 20; i++) spawnSync('/bin/true');
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
  const r = spawnSync('/bin/true');
  if (r.status !== 0) throw new Error('spawnSync failed');
}
const nodeUs = Number(process.hrtime.bigint() - start) / 1000 / n;

const f = (x) => x.toFixed(1).padStart(8);
console.log(`spawn+wait /bin/true, ${n} iterations`);
console.log(`  base (posix_spawn + process handle): ${f(native.base_us)} us`);
console.log(`  fork + exec + waitpid:               ${f(native.fork_exec_us)} us`);
console.log(`  child_process.spawnSync:             ${f(nodeUs)} us`);
console.log(`  ratio base / fork+exec:              ${(native.base_us / native.fork_exec_us).toFixed(2).padStart(8)}`);
console.log(`  ratio base / spawnSync:              ${(native.base_us / nodeUs).toFixed(2).padStart(8)}`);
