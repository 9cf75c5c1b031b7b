// Hostile scripts through the session exports: each run settles (by itself,
// with an error, or at its time budget) and leaves behind a session that
// still works, and a host with no extra threads or descriptors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon, { addonPath } from './addon.mjs';
import { eventually, fds, threads } from './host.mjs';

const { Shell, executeShell } = addon;

// [what, script, what the run settles with]. `timedOut` runs are ended only
// by their time budget; the others must end by themselves (their far larger
// budget only keeps a failing test from hanging).
const BUDGET_MS = 1000;
const GUARD_MS = 300000;
const budget = (expected) => (expected.timedOut ? BUDGET_MS : GUARD_MS);
const CASES = [
  ['deep recursion', 'f() { f; }; f; echo "after $?"', { exitCode: 0, output: /after 1\n$/ }],
  // Each level is a subshell of its own: the nesting bound ends it.
  ['recursion through command substitutions', 'f() { echo "$(f)"; }; f; echo "after $?"', { exitCode: 0, output: /after 0\n$/ }],
  // These end at their time budget, or earlier once the session's threads
  // run out and the failures to start them unwind the recursion.
  ['recursion through pipelines', 'f() { f | f; }; f', { timedOut: true, mayEnd: true }],
  ['recursion through background jobs', 'f() { f & f; }; f', { timedOut: true, mayEnd: true }],
  ['runaway loop', 'while :; do :; done', { timedOut: true }],
  ['growing value', 'x=a; while :; do x+=$x; x=${x:0:1000000}; done', { timedOut: true }],
  ['output flood', 'while :; do echo flood; done', { timedOut: true }],
  ['flood through a pipeline', 'yes | while read -r l; do echo "$l"; done', { timedOut: true }],
  ['width too large', 'printf "%*s" 1000000000 x; echo "after $?"', { exitCode: 0, output: /after 1\n$/ }],
  ['huge brace sequence', 'echo {1..1000000000000} | wc -c', { exitCode: 0 }],
  ['syntax error', 'if then fi', { exitCode: 2 }],
  ['unterminated arithmetic', 'echo $(( 1 + ', { exitCode: 2 }],
  ['deeply unbalanced', '('.repeat(100000), { exitCode: 2 }],
  // Deeper than the interpreter's stack would hold if each level were a step of recursion.
  ['deeply nested expansions', 'echo ' + '${x:-'.repeat(1_000_000) + 'y' + '}'.repeat(1_000_000), { exitCode: 2 }],
  ['syntax error in eval', `eval "${'('.repeat(10000)}"; echo "after $?"`, { exitCode: 0, output: /after 2\n$/ }],
  ['NUL and invalid bytes', 'echo "a\u0000b" $\'\\xff\'; echo done', { exitCode: 0, output: /done\n$/ }],
];

// Descriptors or threads run out while the recursive scripts run.
const EXHAUSTED = /Too many open files|Resource temporarily unavailable|no thread available/;

function settledAs(result, output, expected, what, checkOutput = true) {
  if (expected.mayEnd && !result.timedOut) {
    assert.equal(result.cancelled, false, what);
  } else if (expected.timedOut) {
    assert.deepEqual([result.timedOut, result.cancelled], [true, false], what);
  } else {
    assert.equal(result.timedOut, false, what);
    assert.equal(result.exitCode, expected.exitCode, `${what}: ${output.slice(-300)}`);
  }
  if (checkOutput && expected.output) assert.match(output, expected.output, what);
}

test('hostile scripts settle through one Shell, which keeps working', async () => {
  const shell = new Shell();
  // A first program starts the host's watcher, whose pipe the host keeps.
  await shell.run({ command: '/bin/true' });
  const base = { threads: threads(), fds: fds() };
  for (const [what, command, expected] of CASES) {
    let output = '';
    const result = await shell.run({ command, timeoutMs: budget(expected) }, (err, text) => {
      if (output.length < 1 << 20) output += text;
    });
    settledAs(result, output, expected, what);
    let after = '';
    const next = await shell.run({ command: 'echo "still $((6 * 7))"' }, (err, text) => {
      after += text;
    });
    assert.deepEqual([next.exitCode, after], [0, 'still 42\n'], `after ${what}`);
  }
  assert.ok(await eventually(() => fds() <= base.fds, 20000), `descriptors: ${fds()} > ${base.fds}`);
  assert.ok(await eventually(() => threads() <= base.threads + 4, 20000), `threads: ${threads()} > ${base.threads}`);
});

test('hostile scripts settle through executeShell, side by side', async () => {
  const runs = CASES.map(async ([what, command, expected]) => {
    let output = '';
    let result;
    try {
      result = await executeShell({ command, timeoutMs: budget(expected) }, (err, text) => {
        if (output.length < 1 << 20) output += text;
      });
    } catch (e) {
      // The recursive pipelines and jobs running beside it may hold most of
      // the process's descriptors for a moment: a run that cannot start then
      // fails with that error, which is a clean end too.
      assert.match(String(e.message), EXHAUSTED, what);
      return;
    }
    // The same pressure may keep a program of the run from starting: the
    // run then reports why, with the status of a command that could not run.
    if (!expected.timedOut && result.exitCode === 126 && EXHAUSTED.test(output)) return;
    // Only how each run settles: their outputs are checked through the Shell above.
    settledAs(result, output, expected, what, false);
  });
  await Promise.all(runs);
  let output = '';
  await executeShell({ command: 'echo done' }, (err, text) => {
    output += text;
  });
  assert.equal(output, 'done\n');
});

// A script that forks without end takes descriptors for its pipes, jobs and
// subshells; the interpreter's share stays below a ceiling, so that the rest
// of the host keeps descriptors: a file read by Node, a directory listing and
// an unrelated search running meanwhile all succeed. It runs in a Node of its
// own with a small open-files limit, where the hostile script alone would
// otherwise reach the limit.
test('hostile scripts leave the host descriptors for its other work', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-hostile-fds-'));
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one hit\ntwo\n');
  const child = `
    const fs = require('node:fs');
    const addon = require(process.env.VORN_ENGINE_ADDON);
    const dir = process.env.HOSTILE_DIR;
    (async () => {
      const failures = new Set();
      const report = [];
      for (const command of ['f() { f | f; }; f', 'f() { f & f; }; f', 'f() { echo "$(f | f)"; }; f']) {
        let settled = false;
        const run = addon.executeShell({ command, timeoutMs: 2500 }, () => {})
          .then((r) => ({ timedOut: r.timedOut, exitCode: r.exitCode }), (e) => ({ error: e.message }))
          .finally(() => { settled = true; });
        let rounds = 0;
        while (!settled) {
          rounds++;
          try { fs.readFileSync(dir + '/a.txt', 'utf8'); } catch (e) { failures.add('read: ' + e.message); }
          try { fs.readdirSync('/proc/self/fd'); } catch (e) { failures.add('readdir: ' + e.message); }
          try {
            const g = await addon.grep({ pattern: 'hit', path: dir });
            if (g.totalMatches !== 1) failures.add('grep: ' + JSON.stringify(g));
          } catch (e) { failures.add('grep: ' + e.message); }
          await new Promise((r) => setTimeout(r, 5));
        }
        report.push({ command, rounds, result: await run });
      }
      process.stdout.write(JSON.stringify({ failures: [...failures], report }));
    })();
  `;
  const out = spawnSync('/bin/sh', ['-c', 'ulimit -n 1024 && exec "$0" "$@"', process.execPath, '-e', child], {
    env: { ...process.env, VORN_ENGINE_ADDON: addonPath, HOSTILE_DIR: dir },
    encoding: 'utf8',
    timeout: 120000,
  });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(out.status, 0, out.stderr);
  const { failures, report } = JSON.parse(out.stdout);
  assert.deepEqual(failures, []);
  for (const { command, rounds, result } of report) {
    assert.ok(rounds > 0, command);
    // Each run settles: by its budget, or by the error its forks end with.
    assert.ok(!('error' in result) || EXHAUSTED.test(result.error),
      `${command}: ${JSON.stringify(result)}`);
  }
});

// A chain of directories under which "**/*/**/*/.../**" names far more paths
// than any capture limit holds (one per choice of 7 of its 60 levels: 386 million).
function deepChain(depth) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-chain-'));
  fs.mkdirSync(path.join(root, ...Array(depth).fill('d')), { recursive: true });
  return root;
}
const endlessGlob = (root) => `cd '${root}' && shopt -s globstar && a=(${'**/*/'.repeat(6)}**)`;

// Captures that grow with a command's output or input stay within the
// session's capture limit (set small here, through the environment, in a
// Node of its own): each run fails with "too much data" by itself, long
// before its time budget, through executeShell and through a Shell.
test('endless captures fail at the capture limit', () => {
  const root = deepChain(60);
  const child = `
    const { Shell, executeShell } = require(process.env.VORN_ENGINE_ADDON);
    (async () => {
      const shell = new Shell();
      const out = [];
      for (const command of ['a=$(yes)', 'x=$(</dev/zero)', '. /dev/zero', 'mapfile a < <(yes)', ${JSON.stringify(endlessGlob(root))},
                             'a=x; while :; do a=$a$a; done']) {
        for (const [kind, run] of [['executeShell', executeShell], ['Shell', (o, cb) => shell.run(o, cb)]]) {
          let text = '';
          const r = await run({ command, timeoutMs: 120000 }, (err, chunk) => { text += chunk; });
          out.push([kind, command, r.exitCode, r.timedOut, /too much data/.test(text)]);
        }
      }
      process.stdout.write(JSON.stringify(out));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', child], {
    env: { ...process.env, VORN_ENGINE_ADDON: addonPath, VORN_SHELL_CAPTURE_LIMIT: '8M' },
    encoding: 'utf8',
    timeout: 600000,
  });
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(r.status, 0, r.stderr);
  for (const [kind, command, exitCode, timedOut, message] of JSON.parse(r.stdout)) {
    assert.deepEqual([exitCode, timedOut, message], [1, false, true], `${kind}: ${command}`);
  }
});

// A run cancelled while it reads, sources, captures or walks the file system
// without end stops all of that work: the host gets back the threads and
// descriptors it had, and its memory stops
// growing once the call has settled (checked loosely, and not under the
// sanitizers, whose allocator keeps what was freed).
test('timed-out captures stop their work when the call settles', async () => {
  const shell = new Shell();
  await shell.run({ command: '/bin/true' });
  await executeShell({ command: '/bin/true' });
  const base = threads();
  const baseFds = fds();
  const rss = () => process.memoryUsage.rss();
  const sanitized = /asan|san\.so/.test(process.env.LD_PRELOAD || '');
  const root = deepChain(60);
  for (const command of ['a=$(yes)', 'x=$(</dev/zero)', '. /dev/zero', endlessGlob(root)]) {
    for (const [kind, run] of [['executeShell', executeShell], ['Shell', (o, cb) => shell.run(o, cb)]]) {
      let text = '';
      const r = await run({ command, timeoutMs: 1000 }, (err, chunk) => { text += chunk; });
      // A fast machine may reach the capture limit first.
      if (!r.timedOut) assert.deepEqual([r.exitCode, /too much data/.test(text)], [1, true], `${kind}: ${command}`);
      const settled = rss();
      await new Promise((done) => setTimeout(done, 1000));
      if (!sanitized) assert.ok(rss() - settled < 300 << 20, `${kind}: ${command}: ${settled} -> ${rss()}`);
      assert.ok(await eventually(() => threads() <= base + 2, 20000), `${kind}: ${command}: threads ${threads()} > ${base}`);
      // A walk of the file system holds no directory open once it has stopped.
      assert.ok(await eventually(() => fds() <= baseFds, 20000), `${kind}: ${command}: descriptors ${fds()} > ${baseFds}`);
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// Operand words nested in one another (${x:-${x:-...}}) around one large word
// hold about one copy of it while they expand, not one per level: the peak
// memory of a Node of its own grows by far less than the depth times the
// word (not checked under the sanitizers, whose allocator keeps what was
// freed). The results are bash's.
test('nested operand words expand without a copy per level', () => {
  const child = `
    const fs = require('node:fs');
    const { executeShell } = require(process.env.VORN_ENGINE_ADDON);
    const peak = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const nest = (open, depth, inner) => open.repeat(depth) + inner + '}'.repeat(depth);
    const WORD = 'y'.repeat(256 << 10), DEPTH = 500;
    const FORMS = [
      ['default', 'echo ' + nest('\${x:-', DEPTH, WORD) + ' | wc -c'],
      ['default, quoted', 'echo "' + nest('\${x:-', DEPTH, WORD) + '" | wc -c'],
      ['assign', ': ' + nest('\${x:=', DEPTH, WORD) + '; echo \${#x}'],
      ['alternate', 'x=1; echo "' + nest('\${x:+', DEPTH, WORD) + '" | wc -c'],
      ['error', '(: ' + nest('\${x:?', DEPTH, WORD) + ') 2>&1 | wc -c'],
    ];
    (async () => {
      const run = async (command) => {
        let text = '';
        const r = await executeShell({ command, timeoutMs: 600000 }, (err, chunk) => { text += chunk; });
        return [r.exitCode, text];
      };
      await run('echo ' + nest('\${x:-', 3, 'y'));
      const out = [];
      for (const [what, command] of FORMS) {
        const before = peak();
        const [exitCode, text] = await run(command);
        out.push([what, exitCode, text, peak() - before]);
      }
      process.stdout.write(JSON.stringify(out));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', child], {
    env: { ...process.env, VORN_ENGINE_ADDON: addonPath },
    encoding: 'utf8',
    timeout: 600000,
    maxBuffer: 1 << 20,
  });
  assert.equal(r.status, 0, r.stderr);
  const sanitized = /asan|san\.so/.test(process.env.LD_PRELOAD || '');
  const word = (256 << 10) + 1;
  const expected = {
    default: `${word}\n`,
    'default, quoted': `${word}\n`,
    assign: `${word - 1}\n`,
    alternate: `${word}\n`,
  };
  for (const [what, exitCode, text, grown] of JSON.parse(r.stdout)) {
    assert.equal(exitCode, 0, what);
    if (what === 'error') assert.ok(Number(text) > word, `${what}: ${text}`);
    else assert.equal(text, expected[what], what);
    // Broken, this would be the depth times the word, 250 MiB or more.
    if (!sanitized) assert.ok(grown < 64 << 20, `${what}: peak grew by ${grown}`);
  }
});
