// The output minimizer over about 10 MB of mixed tool output (compiler,
// make, terraform, maven, ping, gradle logs), beside what a front end would
// otherwise write: take the raw output of the same command and strip escape
// sequences and noise lines with plain JavaScript regular expressions.
// Both sides run the same commands through executeShell; the numbers are
// MB/s of tool output delivered, best of several runs, and the ratio
// (ours / JavaScript; above 1 means the minimizer is faster end to end).
//
//   scripts/build && node bench/minimizer.mjs       (VORN_ENGINE_ADDON=... for another build)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addon = createRequire(import.meta.url)(
  process.env.VORN_ENGINE_ADDON || path.join(here, '..', 'build', 'vorn_engine.node'),
);

const samples = {
  gcc: [
    'In file included from src/main.c:3:',
    '                 from src/app.c:1:',
    'src/util.h:7:1: error: unknown type name \u2018size\u2019',
    '    7 | size count;',
    '      |',
    '',
  ],
  make: ["make[1]: Entering directory '/src/lib'", 'cc -O2 -c a.c', "make[1]: Leaving directory '/src/lib'", ''],
  terraform: ['Acquiring state lock. This may take a few moments...', '\x1b[1mterraform_data.x: Creating...\x1b[0m', '', 'Releasing state lock. This may take a few moments...'],
  mvn: ['[INFO] Downloading from central: https://repo.maven.apache.org/maven2/junit/junit/4.13.2/junit-4.13.2.pom', '[INFO] ', '[INFO] Building demo 1.0', '[INFO] ------------------------------------------------------------------------'],
  ping: ['64 bytes from 93.184.216.34: icmp_seq=1 ttl=56 time=11.2 ms', '--- example.com ping statistics ---', '2 packets transmitted, 2 received, 0% packet loss, time 1001ms'],
  gradle: ['> Task :compileJava UP-TO-DATE', '> Task :test', 'AppTest > adds() FAILED', '', 'BUILD SUCCESSFUL in 4s'],
};
// What a front end would write by hand for the same tools.
const jsNoise = [
  /^\s*$/, /^In file included from/, /^\s+from\s/, /^\s+\|\s*$/, /^make(\[\d+\])?: (Entering|Leaving) directory/,
  /^Acquiring state lock/, /^Releasing state lock/, /^\[INFO\] Download(ing|ed) from /, /^\[INFO\] -+$/, /^\[INFO\] $/,
  /^> Task \S+( UP-TO-DATE| NO-SOURCE)?$/, /^BUILD SUCCESSFUL in /, /^64 bytes from /,
];
const ansi = /\x1b\[[0-9;?]*[ -\/]*[@-~]/g;
function jsMinimize(text) {
  const out = [];
  for (const line of text.replace(ansi, '').split(/\r?\n|\r/)) {
    if (!jsNoise.some((re) => re.test(line))) out.push(line);
  }
  return out.join('\n');
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-minimizer-'));
const perTool = Math.floor((10 * 1024 * 1024) / Object.keys(samples).length);
const commands = [];
let total = 0;
for (const [tool, lines] of Object.entries(samples)) {
  const unit = lines.join('\n') + '\n';
  const body = unit.repeat(Math.ceil(perTool / unit.length));
  fs.writeFileSync(path.join(dir, `${tool}.out`), body);
  const bin = path.join(dir, tool);
  fs.writeFileSync(bin, `#!/bin/sh\nexec cat '${dir}/${tool}.out'\n`, { mode: 0o755 });
  commands.push(bin);
  total += body.length;
}
const minimizer = { enabled: true, maxCaptureBytes: 16 * 1024 * 1024 };

async function ours() {
  let kept = 0;
  for (const command of commands) {
    const r = await addon.executeShell({ command, minimizer }, (err, chunk) => {});
    kept += r.minimized ? r.minimized.outputBytes : 0;
  }
  return kept;
}
async function javascript() {
  let kept = 0;
  for (const command of commands) {
    let text = '';
    await addon.executeShell({ command }, (err, chunk) => { if (!err) text += chunk; });
    kept += jsMinimize(text).length;
  }
  return kept;
}
async function best(fn) {
  let bestMs = Infinity, kept = 0;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    kept = await fn();
    bestMs = Math.min(bestMs, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return { ms: bestMs, kept };
}

const mb = total / (1024 * 1024);
const a = await best(ours);
const b = await best(javascript);
console.log(`mixed tool output: ${mb.toFixed(1)} MB over ${commands.length} commands`);
console.log(`minimizer   ${(mb / (a.ms / 1000)).toFixed(1)} MB/s  (${a.ms.toFixed(0)} ms, ${a.kept} bytes kept)`);
console.log(`JS regexes  ${(mb / (b.ms / 1000)).toFixed(1)} MB/s  (${b.ms.toFixed(0)} ms, ${b.kept} bytes kept)`);
console.log(`ratio (minimizer / JS): ${(b.ms / a.ms).toFixed(2)}`);
fs.rmSync(dir, { recursive: true, force: true });
