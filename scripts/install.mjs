#!/usr/bin/env node
// The package's install step, run by `npm install` and again by `npm rebuild vorn-engine`: builds
// the native addon from source (CMake and Ninja, without the test suites and benchmarks) in a
// folder aside, build-next/, and only when it is complete moves it into build/ in one rename, so
// that a rebuild that fails (no CMake, a compiler error) leaves the addon that worked in place.
// The npm packages the build reads come packed in build-inputs/ (scripts/pack-inputs.mjs), the
// large ones compressed; they are expanded into build-next/ for the build and removed with the
// other intermediates afterwards, so a rebuild starts from the same sources. In a checkout nothing
// happens here: scripts/build (or `npm test`) builds there.
//   VORN_ENGINE_CMAKE_ARGS  extra CMake flags (space-separated)
//   VORN_ENGINE_DEBUG=1     keep the addon's debug data (it is stripped otherwise)
// npm shows an install step's output only when it fails or with --foreground-scripts; the stage
// lines go to the terminal directly when there is one.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
// The addon that index.cjs loads, and the folder it is built in. The two folders lie side by
// side, so that compile commands, which name paths relative to the build folder, read the same
// from either (a compiler cache then serves a checkout's objects to the build).
const installed = path.join(root, 'build', 'vorn_engine.node');
const build = path.join(root, 'build-next');
const addon = path.join(build, 'vorn_engine.node');
const packed = path.join(root, 'build-inputs');
const inputs = path.join(build, 'inputs');

if (fs.existsSync(path.join(root, '.git'))) {
  console.log('vorn-engine: a checkout; build with scripts/build');
  process.exit(0);
}

// Stage lines: on standard output when npm passes it through to a terminal, else on the terminal
// itself, else (no terminal: CI, a pipe) on standard output, which npm keeps for a failure report.
let tty = null;
if (!process.stdout.isTTY && process.env.npm_config_foreground_scripts !== 'true') {
  try {
    tty = fs.openSync('/dev/tty', 'w');
  } catch {
    tty = null;
  }
}
const say = (line) => {
  if (tty !== null) fs.writeSync(tty, `${line}\n`);
  console.log(line);
};
const started = Date.now();
const stages = 5;
let stage = 0;
const next = (what) => say(`vorn-engine: [${++stage}/${stages}] ${what}`);
const fail = (why, needs = true) => {
  say(`vorn-engine: ${why}`);
  if (!needs) process.exit(1);
  say(
    'vorn-engine: the build needs CMake, Ninja, a C++20 compiler and the Debian libraries listed in ' +
      `${path.join(root, 'scripts', 'bootstrap')} (running it as root installs them). ` +
      `The build folder ${build} is kept for a look` +
      (fs.existsSync(installed) ? `; the addon built before, ${installed}, stays in use.` : '.'),
  );
  process.exit(1);
};

// 1. The build inputs, expanded: a fresh build folder each time, so that nothing of an earlier
// build (another compiler, other flags) is reused. The addon in use is not touched until step 5.
next('expanding the build inputs');
fs.rmSync(build, { recursive: true, force: true });
if (!fs.existsSync(packed)) fail(`${packed} is missing: this package was not made by npm pack`, false);
let expanded = 0;
(function expand(rel) {
  for (const entry of fs.readdirSync(path.join(packed, rel), { withFileTypes: true })) {
    const child = path.join(rel, entry.name);
    if (entry.isDirectory()) {
      expand(child);
      continue;
    }
    fs.mkdirSync(path.join(inputs, rel), { recursive: true });
    if (entry.name.endsWith('.br')) {
      const data = zlib.brotliDecompressSync(fs.readFileSync(path.join(packed, child)));
      fs.writeFileSync(path.join(inputs, child.slice(0, -3)), data);
      expanded += 1;
    } else {
      fs.copyFileSync(path.join(packed, child), path.join(inputs, child));
    }
  }
})('');

// 2. Configure.
next('configuring (CMake)');
const flags = [
  '-S', root, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
  '-DVORN_BUILD_TESTS=OFF', '-DVORN_BUILD_BENCH=OFF', `-DVORN_NODE_MODULES=${inputs}`,
  ...(process.env.VORN_ENGINE_CMAKE_ARGS || '').split(/\s+/).filter(Boolean),
];
const configured = spawnSync('cmake', flags, { cwd: root, stdio: ['ignore', 'inherit', 'inherit'] });
if (configured.error) fail(`cmake could not run: ${configured.error.message}`);
if (configured.status !== 0) fail('configuring failed (the lines above say why)');

// 3. Compile the addon alone (the shell runner and the tests are not needed here), reporting
// each quarter of the steps.
const jobs = process.env.BUILD_JOBS || String(os.availableParallelism?.() ?? os.cpus().length);
next(`compiling the addon (${jobs} jobs; several minutes without a compiler cache)`);
const status = await new Promise((resolve) => {
  const child = spawn('cmake', ['--build', build, '--target', 'vorn_engine', '-j', jobs], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let reported = 0;
  let rest = '';
  child.stdout.on('data', (data) => {
    process.stdout.write(data);
    rest += data.toString();
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const step = /^\[(\d+)\/(\d+)\]/.exec(line);
      if (!step || tty === null) continue;
      const quarter = Math.floor((4 * Number(step[1])) / Number(step[2]));
      if (quarter > reported && quarter < 4) {
        reported = quarter;
        fs.writeSync(tty, `vorn-engine:       ${step[1]} of ${step[2]} steps\n`);
      }
    }
  });
  child.on('error', () => resolve(-1));
  child.on('close', (code) => resolve(code));
});
if (status !== 0 || !fs.existsSync(addon)) fail('compiling failed (the lines above say why)');

// 4. Debug data: most of the addon's size, and only a debugger reads it.
if (process.env.VORN_ENGINE_DEBUG === '1') {
  next('keeping the debug data (VORN_ENGINE_DEBUG=1)');
} else {
  next('stripping the debug data (VORN_ENGINE_DEBUG=1 keeps it)');
  const stripped = spawnSync('strip', ['--strip-debug', addon], { stdio: 'inherit' });
  if (stripped.error || stripped.status !== 0) say('vorn-engine: strip failed; the addon keeps its debug data');
}

// 5. The complete addon takes the place of the one in use in one rename (a process that has the
// old one loaded keeps it); then the build folder goes: objects, archives, the expanded inputs.
next('putting the new addon in place and removing the build intermediates');
fs.mkdirSync(path.dirname(installed), { recursive: true });
try {
  fs.renameSync(addon, installed);
} catch (error) {
  fail(`the new addon could not take the place of ${installed}: ${error.message}`, false);
}
for (const entry of fs.readdirSync(path.dirname(installed))) {
  if (entry !== 'vorn_engine.node') fs.rmSync(path.join(path.dirname(installed), entry), { recursive: true, force: true });
}
fs.rmSync(build, { recursive: true, force: true });
const mb = (fs.statSync(installed).size / 1e6).toFixed(0);
const seconds = Math.round((Date.now() - started) / 1000);
say(`vorn-engine: built ${installed} (${mb} MB, ${expanded} inputs expanded) in ${seconds} s`);
