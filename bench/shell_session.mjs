// Shell sessions beside spawning bash: the round trip of Shell.run('true'),
// 10,000 `echo` runs, and 100 MB streamed through the chunk callback, each
// next to child_process.spawn('bash', ['-c', ...]) doing the same. Prints
// the times and the ratios (engine / bash; below 1 means the engine wins).
//
//   scripts/build && node bench/shell_session.mjs [runs]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const engine = require(process.env.VORN_ENGINE_ADDON || path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));
const runs = Number(process.argv[2] ?? 10000);

function bash(command, onData) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', onData ?? (() => {}));
    child.stderr.on('data', onData ?? (() => {}));
    child.on('error', reject);
    child.on('close', (code) => resolve(code));
  });
}

async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const shell = new engine.Shell();
const rows = [];
const row = (label, engineMs, bashMs, per = 1) => rows.push({ label, engine: engineMs / per, bash: bashMs / per });

// Warm both up.
for (let i = 0; i < 50; i++) {
  await shell.run({ command: 'true' });
  await bash('true');
}

const trips = Math.min(runs, 2000);
row(
  `Shell.run('true') round trip (ms, mean of ${trips})`,
  await time(async () => {
    for (let i = 0; i < trips; i++) await shell.run({ command: 'true' });
  }),
  await time(async () => {
    for (let i = 0; i < trips; i++) await bash('true');
  }),
  trips,
);

let seen = 0;
const count = (err, text) => {
  seen += text.length;
};
row(
  `${runs} echo runs (ms total)`,
  await time(async () => {
    for (let i = 0; i < runs; i++) await shell.run({ command: `echo run ${i}` }, count);
  }),
  await time(async () => {
    for (let i = 0; i < runs; i++) await bash(`echo run ${i}`, (d) => (seen += d.length));
  }),
);

const mb = 100;
const stream = `head -c ${mb * 1024 * 1024} /dev/zero | tr '\\0' x`;
let engineBytes = 0;
let bashBytes = 0;
row(
  `${mb} MB through the chunk callback (ms)`,
  await time(() => shell.run({ command: stream }, (err, text) => (engineBytes += text.length))),
  await time(() => bash(stream, (d) => (bashBytes += d.length))),
);
if (engineBytes !== bashBytes) throw new Error(`byte counts differ: ${engineBytes} vs ${bashBytes}`);

for (const r of rows) {
  console.log(`${r.label.padEnd(52)} engine ${r.engine.toFixed(3).padStart(10)}  bash ${r.bash.toFixed(3).padStart(10)}  ratio ${(r.engine / r.bash).toFixed(2)}`);
}
