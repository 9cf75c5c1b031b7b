import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import addon from './addon.mjs';
import probe, { probePath } from './probe.mjs';

const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));

test('blocking tasks and futures settle on the JavaScript thread', async () => {
  const cases = [
    ['ok', 'hi', { value: 'hi' }],
    ['fail', 'bad input', { code: 'GenericFailure', message: 'bad input' }],
    ['throw-fixed', '', { code: 'GenericFailure', message: 'fixed fault text' }],
    ['throw-dynamic', 'x', { code: 'GenericFailure', message: 'Panic in async function' }],
  ];
  for (const run of [probe.blocking, probe.future]) {
    for (const [kind, text, want] of cases) {
      const promise = run(kind, text);
      assert.ok(promise instanceof Promise);
      const got = await settle(promise);
      if ('value' in want) assert.deepEqual(got, want, `${run.name} ${kind}`);
      else assert.deepEqual({ code: got.error?.code, message: got.error?.message }, want, `${run.name} ${kind}`);
    }
  }
});

test('abort: a signal fired before the call, during it, a deadline, one signal for several calls', async () => {
  for (const run of [probe.blocking, probe.future]) {
    const before = new AbortController();
    before.abort();
    // A blocking task is cancelled before its work starts; a future's work sees the abort.
    const early = run === probe.blocking ? { name: 'AbortError', code: 'Cancelled' } : { message: 'Aborted: Signal' };
    await assert.rejects(run('wait', '', { signal: before.signal }), early);

    const during = new AbortController();
    const calls = [run('wait', '', { signal: during.signal }), run('wait', '', { signal: during.signal })].map(settle);
    setImmediate(() => during.abort());
    for (const c of await Promise.all(calls)) {
      assert.deepEqual([c.error?.code, c.error?.message], ['GenericFailure', 'Aborted: Signal']);
    }

    await assert.rejects(run('wait', '', { timeoutMs: 0 }), { message: 'Aborted: Timeout' });
    // The signal's reason wins over a passed deadline.
    await assert.rejects(run('wait', '', { timeoutMs: 0, signal: before.signal }), early);
  }
});

test('abort: the caller\'s own onabort is kept, and replacing it does not detach the call', async () => {
  const controller = new AbortController();
  let theirs = 0;
  controller.signal.onabort = () => { theirs += 1; };
  const first = settle(probe.future('wait', '', { signal: controller.signal }));
  const mine = () => { theirs += 10; };
  controller.signal.onabort = mine;
  const second = settle(probe.blocking('wait', '', { signal: controller.signal }));
  setImmediate(() => controller.abort());
  assert.equal((await first).error?.message, 'Aborted: Signal');
  assert.equal((await second).error?.message, 'Aborted: Signal');
  assert.equal(controller.signal.onabort, mine);
  assert.equal(theirs, 10);
});

test('abort: a value that is not a signal is refused by name; one that takes no listener leaves the call working', async () => {
  for (const signal of [null, 5, {}, 'x', new AbortController()]) {
    assert.throws(() => probe.blocking('ok', 'ran', { signal }), {
      code: 'InvalidArg',
      message: /into native type `AbortSignal` on ProcessWaitOptions\.signal$/,
    });
  }
  const deaf = { aborted: false, addEventListener() { throw new Error('no listeners here'); } };
  assert.equal(await probe.blocking('ok', 'ran', { signal: deaf }), 'ran');
});

test('callback streams deliver error-first, in order, and null means no callback', async () => {
  const got = [];
  const n = await probe.stream(200, (err, value) => got.push(err ? `error:${err.code}:${err.message}` : value), true);
  await new Promise((r) => setImmediate(r));
  assert.equal(n, 200);
  assert.equal(got.length, 201);
  assert.deepEqual(got.slice(0, 200).map((v) => v.lineNumber), [...Array(200).keys()]);
  assert.deepEqual(got[0], { lineNumber: 0, line: 'line 0' });
  assert.equal(got[200], 'error:GenericFailure:stream fault');
  assert.equal(await probe.stream(3, null), 3);
  assert.equal(await probe.stream(3, undefined), 3);
  assert.throws(() => probe.stream(3, 42), { code: 'InvalidArg' });
});

test('a callback that throws reaches the host as an uncaught exception; the work goes on', () => {
  const script = `
    const probe = require(${JSON.stringify(probePath)});
    let calls = 0;
    process.on('uncaughtException', (e) => { console.log('uncaught ' + e.message); });
    probe.stream(3, () => { calls += 1; throw new Error('boom ' + calls); })
      .then((n) => setImmediate(() => console.log('resolved ' + n + ' after ' + calls + ' calls')));
  `;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout.trim().split('\n'), ['uncaught boom 1', 'uncaught boom 2', 'uncaught boom 3', 'resolved 3 after 3 calls']);
});

test('errors carry code, message and cause', () => {
  assert.throws(() => probe.error(), (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'outer');
    assert.equal(e.cause.code, 'InvalidArg');
    assert.equal(e.cause.message, 'inner');
    return true;
  });
});

test('result records: required properties in order, then present optional ones; absent ones omitted', () => {
  const r = probe.records();
  const keys = {
    shellBare: ['cancelled', 'timedOut'],
    shellFull: ['cancelled', 'timedOut', 'exitCode', 'minimized'],
    grepPlain: ['path', 'lineNumber', 'line'],
    grepRich: ['path', 'lineNumber', 'line', 'contextBefore', 'contextAfter', 'truncated', 'matchCount'],
    ast: ['path', 'text', 'byteStart', 'byteEnd', 'startLine', 'startColumn', 'endLine', 'endColumn'],
    search: ['matches', 'matchCount', 'limitReached'],
    image: ['data', 'mimeType'],
    key: ['codepoint', 'modifier', 'baseLayoutKey', 'eventType'],
    resolution: ['kind', 'candidates', 'fellBack', 'reason'],
    glob: ['path', 'fileType', 'mtime'],
    sliced: ['text', 'width'],
  };
  for (const [name, order] of Object.entries(keys)) assert.deepEqual(Object.keys(r[name]), order, name);
  assert.deepEqual(Object.keys(r.shellFull.minimized), ['filter', 'text', 'originalText', 'inputBytes', 'outputBytes']);
  assert.deepEqual(r.grepRich.contextBefore, [{ lineNumber: 4, line: 'w' }]);
  assert.deepEqual(r.grepRich.contextAfter, []);
  assert.ok(r.image.data instanceof Uint8Array);
  assert.deepEqual([...r.image.data], [1, 2, 3]);
  assert.deepEqual(r.resolution.candidates, [2, 7]);
  assert.equal(r.sliced.text, 'h\u00e9\u{1F600}');
  assert.equal(r.none, null);
  assert.deepEqual(Object.getOwnPropertyDescriptor(r.ast, 'path'), { value: 'c.rs', writable: true, enumerable: true, configurable: true });
});

test('getWorkProfile reports blocking-task regions, failed ones included', async () => {
  await assert.rejects(addon.grep({ pattern: 'a', path: '/nonexistent/vorn-profile-check' }));
  const p = addon.getWorkProfile(3600);
  assert.deepEqual(Object.keys(p).slice(0, 4), ['folded', 'summary', 'totalMs', 'sampleCount']);
  assert.match(p.folded, /^grep \d+$/m);
  assert.ok(p.folded.endsWith('\n'));
  assert.match(p.summary, /^\| grep \| \d+\.\d\d \| \d+\.\d% \| \d+ \|$/m);
  assert.ok(p.sampleCount >= 1);

  for (const [window, line] of [[0, 'Window: 0.0ms'], [-2, 'Window: -2000.0ms'], [NaN, 'Window: NaNms']]) {
    const empty = addon.getWorkProfile(window);
    assert.deepEqual(empty.summary.split('\n').slice(0, 10), [
      '# Work Profile Summary', '', line, 'Total work time: 0.0ms', 'Samples: 0', '', '## Time by Region', '',
      '| Region | Time (ms) | % | Calls |', '|--------|-----------|---|-------|',
    ]);
    assert.equal(empty.folded, '');
    assert.equal(empty.sampleCount, 0);
    assert.equal(empty.totalMs, 0);
    assert.equal('svg' in empty, false);
  }
});
