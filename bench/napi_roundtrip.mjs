// Round-trip cost of the Node-API layer: a trivial synchronous export, a
// trivial future (engine pool, settled through the deferred resolver) and a
// trivial blocking task (host work queue), each beside what a user would
// otherwise write: a plain JavaScript function and an already resolved promise.
//
// Run after a build (the probe addon is built with the tests):
//   node bench/napi_roundtrip.mjs            # uses build/
//   VORN_ENGINE_ADDON=build-asan/vorn_engine.node node bench/napi_roundtrip.mjs
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addonPath = process.env.VORN_ENGINE_ADDON || path.join(root, 'build', 'vorn_engine.node');
const engine = require(addonPath);
const probe = require(path.join(path.dirname(addonPath), 'vorn_napi_probe.node'));

function timeSync(fn, n) {
  for (let i = 0; i < 1000; i++) fn();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  return Number(process.hrtime.bigint() - t0) / n;
}

// `inFlight` calls at a time, `n` in total: the per-call cost under a steady
// pipeline, the way an agent fires many small calls.
async function timeAsync(fn, n, inFlight = 64) {
  for (let i = 0; i < 200; i++) await fn();
  const t0 = process.hrtime.bigint();
  let started = 0;
  const lane = async () => {
    while (started < n) {
      started++;
      await fn();
    }
  };
  await Promise.all(Array.from({ length: inFlight }, lane));
  return Number(process.hrtime.bigint() - t0) / n;
}

function plain() { return undefined; }
const fmt = (ns) => `${ns.toFixed(1)} ns/call`;

const rows = [];
const syncN = 2_000_000;
const sentinel = timeSync(() => engine.__vornNativesV0_2_10(), syncN);
const backend = timeSync(() => engine.isoBackend(), syncN);
const js = timeSync(plain, syncN);
rows.push(['sync export (version sentinel)', sentinel, 'plain JS function', js]);
rows.push(['sync export returning a number (isoBackend)', backend, 'plain JS function', js]);

const asyncN = 50_000;
const resolved = await timeAsync(() => Promise.resolve('x'), asyncN);
const future = await timeAsync(() => probe.future('ok', 'x'), asyncN);
const blocking = await timeAsync(() => probe.blocking('ok', 'x'), asyncN);
rows.push(['future (pool + resolver)', future, 'resolved promise', resolved]);
rows.push(['blocking task (host work queue)', blocking, 'resolved promise', resolved]);

for (const [what, ours, other, theirs] of rows) {
  console.log(`${what}: ${fmt(ours)} vs ${other}: ${fmt(theirs)} -> ratio ${(ours / theirs).toFixed(1)}x`);
}
