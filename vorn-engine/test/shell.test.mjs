import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';
import { eventually, fds, threads } from './host.mjs';

const { Shell, executeShell, applyBashFixups } = addon;

// Runs a command and gathers its streamed output.
async function run(shell, command, options = {}) {
  let output = '';
  const chunks = [];
  const result = await shell.run({ command, ...options }, (err, text) => {
    chunks.push(text);
    output += text;
  });
  return { ...result, output, chunks };
}

async function execute(command, options = {}) {
  let output = '';
  const result = await executeShell({ command, ...options }, (err, text) => {
    output += text;
  });
  return { ...result, output };
}

const gone = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
};

// Whether a builtin is there yet (others are building some of them).
async function hasBuiltin(name, probe) {
  const r = await execute(probe);
  return !r.output.includes(`not yet implemented`) && !r.output.includes(`${name}: command not found`);
}

test('a Shell keeps variables, functions and its directory from run to run', async (t) => {
  const shell = new Shell();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-shell-'));
  fs.mkdirSync(path.join(dir, 'sub'));
  await run(shell, 'X=kept; greet() { echo "hi $1"; }', { cwd: dir });
  await run(shell, 'true', { cwd: 'sub' }); // relative to the session's directory
  const r = await run(shell, 'echo "$X"; greet you; echo "$PWD"');
  assert.equal(r.exitCode, 0);
  assert.equal(r.output, `kept\nhi you\n${fs.realpathSync(dir)}/sub\n`);

  if (await hasBuiltin('alias', 'alias a=b')) {
    await run(shell, 'shopt -s expand_aliases; alias say="echo said"; set -o pipefail');
    const again = await run(shell, 'say it; [[ -o pipefail ]] && echo on');
    assert.equal(again.output, 'said it\non\n');
  } else {
    t.diagnostic('alias/set/shopt not built yet: alias and option persistence not checked');
  }
});

test('the env of a run reaches its programs and never outlives it', async () => {
  const shell = new Shell();
  await run(shell, 'G=global');
  const r = await run(shell, 'echo "$X $G"; /usr/bin/env | grep -E "^(X|G)="', { env: { X: '1', G: 'shadow' } });
  assert.equal(r.output, '1 shadow\nG=shadow\nX=1\n');
  const after = await run(shell, 'echo "[$X] [$G]"', { env: {} });
  assert.equal(after.output, '[] [global]\n');
  const reserved = await run(shell, 'echo "$PS1|$SHELLOPTS" | grep -c zz9', { env: { PS1: 'zz9', SHELLOPTS: 'zz9' } });
  assert.equal(reserved.output, '0\n');
});

test('session environment, reserved names and the env fallback', async () => {
  const shell = new Shell({ sessionEnv: { FROM_SESSION: 'yes', PS1: 'no', TOLV_VERSION: 'no', 'BASH_FUNC_f%%': '() { echo f; }' } });
  const r = await run(shell, 'echo "$FROM_SESSION"; echo $env:HOME; type -t f || echo no-f; [[ $TOLV_VERSION == no ]] || echo kept');
  assert.equal(r.output.split('\n').slice(0, 2).join('\n'), `yes\n$env:HOME`);
  assert.match(r.output, /no-f\n/);
  assert.match(r.output, /kept\n/);
  const withEnv = await execute('echo $env:HOME', { sessionEnv: { env: 'x' } });
  assert.equal(withEnv.output, 'x:HOME\n');
  const viaPath = await execute('echo "$PATH"', { sessionEnv: { PATH: '/nowhere:/bin' } });
  assert.equal(viaPath.output, '/nowhere:/bin\n');
});

test('the host environment is read at the call, on the calling thread', async () => {
  process.env.VORN_SHELL_PROBE = 'first';
  assert.equal((await execute('echo "$VORN_SHELL_PROBE"')).output, 'first\n');
  process.env.VORN_SHELL_PROBE = 'second';
  assert.equal((await execute('echo "$VORN_SHELL_PROBE"')).output, 'second\n');
  delete process.env.VORN_SHELL_PROBE;
});

test('exit ends the interpreter: the next run starts afresh', async () => {
  const shell = new Shell({ sessionEnv: { S: 'again' } });
  const r = await run(shell, 'V=1; trap "echo bye" EXIT; exit 3');
  assert.deepEqual([r.exitCode, r.cancelled, r.timedOut], [3, false, false]);
  const next = await run(shell, 'echo "[$V] $S"');
  assert.equal(next.output, '[] again\n');
});

test('a snapshot brings its functions, aliases and variables; one that is no regular file fails the run', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-snapshot-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const snapshot = path.join(dir, "it's here.sh");
  fs.writeFileSync(snapshot, 'greet() { echo "hi $1"; }\nshopt -s expand_aliases\nalias ll="echo listed"\nSNAP_VAR=kept\necho noise\nfalse\n');
  for (const shell of [new Shell({ snapshotPath: snapshot }), null]) {
    const command = 'greet you; ll; echo "$SNAP_VAR"';
    const r = shell ? await run(shell, command) : await execute(command, { snapshotPath: snapshot });
    assert.deepEqual([r.exitCode, r.output], [0, 'hi you\nlisted\nkept\n']);
  }
  // A missing file is left out, as `source` leaves it.
  assert.equal((await run(new Shell({ snapshotPath: path.join(dir, 'none') }), 'echo ok')).output, 'ok\n');
  const fifo = path.join(dir, 'fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const big = path.join(dir, 'big.sh');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, (64 << 20) + 1);
  const failing = [
    [fifo, `Failed to source snapshot: ${fifo}: not a regular file`],
    ['/dev/zero', 'Failed to source snapshot: /dev/zero: not a regular file'],
    [dir, `Failed to source snapshot: ${dir}: not a regular file`],
    [big, `Failed to source snapshot: ${big}: larger than 67108864 bytes`],
  ];
  for (const [snapshotPath, message] of failing) {
    const shell = new Shell({ snapshotPath });
    await assert.rejects(run(shell, 'echo ran'), { message }, snapshotPath);
    await assert.rejects(execute('echo ran', { snapshotPath }), { message }, snapshotPath);
  }
});

test('a command text past eight mebibytes is refused before it is read; the Shell stays usable', async () => {
  // A list of words takes the interpreter over a hundred bytes a byte.
  const limit = 8 << 20;
  const words = (n) => 'true' + ' a'.repeat((n - 4) / 2);
  const shell = new Shell();
  const message = `The command is ${limit + 2} bytes, more than the limit of ${limit} bytes`;
  await assert.rejects(run(shell, words(limit + 2)), { message });
  await assert.rejects(execute(words(limit + 2)), { message });
  assert.deepEqual([(await run(shell, `${words(1 << 20)}; echo ran`)).output], ['ran\n']);
});

test('a snapshot that never ends is ended by the run\'s abort and time-out; the Shell stays usable', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-snapshot-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const flag = path.join(dir, 'slow');
  const snapshot = path.join(dir, 'snap.sh');
  // It blocks while the flag exists: in a builtin loop, then in a program.
  fs.writeFileSync(snapshot, `while [ -e '${flag}' ]; do :; done; [ -e '${flag}.2' ] && /bin/sleep 1000\nS=ready\n`);
  fs.writeFileSync(flag, '');
  const shell = new Shell({ snapshotPath: snapshot });
  const base = threads();
  for (let i = 0; i < 3; i++) {
    const r = await run(shell, 'echo never', { timeoutMs: 200 });
    assert.deepEqual([r.timedOut, r.output], [true, '']);
  }
  // An abort before the run holds the session is not for it: ask until it ends.
  const aborted = run(shell, 'echo never');
  const asking = setInterval(() => shell.abort(), 20);
  const r = await aborted;
  clearInterval(asking);
  assert.equal(r.cancelled, true);
  fs.rmSync(flag);
  fs.writeFileSync(`${flag}.2`, '');
  assert.equal((await run(shell, 'echo never', { timeoutMs: 200 })).timedOut, true);
  fs.rmSync(`${flag}.2`);
  assert.equal((await run(shell, 'echo $S')).output, 'ready\n');
  assert.ok(await eventually(() => threads() <= base + 4), `threads: ${threads()} > ${base}`);
});

test('exec in a session: its redirections act as in bash; a program ends the shell, never the host', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-exec-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'in.txt'), 'one\ntwo\n');
  const shell = new Shell();
  const cases = [
    ['exec 2>/dev/null; ls /no-such-path; echo "status $?"', 'status 2\n'],
    ['{ exec 2>&1; ls /no-such-path; } 2>/dev/null | grep -c no-such-path', '1\n'],
    [`exec 3<'${dir}/in.txt'; read -r a <&3; read -r b <&3; echo "$b $a"; exec 3<&-`, 'two one\n'],
    [`exec >'${dir}/log'; echo to-log; exec >&2; echo back`, 'back\n'],
    ['echo "$0"', 'bash\n'],
  ];
  for (const [command, output] of cases) {
    assert.equal((await run(shell, command)).output, output, command);
    assert.equal((await execute(command)).output, output, command);
  }
  assert.equal(fs.readFileSync(path.join(dir, 'log'), 'utf8'), 'to-log\n');
  await run(shell, 'V=set');
  const r = await run(shell, 'exec /bin/sh -c "echo from-exec; exit 5"; echo never');
  assert.deepEqual([r.exitCode, r.output], [5, 'from-exec\n']);
  // The shell ended: the next run has a new one.
  assert.equal((await run(shell, 'echo "[$V]"')).output, '[]\n');
});

// Children of this process (in any state, or only zombies: state Z).
const children = (onlyZombies = false) => fs.readdirSync('/proc').filter((p) => {
  if (!/^\d+$/.test(p)) return false;
  try {
    const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (!onlyZombies || fields[0] === 'Z') && Number(fields[1]) === process.pid;
  } catch {
    return false;
  }
}).length;
const zombies = () => children(true);

test('finished background programs of a Shell are reaped, their status kept for wait', async () => {
  const shell = new Shell();
  const before = zombies();
  for (let i = 0; i < 5; i++) await run(shell, 'for i in $(seq 100); do /bin/true & done');
  // Programs that ended after their run ended wait for the next job or run.
  assert.ok(zombies() - before < 10, `${zombies() - before} zombies`);
  await run(shell, "/bin/sh -c 'exit 3' & echo started");
  await run(shell, 'true');
  assert.equal((await run(shell, 'wait $!; echo "status $?"')).output, 'status 3\n');
});

test('background programs of an idle Shell are reaped as they end; jobs and wait still report them', async () => {
  const shell = new Shell();
  const before = children();
  // The sleeps outlive the run: they end while the Shell sits idle, with no
  // further run (nor job) to look at them. Only the last one stays.
  await run(shell, `for i in $(seq 100); do /bin/true & done; for i in $(seq 20); do /bin/sleep 1 & done
    /bin/sh -c 'sleep 1; exit 3' & p=$!; /bin/sleep 300 &`);
  assert.ok(await eventually(() => children() <= before + 1, 30000), `${zombies()} zombies`);
  // What bash -c gives after the same commands: ended jobs leave the list
  // silently, the one still running stays, and each status stays for wait.
  // (Its number depends on how many of the first hundred had ended when the
  // second loop's substitution dropped them.)
  const r = await run(shell, 'jobs; echo "jobs $?"; wait $p; echo "wait $?"; kill %%; wait; echo "all $?"; jobs');
  assert.match(r.output, /^\[\d+\]\+  Running {17}\/bin\/sleep 300 &\njobs 0\nwait 3\nall 0\n$/);
});

test('LINENO counts the lines of a command text as bash -c does; each run counts its own', async () => {
  const cases = [
    ['echo $LINENO\n\necho $LINENO', '1\n3\n'],
    ['f() {\n  echo "f $LINENO ${BASH_LINENO[0]}"\n}\n\nf', 'f 2 5\n'],
    ["trap 'echo \"err $LINENO\"' ERR\n\nfalse", 'err 3\n'],
    ['echo first\neval \'echo "eval $LINENO"\'\nx=$(echo "$LINENO")\necho "sub $x"\n(echo "paren $LINENO")',
      'first\neval 2\nsub 3\nparen 5\n'],
    ['for i in 1 2; do\n  echo "loop $LINENO"\ndone', 'loop 2\nloop 2\n'],
  ];
  const shell = new Shell();
  for (const [command, expected] of cases) {
    assert.equal((await execute(command)).output, expected, command);
    assert.equal((await run(shell, command)).output, expected, command);
  }
});

test('output: stdout and stderr share one stream in write order; stdin is at its end', async () => {
  const shell = new Shell();
  const r = await run(shell, 'echo one; echo two >&2; /bin/echo three; /bin/sh -c "echo four >&2"; cat; echo five');
  assert.equal(r.output, 'one\ntwo\nthree\nfour\nfive\n');
  const bytes = await run(shell, "printf 'a\\xffb\\xf0\\x9f\\x98\\x80'");
  assert.equal(bytes.output, 'a\uFFFDb\u{1F600}');
  const cut = await run(shell, "printf 'x\\xe2\\x82'");
  assert.equal(cut.output, 'x\uFFFD');
});

test('a flood of output arrives complete, in batches of about 64 KiB', async () => {
  const shell = new Shell();
  const r = await run(shell, 'for i in {1..20000}; do echo "line $i"; done; /usr/bin/seq 1 200000');
  const lines = r.output.split('\n');
  assert.equal(lines[0], 'line 1');
  assert.equal(lines[19999], 'line 20000');
  assert.equal(lines[20000 + 199999], '200000');
  assert.ok(r.chunks.every((c) => c.length > 0 && Buffer.byteLength(c) <= 2 * 65536 + 4), 'batch sizes');
});

// More runs at once than the engine's pool has threads: the calls waiting
// for their runs fill the pool, and each run's output must still be read,
// whole, and the runs must end.
test('a crowd of short runs at once: each ends with its whole output', async () => {
  const runs = Array.from({ length: 1500 }, (_, i) => execute(`echo x${i}; printf y`));
  const results = await Promise.all(runs);
  results.forEach((r, i) => assert.deepEqual([r.exitCode, r.output], [0, `x${i}\ny`], `run ${i}`));
});

test('syntax errors: earlier complete commands still run', async () => {
  const shell = new Shell();
  const r = await run(shell, 'echo a; echo b\nif');
  assert.match(r.output, /^a\nb\n/);
  assert.match(r.output, /vorn-engine:command/);
  assert.equal(r.exitCode, 2);
});

test('a missing cwd rejects and the next run gets a new interpreter', async () => {
  const shell = new Shell();
  await run(shell, 'V=1');
  await assert.rejects(shell.run({ command: 'true', cwd: '/no/such/dir' }), (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.match(e.message, /^Failed to set cwd: /);
    return true;
  });
  assert.equal((await run(shell, 'echo "[$V]"')).output, '[]\n');
});

test('runs of one Shell queue in order', async () => {
  const shell = new Shell();
  const first = run(shell, 'sleep 0.2; N=1; echo first');
  const second = run(shell, 'echo "second $N"');
  assert.equal((await first).output, 'first\n');
  assert.equal((await second).output, 'second 1\n');
});

test('timeouts and aborts end the run and every process it started', async () => {
  const shell = new Shell();
  const timed = await run(shell, 'sleep 10', { timeoutMs: 100 });
  assert.deepEqual([timed.exitCode, timed.cancelled, timed.timedOut], [undefined, false, true]);

  // A program that ignores SIGTERM, and one that moved to a session of its
  // own below a program of the run: both are gone once the run has settled.
  const pidFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-shell-')), 'pids');
  const pending = run(
    shell,
    `/bin/sh -c 'trap "" TERM; echo $$ >> ${pidFile}; exec /bin/sleep 30' & ` +
      `/bin/sh -c '/usr/bin/setsid /bin/sleep 30 & echo $! >> ${pidFile}; wait' & /bin/sleep 30`,
  );
  assert.ok(await eventually(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').split('\n').length >= 3));
  await shell.abort();
  const aborted = await pending;
  assert.deepEqual([aborted.exitCode, aborted.cancelled, aborted.timedOut], [undefined, true, false]);
  const pids = fs.readFileSync(pidFile, 'utf8').trim().split('\n').map(Number);
  assert.ok(await eventually(() => pids.every(gone)), `left running: ${pids.filter((p) => !gone(p))}`);

  await shell.abort(); // nothing running: harmless
  assert.equal((await run(shell, 'echo still')).output, 'still\n');

  const signal = AbortSignal.timeout(50);
  const viaSignal = await execute('while :; do :; done', { signal });
  assert.deepEqual([viaSignal.cancelled, viaSignal.timedOut], [true, false]);
});

test('cancelling one run never touches other sessions or the host\'s children', async () => {
  const a = new Shell();
  const b = new Shell();
  const node = spawn('/bin/sleep', ['30'], { stdio: 'ignore' });
  const pendingA = run(a, '/bin/sleep 30');
  const pendingB = run(b, '/bin/sleep 0.5; echo b-done');
  const pendingC = execute('/bin/sleep 0.5; echo c-done');
  await new Promise((r) => setTimeout(r, 100));
  await a.abort();
  assert.equal((await pendingA).cancelled, true);
  assert.deepEqual([(await pendingB).output, (await pendingB).exitCode], ['b-done\n', 0]);
  assert.equal((await pendingC).output, 'c-done\n');
  assert.equal(gone(node.pid), false);
  node.kill();
});

test('background work: a normal run leaves it running, dropping the interpreter ends it', async () => {
  const shell = new Shell();
  const r = await run(shell, 'N=0; (while :; do :; done) & echo started');
  assert.equal(r.output, 'started\n');
  const busy = threads();
  await run(shell, 'exit 0'); // drops the interpreter and its background loop
  assert.ok(await eventually(() => threads() < busy), 'the loop thread ended');
  const once = await execute('while :; do :; done & echo bg');
  assert.equal(once.output, 'bg\n');
});

// A process of ours that the test may end: it learned the pid, and the
// process is its own child (the engine starts programs as the host's children).
function endChild(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  assert.equal(Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]), process.pid);
  process.kill(pid, 'SIGKILL');
}

test('programs a call leaves in the background keep running, detached; a cancelled call ends its own', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-detached-'));
  // It writes only once the call is over (the file "go" appears), so it
  // writes into a pipe nobody reads any more.
  const server = `/bin/sh -c 'while [ ! -e go ]; do /bin/sleep 0.05; done; for i in 1 2 3; do echo tick; done; ` +
    `touch wrote; exec /bin/sleep 300' & echo $!`;
  const hostFiles = () => new Set(fs.readdirSync('/proc/self/fd').map((fd) => {
    try { return fs.readlinkSync(`/proc/self/fd/${fd}`); } catch { return ''; }
  }));
  const before = hostFiles();
  const once = await execute(server, { cwd: dir });
  const pid = Number(once.output.trim());
  try {
    assert.equal(gone(pid), false);
    const fields = (p) => { const s = fs.readFileSync(`/proc/${p}/stat`, 'utf8'); return s.slice(s.lastIndexOf(')') + 2).split(' '); };
    assert.equal(Number(fields(pid)[3]), pid, 'it leads a session of its own');
    assert.notEqual(fields(pid)[3], fields(process.pid)[3]);
    // Standard streams only, /dev/null and the call's own output pipe: none
    // of what the host had open.
    const open = fs.readdirSync(`/proc/${pid}/fd`).map((fd) => fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
    assert.deepEqual(open.length, 3, open.join(' '));
    assert.ok(open.every((target) => target === '/dev/null' || !before.has(target)), open.join(' '));
    fs.writeFileSync(path.join(dir, 'go'), '');
    assert.ok(await eventually(() => fs.existsSync(path.join(dir, 'wrote'))), 'it wrote after the call');
    assert.equal(gone(pid), false, 'writing after the call did not end it');
  } finally {
    endChild(pid);
  }
  assert.ok(await eventually(() => gone(pid)), 'reaped once it ended');

  // The same in a Shell whose interpreter is dropped by `exit`.
  const shell = new Shell();
  const started = await run(shell, '/bin/sleep 300 & echo $!');
  const kept = Number(started.output.trim());
  await run(shell, 'exit 0');
  try {
    assert.equal(gone(kept), false);
  } finally {
    endChild(kept);
  }

  // A cancelled call ends what it started, in the foreground and behind it.
  const pids = path.join(dir, 'pids');
  const controller = new AbortController();
  const pending = execute(`/bin/sleep 300 & echo $! >> ${pids}; /bin/sh -c 'echo $$ >> ${pids}; exec /bin/sleep 300'`, {
    signal: controller.signal,
  });
  assert.ok(await eventually(() => fs.existsSync(pids) && fs.readFileSync(pids, 'utf8').trim().split('\n').length === 2));
  controller.abort();
  assert.equal((await pending).cancelled, true);
  const ended = fs.readFileSync(pids, 'utf8').trim().split('\n').map(Number);
  assert.ok(await eventually(() => ended.every(gone)), `left running: ${ended.filter((p) => !gone(p))}`);
});

test('sleep and timeout', async () => {
  const cases = [
    ['sleep 0; echo $?', '0\n'],
    ['sleep 10S; echo $?', "sleep: invalid time interval '10S'\n1\n"],
    ['sleep 1 5x 2; echo $?', "sleep: invalid time interval '5x'\n1\n"],
    ['sleep -- -1; echo $?', "sleep: invalid time interval '-1'\n1\n"],
    ['sleep " 0 "; echo $?', '0\n'],
    ['timeout 1q true; echo $?', "timeout: invalid time interval '1q'\n125\n"],
    ["timeout 5 printf '%s\\n' 'a b' \"it's\"; echo $?", "a b\nit's\n0\n"],
    ['f() { echo "f $1"; return 4; }; timeout 5 f x; echo $?', 'f x\n4\n'],
    ['timeout 0.2 sleep 10; echo $?', '124\n'],
    ['timeout 0.2 /bin/sleep 10; echo $?', '124\n'],
    ['timeout 5 X=1; echo $?', 'X=1 is run as a command\n'],
    // the options scripts give the timeout program
    ['timeout -s KILL 0.2 sleep 10; echo $?', '137\n'],
    ['timeout --signal=9 0.2 sleep 10; echo $?', '137\n'],
    ['timeout --preserve-status 0.2 sleep 10; echo $?', '143\n'],
    ['timeout -k 5 0.2 sleep 10; echo $?', '124\n'],
    ['timeout -v -s INT 0.2 sleep infinity; echo $?', "timeout: sending signal INT to command 'sleep'\n124\n"],
    ['timeout --foreground -- 5 echo hi; echo $?', 'hi\n0\n'],
    ['timeout -s NOPE 5 true; echo $?', 'timeout: NOPE: invalid signal\n125\n'],
    ['timeout -k 1x 5 true; echo $?', "timeout: invalid time interval '1x'\n125\n"],
    ['type -t sleep timeout', 'builtin\nbuiltin\n'],
  ];
  for (const [command, want] of cases) {
    const r = await execute(command);
    if (command.startsWith('type') && r.output.includes('not yet implemented')) continue;
    if (command.includes('X=1')) assert.match(r.output, /X=1.*\n127\n$/, command);
    else assert.equal(r.output, want, command);
  }
  for (const command of ['sleep -1', 'sleep', 'timeout 5', 'sleep --help']) {
    const r = await execute(`${command}; echo "status $?"`);
    assert.match(r.output, /status 2\n$/, command);
  }
});

test('applyBashFixups', () => {
  // Past a mebibyte a text comes back as it is, unparsed.
  const long = 'ls; '.repeat(300000);
  const cases = [
    [`${long}ls | head`, `${long}ls | head`, []],
    [`${'ls; '.repeat(1000)}ls | head`, `${'ls; '.repeat(1000)}ls`, ['| head']],
    ['ls -la | head -n 20', 'ls -la', ['| head -n 20']],
    ['ls |head', 'ls', ['|head']],
    ['ls | tail -f', 'ls | tail -f', []],
    ['ls | head file.txt', 'ls | head file.txt', []],
    ['cat x | grep y | head -5', 'cat x | grep y', ['| head -5']],
    ['a | b 2>&1 | head', 'a | b 2>&1', ['| head']],
    ['make 2>&1', 'make', ['2>&1']],
    ['make 2>&1 | tail -n 50', 'make', ['| tail -n 50', '2>&1']],
    ['make >out.log 2>&1', 'make >out.log 2>&1', []],
    ['make 2>&1 >out.log', 'make 2>&1 >out.log', []],
    ['make 2>&1 extra', 'make 2>&1 extra', []],
    ['X=1 ls | head', 'X=1 ls', ['| head']],
    ['ls | X=1 head', 'ls | X=1 head', []],
    ['ls | head; pwd | tail', 'ls; pwd', ['| head', '| tail']],
    ['a | head && b | tail', 'a && b', ['| head', '| tail']],
    ['ls | "head"', 'ls | "head"', []],
    ['ls || head', 'ls || head', []],
    ['ls\n| head', 'ls\n| head', []],
    ['if true; then ls | head; fi', 'if true; then ls | head; fi', []],
    ['ls | ', 'ls | ', []],
    ['echo hi   ', 'echo hi   ', []],
    ['echo 2>&1   ', 'echo', ['2>&1']],
  ];
  for (const [input, command, stripped] of cases) {
    assert.deepEqual(applyBashFixups(input), { command, stripped }, input);
  }
  for (const arg of ['-n 5', '-n=5', '-c 100', '-5', '20', '-q', '-v', '--lines', '--lines=5', '--bytes=10', '--quiet', '--verbose', '-n5', '-c7']) {
    assert.equal(applyBashFixups(`ls | head ${arg}`).command, 'ls', arg);
  }
});

test('commands never reach the host process', async () => {
  const shell = new Shell();
  const limits = () => fs.readFileSync('/proc/self/limits', 'utf8');
  const signals = () => /SigIgn:\s+(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  const before = {
    pid: process.pid,
    group: fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2],
    cwd: process.cwd(),
    umask: process.umask(),
    limits: limits(),
    env: JSON.stringify(process.env),
    ignored: signals(),
  };
  for (const command of ['exec ls', 'kill 0', 'kill $$', 'kill -TERM $$', 'umask 077', 'ulimit -n 64', 'cd /', 'export X_HOST_PROBE=1', "trap '' INT", 'echo to-stderr >/dev/stderr', 'enable exec; exec /bin/true']) {
    await run(shell, command);
  }
  await execute('kill 0; umask 077; cd /; trap "" TERM');
  const after = {
    pid: process.pid,
    group: fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2],
    cwd: process.cwd(),
    umask: process.umask(),
    limits: limits(),
    env: JSON.stringify(process.env),
    ignored: signals(),
  };
  assert.deepEqual(after, before);
});

test('no thread, descriptor or zombie is left after many runs and aborts', async () => {
  const shell = new Shell();
  await run(shell, 'true');
  const base = { fds: fds(), zombies: zombies(), threads: threads() };
  for (let i = 0; i < 1000; i++) {
    if (i % 10 === 0) {
      // Aborted once it runs (an abort before a run holds the session is
      // not for that run).
      const r = await shell.run({ command: 'echo go; /bin/sleep 5' }, () => shell.abort());
      assert.equal(r.cancelled, true);
    } else {
      await shell.run({ command: i % 3 ? 'echo x >/dev/null' : '/bin/true' });
    }
  }
  assert.ok(await eventually(() => fds() <= base.fds), `descriptors: ${fds()} > ${base.fds}`);
  assert.equal(zombies(), base.zombies);
  // The engine keeps no thread per run (pool threads are reused).
  assert.ok(await eventually(() => threads() <= base.threads + 4, 15000), `threads: ${threads()} > ${base.threads}`);
});
