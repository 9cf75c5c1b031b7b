// The minimizer on against off over about 10 MB of `ls -l`, `find` and `grep -rn` output each,
// and of a plain application log through `cat` (a filter that keeps all of it) and through a
// build tool's filter (`make`), through executeShell: the same command (a stand-in named like the
// tool that prints a prepared text) run with and without the minimizer, one after the other in
// every round so that both meet the same machine load. Prints the medians, MB/s with the
// minimizer on and the ratio (on / off; 1 means the minimizer costs nothing). Both runs must
// stream the same text to the callback; with BEFORE_ADDON the minimized text must also equal that
// older build's, and the digest of each minimized text is printed to compare runs.
//
//   scripts/build && node bench/minimizer_listing.mjs [rounds] [MB] [tool…]
//
// BEFORE_ADDON=path/to/an/older/vorn_engine.node adds that build's minimizer-on run to every
// round, for a before and after in one run.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { addon } from './common.mjs';

const rounds = Number(process.argv[2] ?? 7);
const megabytes = Number(process.argv[3] ?? 10);
const only = process.argv.slice(4);
const before = process.env.BEFORE_ADDON ? createRequire(import.meta.url)(path.resolve(process.env.BEFORE_ADDON)) : null;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-listing-'));
const size = megabytes * 1024 * 1024;
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const words = ['src', 'lib', 'test', 'util', 'core', 'api', 'index', 'main', 'config', 'render', 'parse', 'node'];
const pick = (i, k) => words[(i * 7 + k * 13) % words.length];
const lines = {
  ls: (i) => `${i % 5 ? '-rw-r--r--' : 'drwxr-xr-x'} 1 user staff ${(i * 7919) % 99999} ${months[i % 12]} ${1 + (i % 28)} ` +
    `${10 + (i % 13)}:${String(i % 60).padStart(2, '0')} ${pick(i, 1)}_${i}.${i % 3 ? 'js' : 'ts'}`,
  find: (i) => `./${pick(i, 1)}/${pick(i, 2)}/${pick(i, 3)}/${pick(i, 4)}_${i}.${i % 3 ? 'js' : 'json'}`,
  grep: (i) => `${pick(i, 1)}/${pick(i, 2)}_${i % 997}.js:${1 + (i % 400)}:  const ${pick(i, 3)} = require('${pick(i, 4)}'); // ${i}`,
  log: (i) => {
    const at = `2024-05-01T${String(10 + (i % 13)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:${String((i * 7) % 60).padStart(2, '0')}.${String(i % 1000).padStart(3, '0')}Z`;
    switch (i % 9) {
      case 0: return `${at} INFO  [http-worker-${i % 8}] GET /api/v1/${pick(i, 1)}/${i % 9973} 200 ${i % 97}ms user=ada@example.com req=${(i * 2654435761 % 4294967296).toString(16)}`;
      case 1: return `${at} DEBUG [db-pool] query took ${i % 31}ms rows=${i % 50} sql="SELECT id, name FROM ${pick(i, 2)} WHERE owner_id = $1"`;
      case 2: return `${at} WARN  [auth] token refresh for session ${i % 10007} took ${200 + (i % 900)}ms`;
      case 3: return `${at} INFO  [scheduler] job ${pick(i, 3)}-cleanup finished in ${(i % 50) / 10}s (removed ${i % 300} entries)`;
      case 4: return `${at} ERROR [http-worker-${i % 8}] upstream https://payments.example.com/v2/charge returned 502 after 3 retries`;
      case 5: return `    at Object.handler (/srv/app/src/${pick(i, 4)}/${pick(i, 5)}.js:${i % 400}:${i % 80})`;
      case 6: return `${at} INFO  [config] loaded settings from /etc/app/${pick(i, 6)}.yaml (auth: oauth, cache: redis, workers: ${i % 16})`;
      case 7: return `${at} INFO  [http-worker-${i % 8}] POST /api/v1/session 201 ${i % 97}ms id=session:${i % 5000} bytes=${i % 65536}`;
      default: return `${at} DEBUG [cache] hit ratio 0.${String(i % 100).padStart(2, '0')} over ${i % 1000} lookups, ${i % 12} evictions`;
    }
  },
};
const tools = [];
// The log's two readers: `cat` of the file itself, and a build tool that prints it.
const commands = { ls: ['ls', '-la'], find: ['find', '. -type f'], grep: ['grep', '-rn require .'], log: ['make', ''] };
for (const [tool, line] of Object.entries(lines)) {
  const parts = [];
  let n = 0;
  for (let i = 0; n < size; i++) {
    const l = line(i) + '\n';
    parts.push(l);
    n += l.length;
  }
  fs.writeFileSync(path.join(dir, `${tool}.out`), parts.join(''));
  const [program, args] = commands[tool];
  const bin = path.join(dir, 'bin', program);
  fs.mkdirSync(path.dirname(bin), { recursive: true });
  fs.writeFileSync(bin, `#!/bin/sh\nexec cat '${dir}/${tool}.out'\n`, { mode: 0o755 });
  if (tool === 'log') {
    fs.renameSync(path.join(dir, 'log.out'), path.join(dir, 'app.log'));
    fs.writeFileSync(bin, `#!/bin/sh\nexec cat '${dir}/app.log'\n`, { mode: 0o755 });
    tools.push({ tool: 'cat', command: `cat ${path.join(dir, 'app.log')}`, bytes: n });
    tools.push({ tool: 'make', command: bin, bytes: n });
  } else {
    tools.push({ tool, command: `${bin} ${args}`, bytes: n });
  }
}

const minimizer = { enabled: true, maxCaptureBytes: 64 * 1024 * 1024 };
async function run(engine, command, on) {
  let streamed = 0;
  const t0 = process.hrtime.bigint();
  const r = await engine.executeShell({ command, ...(on ? { minimizer } : {}) }, (err, chunk) => {
    if (!err) streamed += chunk.length;
  });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, streamed, minimized: r.minimized };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

console.log(`${megabytes} MB of output per tool, ${rounds} rounds, medians`);
const digest = (text) => crypto.createHash('sha256').update(text ?? '').digest('hex').slice(0, 12);
for (const { tool, command, bytes } of tools.filter((t) => !only.length || only.includes(t.tool))) {
  const t = { on: [], off: [], before: [] };
  let on;
  let off;
  let old;
  for (let i = 0; i < rounds; i++) {
    off = await run(addon, command, false);
    t.off.push(off.ms);
    on = await run(addon, command, true);
    t.on.push(on.ms);
    if (before) {
      old = await run(before, command, true);
      t.before.push(old.ms);
    }
  }
  if (on.streamed !== off.streamed) throw new Error(`${tool}: ${on.streamed} characters streamed on, ${off.streamed} off`);
  // `cat` of a plain file keeps it whole: nothing is minimized, and the stream is the text.
  if (!on.minimized && tool !== 'cat') throw new Error(`${tool}: the minimizer left the output alone`);
  const mb = bytes / (1024 * 1024);
  const [a, b] = [median(t.on), median(t.off)];
  const kept = on.minimized ? `${on.minimized.outputBytes} bytes kept, filter ${on.minimized.filter}` : 'left whole';
  let line = `${tool.padEnd(5)} off ${b.toFixed(0).padStart(5)} ms  on ${a.toFixed(0).padStart(5)} ms` +
    ` (${(mb / (a / 1000)).toFixed(0)} MB/s, ${kept}, text ${digest(on.minimized?.text)})` +
    `  ratio ${(a / b).toFixed(2)}`;
  if (before) {
    const c = median(t.before);
    line += `  (before: on ${c.toFixed(0)} ms, ${(mb / (c / 1000)).toFixed(0)} MB/s, ratio ${(c / b).toFixed(2)})`;
    if (old.minimized?.text !== on.minimized?.text) throw new Error(`${tool}: the minimized text differs from the older build's`);
  }
  console.log(line);
}
fs.rmSync(dir, { recursive: true, force: true });
