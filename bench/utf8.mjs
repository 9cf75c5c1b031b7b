// Lossy UTF-8 decoding: the engine's decoder (timed by build/bench/bench_utf8)
// against Node's TextDecoder and Buffer.toString on the same bytes, in one run.
//
//   scripts/build && node bench/utf8.mjs [megabytes]
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const mb = process.argv[2] ?? '64';
const binary = path.join(root, process.env.BUILD_DIR ?? 'build', 'bench', 'bench_utf8');
const file = path.join(os.tmpdir(), `vorn-utf8-bench-${process.pid}`);

const native = JSON.parse(execFileSync(binary, ['--json', file, mb], { encoding: 'utf8' }));
const bytes = readFileSync(file);
rmSync(file);

function rate(fn) {
  fn();
  const rounds = 5;
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn();
  const secs = Number(process.hrtime.bigint() - start) / 1e9 / rounds;
  return bytes.length / (1 << 20) / secs;
}
const decoder = new TextDecoder('utf-8');
const textDecoder = rate(() => decoder.decode(bytes));
const toString = rate(() => bytes.toString('utf8'));

const f = (x) => x.toFixed(1).padStart(9);
console.log(`lossy UTF-8 decode of ${(bytes.length / (1 << 20)).toFixed(0)} MiB`);
console.log(`  base decode_lossy:     ${f(native.base_mb_s)} MiB/s`);
console.log(`  TextDecoder.decode:    ${f(textDecoder)} MiB/s`);
console.log(`  Buffer.toString:       ${f(toString)} MiB/s`);
console.log(`  ratio base / TextDecoder: ${(native.base_mb_s / textDecoder).toFixed(2)}`);
console.log(`  ratio base / toString:    ${(native.base_mb_s / toString).toFixed(2)}`);
