// PtySession on real pseudo-terminals: size and resize, typed input, a
// full-screen program, time-outs and aborts, streamed output, a background
// process that keeps the terminal open, and many start/kill cycles that
// leave no thread, descriptor or zombie behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import addon from './addon.mjs';

const { PtySession, Process } = addon;

// Starts `options`; `output()` is everything streamed so far, `seen(re)`
// resolves once the output matches.
function run(options) {
  const session = new PtySession();
  let text = '';
  const watchers = [];
  const result = session.start({ env: { TERM: 'xterm' }, ...options }, (err, chunk) => {
    assert.equal(err, null);
    text += chunk;
    for (const w of watchers.splice(0)) {
      if (w.re.test(text)) w.resolve();
      else watchers.push(w);
    }
  });
  const seen = (re) => new Promise((resolve) => {
    if (re.test(text)) resolve();
    else watchers.push({ re, resolve });
  });
  return { session, result, seen, output: () => text.replace(/\r/g, '') };
}

test('the terminal size is clamped, defaulted and changed by resize', async () => {
  const cases = [
    [{}, '40 120'],
    [{ cols: 10, rows: 1000 }, '200 20'],
    [{ cols: 401, rows: 4 }, '5 400'],
    [{ cols: 81, rows: 25 }, '25 81'],
  ];
  for (const [size, want] of cases) {
    const r = run({ command: 'stty size', ...size });
    assert.deepEqual(await r.result, { cancelled: false, timedOut: false, exitCode: 0 });
    assert.equal(r.output().trim(), want, JSON.stringify(size));
  }
  const r = run({ command: 'read x; stty size' });
  r.session.resize(10, 1000);
  r.session.write('\n');
  assert.equal((await r.result).exitCode, 0);
  assert.match(r.output(), /^200 20$/m);
});

test('write answers a prompt; exit codes come back', async () => {
  const r = run({ command: 'printf "name? "; read n; echo "hello $n"; exit 7' });
  await r.seen(/name\? /);
  r.session.write('bob\r');
  assert.deepEqual(await r.result, { cancelled: false, timedOut: false, exitCode: 7 });
  assert.match(r.output(), /hello bob\n/);
});

test('cwd, env and the shell', async () => {
  const r = run({ command: 'pwd; echo "$GREETING"; [ -t 0 ] && echo tty', cwd: '/tmp', env: { GREETING: 'hi there', TERM: 'dumb' } });
  await r.result;
  assert.deepEqual(r.output().trim().split('\n'), ['/tmp', 'hi there', 'tty']);
  const b = run({ command: 'echo "$0"', shell: '/bin/dash' });
  await b.result;
  assert.equal(b.output(), '/bin/dash\n');
});

test('a full-screen program runs and is killed with its tree', async () => {
  const r = run({ command: 'less +G /etc/services', cols: 80, rows: 24 });
  await r.seen(/\(END\)|END/);
  const shell = Process.fromPid(process.pid).children().find((c) => c.args().join(' ').includes('less +G'));
  assert.ok(shell);
  r.session.kill();
  const result = await r.result;
  assert.deepEqual([result.cancelled, result.timedOut], [true, false]);
  assert.equal(shell.status(), 'exited');
  // A second kill after the run is over has no run to reach.
  assert.throws(() => r.session.kill(), { code: 'GenericFailure', message: 'PTY session is not running' });
});

test('time-out and abort end the run; set-up aborts reject', async () => {
  // Generous: a limit that runs out during set-up rejects instead.
  const t = run({ command: 'sleep 30', timeoutMs: 1500 });
  const timed = await t.result;
  assert.deepEqual([timed.cancelled, timed.timedOut], [false, true]);
  // Killed by a signal: 1, unless it was not reaped within the grace.
  assert.ok([1, undefined].includes(timed.exitCode), String(timed.exitCode));
  const controller = new AbortController();
  const a = run({ command: 'echo started; sleep 30', signal: controller.signal });
  await a.seen(/started/);
  controller.abort();
  const aborted = await a.result;
  assert.deepEqual([aborted.cancelled, aborted.timedOut], [true, false]);
  await assert.rejects(run({ command: 'true', timeoutMs: 0 }).result, {
    code: 'GenericFailure',
    message: 'PTY setup cancelled before openpty: GenericFailure, Aborted: Timeout',
  });
  await assert.rejects(run({ command: 'true', signal: AbortSignal.abort() }).result, {
    message: 'PTY setup cancelled before openpty: GenericFailure, Aborted: Signal',
  });
});

test('output streams in order, whole characters across reads, U+FFFD for bad bytes', async () => {
  const r = run({ command: 'i=1; while [ $i -le 3000 ]; do echo line$i; i=$((i+1)); done; printf "\\303"; sleep 0.2; printf "\\251\\377!\\n"' });
  assert.equal((await r.result).exitCode, 0);
  const lines = r.output().trim().split('\n');
  assert.equal(lines.length, 3001);
  lines.slice(0, 3000).forEach((l, i) => assert.equal(l, `line${i + 1}`));
  assert.equal(lines[3000], 'é\uFFFD!');
});

test('misuse and failures: one run at a time, no run, bad cwd, missing shell', async () => {
  const s = new PtySession();
  for (const call of [() => s.write('x'), () => s.resize(80, 24), () => s.kill()]) {
    assert.throws(call, { code: 'GenericFailure', message: 'PTY session is not running' });
  }
  const first = s.start({ command: 'sleep 30' });
  assert.throws(() => s.start({ command: 'true' }), { code: 'GenericFailure', message: 'PTY session already running' });
  s.kill();
  assert.equal((await first).cancelled, true);
  // The same object runs again afterwards.
  assert.equal((await s.start({ command: 'exit 4' })).exitCode, 4);
  await assert.rejects(s.start({ command: 'true', cwd: '/no/such/dir' }), {
    code: 'GenericFailure',
    message: 'Failed to spawn PTY command: working directory /no/such/dir: No such file or directory',
  });
  // Without a cwd the run starts in the home directory, which is named when it is missing.
  await assert.rejects(s.start({ command: 'true', env: { HOME: '/no/such/home' } }), {
    code: 'GenericFailure',
    message: 'Failed to spawn PTY command: home directory /no/such/home: No such file or directory',
  });
  await assert.rejects(s.start({ command: 'true', shell: 'no-such-shell-here' }), { message: /^Failed to spawn PTY command: / });
  assert.throws(() => s.start({}), { code: 'InvalidArg', message: 'Missing field `command`' });
});

test('a background process that keeps the terminal open does not hold the run', async () => {
  // Ignored before the fork, so the hang-up at the shell's exit cannot win.
  const r = run({ command: 'trap "" HUP; sleep 300 & echo "bg $!"; exit 3' });
  assert.deepEqual(await r.result, { cancelled: false, timedOut: false, exitCode: 3 });
  const bg = Process.fromPid(Number(/bg (\d+)/.exec(r.output())[1]));
  assert.equal(bg.status(), 'running');
  assert.equal(bg.killTree(), 1);
});

const threads = () => fs.readdirSync('/proc/self/task').length;
const descriptors = () => fs.readdirSync('/proc/self/fd').length;
const zombies = () =>
  fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
      return stat[0] === 'Z' && Number(stat[1]) === process.pid;
    } catch {
      return false;
    }
  }).length;

test('200 start/kill cycles leave no thread, descriptor or zombie', async () => {
  const cycle = async () => {
    const s = new PtySession();
    const p = s.start({ command: 'sleep 30' });
    s.kill();
    const r = await p;
    assert.equal(r.cancelled, true);
  };
  await cycle();
  const before = { threads: threads(), descriptors: descriptors() };
  for (let i = 0; i < 200; i++) await cycle();
  const after = { threads: threads(), descriptors: descriptors() };
  // Pools may keep a thread or two of their own; a leak per run would show 200.
  assert.ok(after.threads <= before.threads + 2, `threads ${before.threads} -> ${after.threads}`);
  assert.ok(after.descriptors <= before.descriptors + 2, `descriptors ${before.descriptors} -> ${after.descriptors}`);
  assert.equal(zombies(), 0);
});
