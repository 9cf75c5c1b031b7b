// What the Node benchmarks share: the built addon and a best-of-N timer.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
// BUILD_DIR, relative to the checkout or absolute, picks another build (a "before" one).
export const build = path.resolve(root, process.env.BUILD_DIR ?? 'build');
export const addon = createRequire(import.meta.url)(path.join(build, 'vorn_engine.node'));

// The fastest of `runs` calls of `fn`, in milliseconds, with the last result.
export async function bestOf(runs, fn) {
  let min = Infinity;
  let out;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    out = await fn();
    min = Math.min(min, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return [min, out];
}

// The best time of each side over `runs` rounds, one call of each per round,
// so that both meet the same machine load; with the last results.
export async function pairedBest(runs, ours, theirs) {
  let a = Infinity;
  let b = Infinity;
  let outA;
  let outB;
  for (let i = 0; i < runs; i++) {
    let t0 = process.hrtime.bigint();
    outA = await ours();
    a = Math.min(a, Number(process.hrtime.bigint() - t0) / 1e6);
    t0 = process.hrtime.bigint();
    outB = await theirs();
    b = Math.min(b, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return [a, b, outA, outB];
}
