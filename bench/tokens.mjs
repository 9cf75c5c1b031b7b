// countTokens beside the npm tokenizers a user would reach for: the WASM
// package (`tiktoken`, encode_ordinary) and the pure-JavaScript one
// (`js-tiktoken`), on the same multilingual corpus as the token-count test,
// counted per chunk (one call each) and as one array call. Prints MB/s and the
// ratio (ours / theirs in time; below 1 means we are faster), then the time of
// one run of 20,000 identical letters, the input that makes a naive merge loop
// quadratic.
//
//   scripts/build && node bench/tokens.mjs [megabytes]
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { getEncoding } from 'js-tiktoken';
import { get_encoding } from 'tiktoken';
import { buildCorpus } from '../vorn-engine/test/token-corpus.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));

const megabytes = Number(process.argv[2] ?? 5);
const chunks = buildCorpus(megabytes * 1024 * 1024).map((c) => c.text);
const bytes = chunks.reduce((n, c) => n + Buffer.byteLength(c), 0);

function best(fn, runs = 3) {
  let min = Infinity;
  let result;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    result = fn();
    min = Math.min(min, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return { ms: min, result };
}

const mbps = (ms) => (bytes / 1048576 / (ms / 1000)).toFixed(1);
console.log(`corpus: ${chunks.length} chunks, ${(bytes / 1048576).toFixed(1)} MB`);
for (const [name, published] of [
  ['O200kBase', 'o200k_base'],
  ['Cl100kBase', 'cl100k_base'],
]) {
  addon.countTokens('warm up', name);
  const wasm = get_encoding(published);
  const js = getEncoding(published);
  const ours = best(() => chunks.reduce((n, c) => n + addon.countTokens(c, name), 0));
  const oursArray = best(() => addon.countTokens(chunks, name));
  const theirsWasm = best(() => chunks.reduce((n, c) => n + wasm.encode_ordinary(c).length, 0));
  const theirsJs = best(() => chunks.reduce((n, c) => n + js.encode(c, [], []).length, 0), 1);
  console.log(`${published}: ${ours.result} tokens (wasm ${theirsWasm.result}, js ${theirsJs.result})`);
  console.log(`  countTokens per chunk   ${ours.ms.toFixed(0)} ms  ${mbps(ours.ms)} MB/s`);
  console.log(`  countTokens one array   ${oursArray.ms.toFixed(0)} ms  ${mbps(oursArray.ms)} MB/s`);
  console.log(`  tiktoken (wasm)         ${theirsWasm.ms.toFixed(0)} ms  ${mbps(theirsWasm.ms)} MB/s  ratio ${(ours.ms / theirsWasm.ms).toFixed(2)} (array ${(oursArray.ms / theirsWasm.ms).toFixed(2)})`);
  console.log(`  js-tiktoken             ${theirsJs.ms.toFixed(0)} ms  ${mbps(theirsJs.ms)} MB/s  ratio ${(ours.ms / theirsJs.ms).toFixed(2)}`);
  const run = 'a'.repeat(20000);
  const long = best(() => addon.countTokens(run, name));
  const longWasm = best(() => wasm.encode_ordinary(run).length, 1);
  console.log(`  20,000 letters: ours ${long.ms.toFixed(2)} ms, wasm ${longWasm.ms.toFixed(0)} ms`);
  wasm.free();
}
