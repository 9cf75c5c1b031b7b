// Pseudo-terminal runs through the engine's PtySession against
// `script -qc CMD /dev/null` (the tool a user would reach for), in one run:
// start-to-first-output latency of `echo ready`, and the throughput of 50 MB
// written by the command to its terminal.
//
//   scripts/build && node bench/pty.mjs [latency-iterations] [megabytes]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const addon = createRequire(import.meta.url)(path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));
const n = Number(process.argv[2] ?? 100);
const megabytes = Number(process.argv[3] ?? 50);
const bytes = megabytes * 1024 * 1024;
const now = () => Number(process.hrtime.bigint()) / 1e6;

// Resolves with [ms to the first output, ms to the end, bytes seen].
function engine(command) {
  return new Promise((resolve, reject) => {
    const start = now();
    let first = null;
    let seen = 0;
    new addon.PtySession()
      .start({ command, shell: '/bin/sh' }, (err, chunk) => {
        if (first === null) first = now() - start;
        seen += Buffer.byteLength(chunk);
      })
      .then(() => resolve([first, now() - start, seen]), reject);
  });
}

function script(command) {
  return new Promise((resolve, reject) => {
    const start = now();
    let first = null;
    let seen = 0;
    const child = spawn('script', ['-qc', command, '/dev/null'], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.on('data', (d) => {
      if (first === null) first = now() - start;
      seen += d.length;
    });
    child.on('error', reject);
    child.on('close', () => resolve([first, now() - start, seen]));
  });
}

async function latency(run) {
  for (let i = 0; i < 5; i++) await run('echo ready');
  let total = 0;
  for (let i = 0; i < n; i++) total += (await run('echo ready'))[0];
  return total / n;
}

async function throughput(run) {
  const [, ms, seen] = await run(`head -c ${bytes} /dev/zero | tr '\\0' x`);
  if (seen < bytes) throw new Error(`only ${seen} of ${bytes} bytes arrived`);
  return (seen / 1024 / 1024) / (ms / 1000);
}

const f = (x) => x.toFixed(2).padStart(9);
const [eLat, sLat] = [await latency(engine), await latency(script)];
const [eRate, sRate] = [await throughput(engine), await throughput(script)];
console.log(`start to first output of 'echo ready', ${n} iterations`);
console.log(`  PtySession.start:     ${f(eLat)} ms`);
console.log(`  script -qc:           ${f(sLat)} ms`);
console.log(`  ratio engine/script:  ${f(eLat / sLat)}`);
console.log(`throughput of ${megabytes} MB of terminal output`);
console.log(`  PtySession.start:     ${f(eRate)} MB/s`);
console.log(`  script -qc:           ${f(sRate)} MB/s`);
console.log(`  ratio engine/script:  ${f(eRate / sRate)}`);
