#!/usr/bin/env node
// The package's install step: builds the native addon from source when the package has none yet,
// through scripts/build (CMake and Ninja) without the test suites and benchmarks. The npm packages
// the build reads come packed in build-inputs/ (scripts/pack-inputs.mjs). In a checkout nothing
// happens here: scripts/build (or `npm test`) builds everything there.
// VORN_ENGINE_CMAKE_ARGS adds CMake flags (space-separated); VORN_ENGINE_REBUILD=1 builds again.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const addon = path.join(root, 'build', 'vorn_engine.node');

if (fs.existsSync(path.join(root, '.git'))) {
  console.log('vorn-engine: a checkout; build with scripts/build');
  process.exit(0);
}
if (fs.existsSync(addon) && !process.env.VORN_ENGINE_REBUILD) {
  console.log(`vorn-engine: ${addon} is built`);
  process.exit(0);
}

const inputs = path.join(root, 'build-inputs');
const flags = ['-DVORN_BUILD_TESTS=OFF', '-DVORN_BUILD_BENCH=OFF'];
if (fs.existsSync(inputs)) flags.push(`-DVORN_NODE_MODULES=${inputs}`);
flags.push(...(process.env.VORN_ENGINE_CMAKE_ARGS || '').split(/\s+/).filter(Boolean));

console.log(`vorn-engine: building the native addon from source in ${path.join(root, 'build')}`);
const built = spawnSync('bash', [path.join(root, 'scripts', 'build'), ...flags], {
  cwd: root,
  stdio: 'inherit',
  env: { ...process.env, BUILD_DIR: 'build' },
});
if (built.status !== 0 || !fs.existsSync(addon)) {
  console.error(
    'vorn-engine: the build failed. It needs CMake, Ninja, a C++20 compiler and the libraries that ' +
      'scripts/bootstrap installs (run it as root once: it lists the Debian packages).',
  );
  process.exit(1);
}
console.log(`vorn-engine: built ${addon}`);
