// Tool output through a session with the minimizer: stand-ins named like the
// real tools replay captured runs (output and exit status), so the filters see
// what the tools print without the tools being installed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import addon from './addon.mjs';

const { Shell, executeShell } = addon;
const fixtures = fileURLToPath(new URL('../../vorn-shell/tests/fixtures/minimizer/', import.meta.url));
const read = (name) => fs.readFileSync(path.join(fixtures, name), 'utf8');

// Each stand-in replays the captured run its arguments select and exits with
// that run's status.
const runs = [
  { command: 'npm install --no-fund', capture: 'package_manager/npm_install', status: 0 },
  { command: 'npm install --no-fund file:../nothere', capture: 'package_manager/npm_install_fail', status: 254, kept: /npm error code ENOENT/ },
  { command: 'pytest --color=yes', capture: 'python/pytest_pass', status: 0 },
  { command: 'pytest --color=yes -x', capture: 'python/pytest_fail', status: 1, kept: /FAILED tests\/test_b.py::test_add_wrong - assert 4 == 5/ },
  { command: 'cargo build --color always', capture: 'cargo/cargo_build_warn', status: 0 },
  { command: 'cargo build --color always --release', capture: 'cargo/cargo_build_error', status: 101, kept: /error\[E0425\]: cannot find value `c` in this scope/ },
];

function standIns() {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-tools-'));
  for (const tool of ['npm', 'pytest', 'cargo']) {
    const lines = ['#!/bin/sh', 'case "$*" in'];
    for (const r of runs.filter((r) => r.command.split(' ')[0] === tool)) {
      const args = r.command.split(' ').slice(1).join(' ');
      lines.push(`  '${args}') cat '${path.join(fixtures, r.capture)}.in'; exit ${r.status} ;;`);
    }
    lines.push('esac', 'echo "unexpected arguments: $*" >&2', 'exit 99', '');
    fs.writeFileSync(path.join(bin, tool), lines.join('\n'), { mode: 0o755 });
  }
  return bin;
}

test('npm install, pytest and cargo build output shrinks through a session; failures stay visible', async () => {
  const bin = standIns();
  const shell = new Shell({ minimizer: { enabled: true }, sessionEnv: { PATH: `${bin}:/usr/bin:/bin` } });
  for (const r of runs) {
    let streamed = '';
    const result = await shell.run({ command: r.command }, (err, text) => {
      streamed += text;
    });
    assert.equal(result.exitCode, r.status, r.command);
    const original = read(`${r.capture}.in`);
    assert.equal(streamed, original, r.command);
    const expected = read(`${r.capture}.out`);
    if (expected === original) {
      assert.equal(result.minimized, undefined, r.command);
    } else {
      assert.equal(result.minimized.text, expected, r.command);
      assert.equal(result.minimized.originalText, original, r.command);
      assert.ok(result.minimized.outputBytes < result.minimized.inputBytes, r.command);
    }
    if (r.kept) assert.match(result.minimized?.text ?? streamed, r.kept, r.command);
  }
  fs.rmSync(bin, { recursive: true, force: true });
});

test('executeShell minimizes a tool run for its one call', async () => {
  const bin = standIns();
  const r = await executeShell({
    command: 'cargo build --color always',
    minimizer: { enabled: true },
    sessionEnv: { PATH: `${bin}:/usr/bin:/bin` },
  });
  assert.equal(r.exitCode, 0);
  assert.equal(r.minimized.text, read('cargo/cargo_build_warn.out'));
  fs.rmSync(bin, { recursive: true, force: true });
});
