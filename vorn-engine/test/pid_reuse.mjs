// Run by process.test.mjs in a pid namespace of its own: a pid is freed and
// handed to another program on purpose, and what the engine's handle to the
// first program then reports is printed as JSON. The namespace keeps the
// forced reuse away from every other process on the machine: elsewhere a
// program another suite starts and ends could take the pid within the same
// clock tick and share the reuser's identity.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import addon from './addon.mjs';

const { Process } = addon;
const lastPid = '/proc/sys/kernel/ns_last_pid';
const exited = (c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.once('exit', r)));
// The start time as the system records it, in clock ticks.
const startTime = (p) => fs.readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[19];

const first = spawn('sleep', ['300'], { stdio: 'ignore' });
const old = Process.fromPid(first.pid);
const pid = first.pid;
const born = startTime(pid);
first.kill('SIGKILL');
await exited(first);
let reuser = null;
for (let i = 0; i < 100 && !reuser; i++) {
  fs.writeFileSync(lastPid, String(pid - 1));
  const c = spawn('sleep', ['300'], { stdio: 'ignore' });
  // Started within the same clock tick, the new process would carry the
  // very identity that was recorded: it is not a reuse that can be told.
  if (c.pid === pid && startTime(pid) !== born) {
    reuser = c;
  } else {
    c.kill('SIGKILL');
    await exited(c);
  }
}
const out = { reused: !!reuser };
if (reuser) {
  const now = Process.fromPid(pid);
  out.before = now.status();
  out.old = [old.status(), old.ppid, old.groupId(), old.args(), old.children()];
  out.killTree = old.killTree();
  out.terminated = await old.terminate({ gracefulMs: -1 });
  out.waited = await old.waitForExit({ timeoutMs: 0 });
  out.after = now.status();
  out.killed = now.killTree();
  await exited(reuser);
}
process.stdout.write(JSON.stringify(out));
