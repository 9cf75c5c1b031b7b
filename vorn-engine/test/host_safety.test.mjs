// The engine never harms its host. Each test runs a Node process of its
// own as the "host": process control inside a PID namespace of its own (so a
// fault could not reach this machine's processes), hostile commands in a host
// that has a terminal, and the four ways a host ends while runs are in
// progress.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon, { addonPath } from './addon.mjs';

const { PtySession } = addon;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs `shellScript` (sh) as pid 1 of a new PID namespace, with its own /proc;
// null when this machine does not allow one.
function inPidNamespace(shellScript, env) {
  const args = ['--pid', '--fork', '--mount-proc'];
  if (process.getuid() !== 0) args.unshift('--user', '--map-root-user');
  const probe = spawnSync('unshare', [...args, '/bin/true'], { timeout: 60000 });
  if (probe.status !== 0) return null;
  return spawnSync('unshare', [...args, '/bin/sh', '-c', shellScript], {
    env: { ...process.env, NODE: process.execPath, VORN_ENGINE_ADDON: addonPath, ...env },
    encoding: 'utf8',
    timeout: 120000,
  });
}

test('Process never signals pid 1, the host, its ancestors or its group and session leaders, nor a tree that holds the host', (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'host.cjs');
  fs.writeFileSync(script, `
    const { Process } = require(process.env.VORN_ENGINE_ADDON);
    const { spawn } = require('node:child_process');
    (async () => {
      const out = { pid: process.pid, ppid: process.ppid, refused: {} };
      for (const [name, pid] of [['init', 1], ['host', process.pid], ['parent', process.ppid]]) {
        try {
          out.refused[name] = 'resolved ' + await Process.fromPid(pid).terminate({ gracefulMs: 0, timeoutMs: 200 });
        } catch (e) {
          out.refused[name] = e.message;
        }
      }
      // A tree that holds the host is refused whole: a walk from any of
      // them would reach every other process, the bystander here.
      const c = spawn('/bin/sleep', ['1000'], { stdio: 'ignore' });
      await new Promise((r) => c.once('spawn', r));
      out.trees = {};
      for (const [name, pid] of [['init', 1], ['parent', process.ppid], ['host', process.pid]]) {
        out.trees[name] = Process.fromPid(pid).killTree(15);
      }
      out.bystander = Process.fromPid(c.pid).status();
      // The bystander's own tree is no one's but its own.
      const ended = new Promise((r) => c.once('exit', (code, signal) => r(signal)));
      out.own = [Process.fromPid(c.pid).killTree(15), await ended];
      out.alive = [1, process.ppid].map((pid) => Process.fromPid(pid).status());
      process.stdout.write(JSON.stringify(out));
    })();
  `);
  // pid 1 runs the parent shell, which runs the host: three levels, none of
  // which execs the next.
  const out = inPidNamespace(`/bin/sh -c '"$NODE" "$SCRIPT"; true'; true`, { SCRIPT: script });
  if (!out) return t.skip('no PID namespace here');
  assert.equal(out.status, 0, out.stderr);
  const r = JSON.parse(out.stdout);
  assert.notEqual(r.ppid, 1);
  assert.match(r.refused.init, /^Refusing to terminate process 1: it is the system's first process/);
  assert.match(r.refused.host, new RegExp(`^Refusing to terminate process ${r.pid}: it is the host process itself`));
  assert.match(r.refused.parent, new RegExp(`^Refusing to terminate process ${r.ppid}: `));
  assert.deepEqual(r.trees, { init: 0, parent: 0, host: 0 });
  assert.equal(r.bystander, 'running');
  assert.deepEqual(r.own, [1, 'SIGTERM']);
  assert.deepEqual(r.alive, ['running', 'running']);
});

test('the kill builtin refuses what process control refuses', (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'host.cjs');
  fs.writeFileSync(script, `
    const { executeShell } = require(process.env.VORN_ENGINE_ADDON);
    const fs = require('node:fs');
    const group = fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2];
    (async () => {
      const out = { ppid: process.ppid, group, runs: {} };
      for (const command of ['kill -9 $PPID', 'kill -9 1', 'kill -TERM -- -1', 'kill -s TERM -- -' + group,
                             'kill -9 ' + process.ppid + ' 1; echo " $?"']) {
        let text = '';
        const r = await executeShell({ command }, (err, chunk) => { text += chunk; });
        out.runs[command] = [r.exitCode, text];
      }
      // A process of the run's own is still signalled.
      let text = '';
      await executeShell({ command: '/bin/sleep 30 & kill -9 $!; wait $!; echo $?' }, (err, chunk) => { text += chunk; });
      out.ownText = text;
      process.stdout.write(JSON.stringify(out));
    })();
  `);
  // The host leads a group and session of its own, as it would under a
  // terminal: naming that group must be refused too.
  const out = inPidNamespace(`/bin/sh -c 'setsid -w "$NODE" "$SCRIPT"; echo " parent lived"'; true`, { SCRIPT: script });
  if (!out) return t.skip('no PID namespace here');
  assert.equal(out.status, 0, out.stderr);
  assert.match(out.stdout, / parent lived\n$/);
  const r = JSON.parse(out.stdout.replace(/ parent lived\n$/, ''));
  assert.notEqual(r.group, '0');
  const refused = (target) => new RegExp(`kill: \\(${target}\\) - Operation not permitted\n`);
  assert.deepEqual(r.runs['kill -9 $PPID'][0], 1);
  assert.match(r.runs['kill -9 $PPID'][1], refused(r.ppid));
  assert.match(r.runs['kill -9 1'][1], refused(1));
  assert.equal(r.runs['kill -9 1'][0], 1);
  assert.match(r.runs['kill -TERM -- -1'][1], refused(-1));
  assert.match(r.runs[`kill -s TERM -- -${r.group}`][1], refused(`-${r.group}`));
  // Every target is tried; the status tells that one failed.
  const both = r.runs[`kill -9 ${r.ppid} 1; echo " $?"`][1];
  assert.match(both, refused(r.ppid));
  assert.match(both, refused(1));
  assert.match(both, / 1\n$/);
  // The shell reports the job a signal ended, as bash does, before the status.
  assert.match(r.ownText, /^ *\d+ Killed +\/bin\/sleep 30\n137\n$/);
});

// The host's state as the host itself sees it.
const STATE_PROBE = `
  const fs = require('node:fs');
  const { execFileSync } = require('node:child_process');
  const status = () => fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => new RegExp(name + ':\\\\s+(\\\\S+)').exec(status())[1];
  const stat = () => fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ');
  const children = () => fs.readdirSync('/proc/self/task')
    .flatMap((t) => fs.readFileSync('/proc/self/task/' + t + '/children', 'utf8').trim().split(' ').filter(Boolean))
    .sort();
  // The listing's own descriptor is gone by the time it is looked at.
  const fds = () => fs.readdirSync('/proc/self/fd').map((fd) => {
    try { return fd + ' ' + fs.readlinkSync('/proc/self/fd/' + fd); } catch { return null; }
  }).filter((l) => l && !/anon_inode|pipe:/.test(l)).sort();
  const state = () => {
    const s = {
      pid: process.pid, group: stat()[2], session: stat()[3], cwd: process.cwd(), umask: process.umask(),
      limits: fs.readFileSync('/proc/self/limits', 'utf8'), env: JSON.stringify(process.env),
      ignored: field('SigIgn'), caught: field('SigCgt'), blocked: field('SigBlk'), fds: fds(), children: children(),
    };
    // Taken last: the probe is a child of its own for a moment.
    s.terminal = execFileSync('stty', ['-g'], { stdio: ['inherit', 'pipe', 'pipe'], encoding: 'utf8' }).trim();
    return s;
  };
`;

test('hostile commands leave the host as they found it', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'fifo.d'));
  const fifo = path.join(dir, 'fifo.d', 'fifo');
  spawnSync('mkfifo', [fifo]);
  fs.writeFileSync(path.join(dir, 'sleeps.sh'), 'sleep 30\n');
  fs.writeFileSync(path.join(dir, 'loops.sh'), 'while :; do :; done\n');
  fs.writeFileSync(path.join(dir, 'in.txt'), 'first line\n');
  const script = path.join(dir, 'host.cjs');
  fs.writeFileSync(script, `${STATE_PROBE}
    const { Shell, executeShell } = require(process.env.VORN_ENGINE_ADDON);
    const dir = ${JSON.stringify(dir)};
    const commands = [
      'stty raw -echo < /dev/tty; echo "status $?"',
      'echo x > /dev/tty; echo "status $?"',
      'exec 2>&1; ls /nonexistent-path',
      'exec >' + dir + '/log; echo to-log',
      'exec 3<' + dir + '/in.txt; read -r l <&3; echo "$l"',
      'exec /bin/true; echo never',
      'for i in $(seq 100); do /bin/true & done',
      'kill 0', 'kill $$', 'kill -TERM $$', 'umask 077', 'ulimit -n 64', 'cd /', 'export X_HOST_PROBE=1',
      "trap '' INT TERM HUP", 'exec 0</dev/tty 1>/dev/tty',
    ];
    const snapshots = [${JSON.stringify(fifo)}, '/dev/zero', dir + '/sleeps.sh', dir + '/loops.sh'];
    (async () => {
      // A Shell's interpreter holds descriptors of its own while it lives.
      const shell = new Shell();
      await shell.run({ command: 'true' });
      const before = state();
      const outputs = [];
      for (const command of commands) {
        let text = '';
        const r = await shell.run({ command, timeoutMs: 60000 }, (e, c) => { text += c; });
        let other = '';
        await executeShell({ command, timeoutMs: 60000 }, (e, c) => { other += c; });
        outputs.push([command, r.exitCode, text, other]);
      }
      const settled = [];
      for (const snapshotPath of snapshots) {
        for (const run of [
          () => new Shell({ snapshotPath }).run({ command: 'echo ran', timeoutMs: 300 }),
          () => executeShell({ command: 'echo ran', snapshotPath, timeoutMs: 300 }),
          () => executeShell({ command: 'echo ran', minimizer: { settingsPath: snapshotPath }, timeoutMs: 60000 }),
        ]) {
          settled.push(await run().then((r) => JSON.stringify(r), (e) => e.message));
        }
      }
      // A run that timed out lets go of its interpreter moments later.
      let after = state();
      for (let i = 0; i < 100 && JSON.stringify(after) !== JSON.stringify(before); i++) {
        await new Promise((r) => setTimeout(r, 100));
        after = state();
      }
      console.log('RESULT ' + JSON.stringify({ before, after, outputs, settled }));
      process.exit(0);
    })();
  `);
  // The host runs on a terminal of its own, as its controlling terminal.
  const pty = new PtySession();
  let text = '';
  const result = await pty.start(
    { command: `exec "${process.execPath}" "${script}"`, env: { VORN_ENGINE_ADDON: addonPath }, timeoutMs: 300000 },
    (e, c) => { text += c; });
  assert.equal(result.exitCode, 0, text);
  const line = text.replace(/\r/g, '').split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, text);
  const { before, after, outputs, settled } = JSON.parse(line.slice(7));
  assert.deepEqual(after, before);
  const output = Object.fromEntries(outputs.map(([c, code, a, b]) => [c, [code, a, b]]));
  // The host's terminal is out of reach, as it is for the programs.
  assert.match(output['stty raw -echo < /dev/tty; echo "status $?"'][1], /No such device or address.*\nstatus 1\n$/);
  assert.match(output['echo x > /dev/tty; echo "status $?"'][2], /No such device or address.*\nstatus 1\n$/);
  assert.match(output['exec 2>&1; ls /nonexistent-path'][1], /nonexistent-path/);
  assert.equal(output['exec 3<' + dir + '/in.txt; read -r l <&3; echo "$l"'][1], 'first line\n');
  assert.deepEqual(output['exec /bin/true; echo never'], [0, '', '']);
  assert.equal(fs.readFileSync(path.join(dir, 'log'), 'utf8'), 'to-log\n');
  // Snapshots that are no regular file fail at once; those that never end
  // end with the run's budget; settings that are no regular file are left out,
  // and the result says so.
  const timedOut = JSON.stringify({ cancelled: false, timedOut: true });
  assert.match(settled[0], /^Failed to source snapshot: .*fifo: not a regular file$/);
  assert.match(settled[1], /^Failed to source snapshot: .*fifo: not a regular file$/);
  assert.match(settled[3], /^Failed to source snapshot: \/dev\/zero: not a regular file$/);
  assert.match(settled[4], /^Failed to source snapshot: \/dev\/zero: not a regular file$/);
  assert.deepEqual([settled[6], settled[7], settled[9], settled[10]], [timedOut, timedOut, timedOut, timedOut]);
  for (const [k, warning] of [[2, /^settings file .*fifo: not a regular file; ignoring file$/],
    [5, /^settings file \/dev\/zero: not a regular file; ignoring file$/], [8, /^user filters: /], [11, /^user filters: /]]) {
    const r = JSON.parse(settled[k]);
    assert.deepEqual([r.cancelled, r.timedOut, r.exitCode, r.minimizerWarnings?.length], [false, false, 0, 1], settled[k]);
    assert.match(r.minimizerWarnings[0], warning);
  }
});

test('runs in progress end with the host, however it ends', (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'host.cjs');
  // Each run prints the pid of its command (which stays in the foreground)
  // and of a program that command started in turn; a Shell also leaves a
  // background program from an earlier run. The command's own program gets
  // the parent-death signal; the one it started is ended by the host's
  // watcher, which outlives the host however it ends.
  fs.writeFileSync(script, `
    const { Shell, PtySession, executeShell } = require(process.env.VORN_ENGINE_ADDON);
    const fs = require('node:fs');
    const way = process.argv[2];
    const pids = [];
    const note = (text) => {
      for (const pid of text.split(/\\s+/).filter(Boolean)) pids.push(pid);
      if (pids.length < 4) return;
      fs.writeFileSync(process.env.PIDS, pids.join(' ') + '\\n');
      // A program is registered with the watcher by the thread that started
      // it, just after the start: on a loaded machine that thread may run
      // after the program has already printed. It gets a moment.
      setTimeout(() => {
        if (way === 'exit') process.exit(0);
        if (way === 'throw') throw new Error('host fails');
        if (way.startsWith('SIG')) process.kill(process.pid, way);
      }, 250);
    };
    (async () => {
      const shell = new Shell();
      let bg = '';
      await shell.run({ command: '/bin/sleep 1000 >/dev/null & echo $!' }, (e, c) => { bg += c; });
      fs.writeFileSync(process.env.KEPT, bg.trim());
      const command = "/bin/sh -c 'echo $$; /bin/sleep 1000 & echo $!; wait'";
      shell.run({ command }, (e, c) => note(c));
      executeShell({ command }, (e, c) => note(c));
    })();
  `);
  for (const way of ['exit', 'throw', 'SIGTERM', 'SIGINT', 'SIGKILL']) {
    // pid 1 of the namespace runs the host and then looks for what is left.
    const out = inPidNamespace(`
      "$NODE" "$SCRIPT" "$WAY" 2>/dev/null
      running() { [ -e /proc/$1 ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" != Z ]; }
      for pid in $(cat "$PIDS"); do
        i=0
        while running $pid && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done
        running $pid && echo "left $pid"
      done
      running "$(cat "$KEPT")" && echo kept
      true
    `, { SCRIPT: script, WAY: way, PIDS: path.join(dir, `pids-${way}`), KEPT: path.join(dir, `kept-${way}`) });
    if (!out) return t.skip('no PID namespace here');
    assert.equal(out.status, 0, out.stderr);
    assert.equal(fs.readFileSync(path.join(dir, `pids-${way}`), 'utf8').trim().split(' ').length, 4, way);
    // A background program of an earlier run outlives the host however it
    // ends, as a shell's background programs outlive the shell.
    assert.equal(out.stdout, 'kept\n', way);
  }
});

test('a program that leaves its session is still ended with its run where a cgroup can be made', (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'host.cjs');
  // The host notes the detached program's cgroup once it runs, then ends
  // the run one way or another; pid 1 of the namespace then looks for it.
  fs.writeFileSync(script, `
    const { Shell, PtySession, executeShell } = require(process.env.VORN_ENGINE_ADDON);
    const fs = require('node:fs');
    const way = process.argv[2];
    const find = (arg) => fs.readdirSync('/proc').filter((p) => /^\\d+$/.test(p)).filter((p) => {
      try { return fs.readFileSync('/proc/' + p + '/cmdline', 'utf8') === '/bin/sleep\\0' + arg + '\\0'; } catch { return false; }
    });
    const cgroupOf = (pid) => fs.readFileSync('/proc/' + pid + '/cgroup', 'utf8').split('\\n').find((l) => l.startsWith('0::'));
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const note = {};
    const started = (async () => {
      const running = () => find(4006).length && (way === 'settled' || find(4007).length);
      for (let i = 0; i < 1500 && !running(); i++) await pause(20);
      note.cgroup = find(4006).length ? cgroupOf(find(4006)[0]) : null;
      note.host = cgroupOf(process.pid);
    })();
    const done = (result) => {
      note.result = result;
      fs.writeFileSync(process.env.OUT, JSON.stringify(note));
    };
    const command = 'setsid /bin/sleep 4006 & /bin/sleep 4007';
    (async () => {
      if (way === 'timeout') return done(await executeShell({ command, timeoutMs: 3000 }));
      if (way === 'shell-timeout') return done(await new Shell().run({ command, timeoutMs: 3000 }));
      if (way === 'abort') {
        const c = new AbortController();
        started.then(() => c.abort());
        return done(await executeShell({ command, signal: c.signal }));
      }
      // On a terminal, only how the run ended is compared.
      const ended = ({ cancelled, timedOut }) => ({ cancelled, timedOut });
      if (way === 'pty-timeout') return done(ended(await new PtySession().start({ command, timeoutMs: 3000 })));
      if (way === 'pty-abort') {
        const c = new AbortController();
        started.then(() => c.abort());
        return done(ended(await new PtySession().start({ command, signal: c.signal })));
      }
      if (way === 'shell-abort') {
        const shell = new Shell();
        started.then(() => shell.abort());
        return done(await shell.run({ command }));
      }
      if (way === 'settled') {
        // A run that ends normally leaves its detached program running,
        // back in the host's own cgroup.
        const shell = new Shell();
        const result = await shell.run({ command: 'setsid /bin/sleep 4006 >/dev/null &' });
        await started;
        note.after = find(4006).length ? cgroupOf(find(4006)[0]) : null;
        return done(result);
      }
      // The host is killed outright while the run goes on.
      executeShell({ command });
      await started;
      done(null);
      process.kill(process.pid, 'SIGKILL');
    })();
  `);
  const found = [];
  for (const way of ['timeout', 'shell-timeout', 'pty-timeout', 'abort', 'shell-abort', 'pty-abort', 'SIGKILL', 'settled']) {
    const out = inPidNamespace(`
      "$NODE" "$SCRIPT" "$WAY" 2>"$ERR"
      # The watcher outlives the host for a moment; the namespace ends with pid 1.
      i=0
      while grep -qx vorn-watch /proc/[0-9]*/comm 2>/dev/null && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done
      left() { for p in /proc/[0-9]*; do [ "$(tr '\\0' ' ' < $p/cmdline 2>/dev/null)" = "/bin/sleep 4006 " ] && return 0; done; return 1; }
      i=0
      while [ "$WAY" != settled ] && left && [ $i -lt 250 ]; do sleep 0.02; i=$((i + 1)); done
      left && echo left
      true
    `, { SCRIPT: script, WAY: way, OUT: path.join(dir, `out-${way}`), ERR: path.join(dir, `err-${way}`) });
    if (!out) return t.skip('no PID namespace here');
    assert.equal(out.status, 0, out.stderr);
    // A host that ended without its note shows why in its own error output.
    const noteFile = path.join(dir, `out-${way}`);
    assert.ok(fs.existsSync(noteFile), `${way}: the host ended without its note:\n${fs.readFileSync(path.join(dir, `err-${way}`), 'utf8')}`);
    const note = JSON.parse(fs.readFileSync(noteFile, 'utf8'));
    found.push([way, note]);
    if (way === 'settled') {
      assert.equal(out.stdout, 'left\n', way);
      assert.deepEqual(note.result, { cancelled: false, timedOut: false, exitCode: 0 });
      assert.equal(note.after, note.host, way);
      continue;
    }
    if (way !== 'SIGKILL') {
      assert.deepEqual(note.result, { cancelled: way.endsWith('abort'), timedOut: way.endsWith('timeout') }, way);
    }
    // Without a cgroup of its own (no writable cgroup2 here) the program
    // escapes, as it escapes a shell; with one it ends with the run.
    if (note.cgroup && note.cgroup !== note.host) assert.equal(out.stdout, '', way);
  }
  // Where a cgroup could be made, every run whose program started had one,
  // and none is left. (On a slow machine a time-out may end a run before its
  // programs start; such a run shows nothing either way.)
  const contained = found.filter(([, n]) => n.cgroup && n.cgroup !== n.host);
  if (!contained.length) return t.skip('no cgroup could be made here');
  // (A run that settles may hand its program back before the host looks.)
  const ended = ([way]) => way !== 'settled';
  assert.deepEqual(found.filter(([, n]) => n.cgroup).filter(ended).map(([way]) => way),
    contained.filter(ended).map(([way]) => way));
  assert.ok(contained.some(([way]) => way.endsWith('abort')), 'the aborted runs started their programs');
  const mount = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' '))
    .find((f) => f[f.indexOf('-') + 1] === 'cgroup2');
  for (const [way, n] of contained) {
    assert.match(n.cgroup, /\/vorn-\d+-\d+-\d+\/run-\d+$/, way);
    if (mount && mount[3] === '/') {
      const hostDir = path.join(mount[4], path.dirname(n.cgroup.slice(3)));
      assert.equal(fs.existsSync(hostDir), false, `${way}: ${hostDir}`);
    }
  }
});

// A host's worker threads have small stacks (4 MiB here): texts nested far
// deeper than a parse may go fail as syntax errors there too, and the host
// ends cleanly after the worker that loaded the module is gone.
test('deep texts on a worker thread with a small stack, and the host ending after it', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const e = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
      const r = (s, n) => s.repeat(n);
      const n = 100000;
      const texts = [
        r('if true; then ', n) + ':' + r('; fi', n),
        'echo ' + r('\\\${x:-', n) + 'y' + r('}', n),
        r('case x in x) ', n) + ':' + r(';; esac', n),
        r('$( ', n) + 'echo' + r(' )', n),
        '[[ ' + r('( ', n) + 'x' + r(' )', n) + ' ]]',
      ];
      const out = texts.map((t) => typeof e.applyBashFixups(t));
      e.executeShell({ command: 'echo done' }).then((res) => parentPort.postMessage(out.join(',') + ' ' + res.exitCode));
    \`;
    const w = new Worker(source, { eval: true, resourceLimits: { stackSizeMb: 4 } });
    w.on('message', (m) => { console.log(m); w.terminate().then(() => process.exit(0)); });
    w.on('error', (err) => { console.log('error', String(err)); process.exit(3); });
  `;
  for (let i = 0; i < 3; i++) {
    const out = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
    assert.equal(out.signal, null, out.stderr);
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout, 'object,object,object,object,object 0\n');
  }
});
