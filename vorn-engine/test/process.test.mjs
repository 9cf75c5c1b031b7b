// Process against real process trees: queries, lookups that agree with the
// system's own tools, tree kills, graceful termination, waits, zombies and
// a pid that was reused by another program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';

const { Process, ProcessStatus } = addon;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, ready) {
  for (let i = 0; i < 1000; i++) {
    const v = ready();
    if (v) return v;
    await sleep(10);
  }
  assert.fail(`never became true: ${what}`);
}

// pgrep's view, as sorted pids (pgrep exits 1 when nothing matches).
function pgrep(...args) {
  try {
    // Without a preloaded runtime (the sanitized suites preload one into Node), which pgrep can deadlock in.
    const env = { ...process.env, LD_PRELOAD: '' };
    return execFileSync('pgrep', args, { encoding: 'utf8', env }).split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
  } catch (e) {
    if (e.status === 1) return [];
    throw e;
  }
}
const sorted = (list) => list.map((p) => p.pid).sort((a, b) => a - b);

// bash -> two bash -> one `exe` each: three levels, in a group of its own.
async function startTree(exe = 'sleep', detached = true) {
  const script = `bash -c '${exe} 300 & wait' & bash -c '${exe} 301 & wait' & wait`;
  const child = spawn('bash', ['-c', script], { detached, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  const root = Process.fromPid(child.pid);
  assert.ok(root);
  await until('tree formed', () => {
    const kids = root.children();
    // A grandchild counts once it has exec'd: before that it is a copy of bash.
    return kids.length === 2 && kids.every((k) => {
      const g = k.children();
      return g.length === 1 && g[0].args()[0] === exe;
    });
  });
  return { child, root, script, exited };
}

test('queries of a live tree agree with the system', async () => {
  const { child, root, script, exited } = await startTree();
  child.once('exit', (code, signal) => assert.equal(signal, 'SIGKILL'));
  assert.equal(root.pid, child.pid);
  assert.equal(root.ppid, process.pid);
  assert.equal(root.groupId(), child.pid);
  assert.equal(root.status(), ProcessStatus.Running);
  assert.deepEqual(root.args(), ['bash', '-c', script]);
  const kids = root.children();
  assert.deepEqual(sorted(kids), pgrep('-P', String(root.pid)));
  for (const k of kids) {
    assert.ok(k instanceof Process);
    assert.equal(k.ppid, root.pid);
    assert.equal(k.groupId(), root.pid);
    assert.deepEqual(k.children()[0].args().slice(0, 1), ['sleep']);
  }
  // Signal 0 counts every process of the tree without harming it.
  assert.equal(root.killTree(0), 5);
  // Without a signal: SIGKILL, to the group first.
  root.killTree();
  assert.equal(await root.waitForExit({ timeoutMs: 5000 }), true);
  await exited;
  await until('tree gone', () => kids.every((k) => k.status() === 'exited'));
  assert.equal(root.status(), 'exited');
  assert.equal(root.ppid, null);
  assert.equal(root.groupId(), null);
  assert.deepEqual([root.args(), root.children(), root.killTree()], [[], [], 0]);
  assert.equal(root.pid, child.pid);
});

test('fromPath finds exactly what pgrep finds by full command line', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proc-path-'));
  const exe = path.join(dir, 'nap');
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  fs.symlinkSync(exe, path.join(dir, 'link'));
  const { root, exited } = await startTree(exe);
  try {
    const found = sorted(Process.fromPath(exe));
    assert.equal(found.length, 2);
    assert.deepEqual(found, pgrep('-f', `^${exe} `));
    for (const other of [path.join(dir, 'link'), `${exe}/`, 'nap', '']) assert.deepEqual(Process.fromPath(other), [], other);
  } finally {
    root.killTree();
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('fromPid: nothing for 0, negatives, gone pids and thread ids', () => {
  for (const pid of [0, -1, -process.pid]) assert.equal(Process.fromPid(pid), null);
  const threads = fs.readdirSync('/proc/self/task').map(Number).filter((t) => t !== process.pid);
  assert.ok(threads.length > 0);
  for (const tid of threads) assert.equal(Process.fromPid(tid), null, `thread ${tid}`);
  assert.equal(Process.fromPid(process.pid).pid, process.pid);
});

test('terminate: SIGTERM, a grace period, then SIGKILL for what ignores it', async () => {
  // The root ignores SIGTERM and keeps starting children.
  const child = spawn('bash', ['-c', 'trap "" TERM; while :; do sleep 5; done'], { detached: true, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r(signal)));
  const root = Process.fromPid(child.pid);
  await until('loop running', () => root.children().length === 1);
  const sleeper = root.children()[0];
  assert.equal(await root.terminate({ gracefulMs: 100, group: true }), true);
  assert.equal(await exited, 'SIGKILL');
  // The group's SIGKILL reached the sleeper too; on a busy machine it may
  // take a moment longer than its parent to go.
  assert.equal(await sleeper.waitForExit({ timeoutMs: 5000 }), true);
  // Already gone: true at once, even with a fired signal.
  assert.equal(await root.terminate({ signal: AbortSignal.abort() }), true);
});

test('terminate: an abort during the grace wait rejects and sends no SIGKILL', async () => {
  const child = spawn('bash', ['-c', 'trap "" TERM; while :; do sleep 5; done'], { stdio: 'ignore' });
  const root = Process.fromPid(child.pid);
  await until('loop running', () => root.children().length === 1);
  const controller = new AbortController();
  const pending = root.terminate({ gracefulMs: 60000, signal: controller.signal });
  setTimeout(() => controller.abort(), 100);
  await assert.rejects(pending, { code: 'GenericFailure', message: 'Aborted: Signal' });
  assert.equal(root.status(), 'running');
  // In the host's own group: no group signal, the tree still ends.
  assert.equal(await root.terminate({ gracefulMs: -1, group: true }), true);
  assert.equal(Process.fromPid(process.pid).status(), 'running');
});

test('waitForExit: limits, aborts, and a parent that leaves its children running', async () => {
  const child = spawn('bash', ['-c', 'sleep 300 & echo $!; read'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const orphanPid = Number(await new Promise((r) => child.stdout.once('data', (d) => r(String(d).trim()))));
  const root = Process.fromPid(child.pid);
  assert.equal(await root.waitForExit({ timeoutMs: 0 }), false);
  assert.equal(await root.waitForExit({ timeoutMs: 60 }), false);
  await assert.rejects(root.waitForExit({ signal: AbortSignal.abort() }), { message: 'Aborted: Signal' });
  const controller = new AbortController();
  const aborted = root.waitForExit({ signal: controller.signal });
  setTimeout(() => controller.abort(), 60);
  await assert.rejects(aborted, { message: 'Aborted: Signal' });
  const waiting = root.waitForExit();
  child.stdin.end('\n');
  assert.equal(await waiting, true);
  const orphan = Process.fromPid(orphanPid);
  assert.equal(orphan.status(), 'running');
  assert.equal(orphan.killTree(), 1);
  assert.equal(await orphan.waitForExit({ timeoutMs: 5000 }), true);
});

test('a zombie counts as exited', async () => {
  // After the exec, `sleep` is the parent and never reaps its child. bash
  // would reap it, so the child ends only once the test closes its input,
  // after the exec.
  const script = 'sh -c "read x" <&0 & echo $!; exec sleep 300 </dev/null';
  const child = spawn('bash', ['-c', script], { stdio: ['pipe', 'pipe', 'ignore'] });
  const zpid = Number(await new Promise((r) => child.stdout.once('data', (d) => r(String(d).trim()))));
  await until('parent exec', () => fs.readFileSync(`/proc/${child.pid}/comm`, 'utf8') === 'sleep\n');
  child.stdin.end();
  const state = () => fs.readFileSync(`/proc/${zpid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
  await until('zombie', () => state() === 'Z');
  const zombie = Process.fromPid(zpid);
  assert.ok(zombie);
  assert.deepEqual([zombie.status(), zombie.ppid, zombie.groupId(), zombie.killTree()], ['exited', null, null, 0]);
  assert.equal(await zombie.waitForExit(), true);
  assert.equal(await zombie.terminate(), true);
  assert.ok(!Process.fromPid(child.pid).children().some((c) => c.pid === zpid));
  child.kill('SIGKILL');
});

test('a pid reused by another program reads as exited and is never signalled', (t) => {
  // In a pid namespace of its own (see pid_reuse.mjs); choosing pids there
  // takes root.
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'pid_reuse.mjs');
  let out;
  try {
    out = execFileSync('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, script], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 120000,
    });
  } catch (e) {
    if (/unshare/.test(String(e.stderr))) {
      t.skip(`no pid namespace of our own: ${String(e.stderr).trim()}`);
      return;
    }
    throw e;
  }
  const seen = JSON.parse(out);
  if (!seen.reused) {
    t.skip('the pid was taken by another process each time');
    return;
  }
  assert.equal(seen.before, 'running');
  assert.deepEqual(seen.old, ['exited', null, null, [], []]);
  assert.equal(seen.killTree, 0);
  assert.equal(seen.terminated, true);
  assert.equal(seen.waited, true);
  assert.equal(seen.after, 'running');
  assert.equal(seen.killed, 1);
});
