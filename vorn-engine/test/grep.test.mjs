// grep, search and hasMatch through the addon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import util from 'node:util';

import addon from './addon.mjs';
import { eventually } from './host.mjs';

let root;

function write(rel, content) {
  const p = path.join(root, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
}

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-node-'));
  write('a.txt', 'alpha hit\nplain\nhit again\n');
  write('b/c.txt', 'one hit\ntwo hit\nthree hit\nfour hit\n');
  write('d.txt', 'nothing here\n');
  write('bin.dat', Buffer.concat([Buffer.from('hit'), Buffer.from([0]), Buffer.from('hit\n')]));
  // UTF-16 little-endian with its byte-order mark.
  write('wide.txt', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('first\r\nwide hit \u00e9\r\n', 'utf16le')]));
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

const grep = (options, cb) => addon.grep({ pattern: 'hit', path: root, ...options }, cb);

test('content mode lists every matching line in path order', async () => {
  const r = await grep({});
  assert.deepEqual(
    r.matches.map((m) => `${m.path}:${m.lineNumber}:${m.line}`),
    ['a.txt:1:alpha hit', 'a.txt:3:hit again', 'b/c.txt:1:one hit', 'b/c.txt:2:two hit', 'b/c.txt:3:three hit',
      'b/c.txt:4:four hit', 'wide.txt:2:wide hit \u00e9'],
  );
  assert.equal(r.totalMatches, 7);
  assert.equal(r.filesWithMatches, 3);
  assert.equal(r.filesSearched, 5);
  assert.equal('limitReached' in r, false);
  assert.deepEqual(Object.keys(r.matches[0]), ['path', 'lineNumber', 'line']);
});

test('count and filesWithMatches modes', async () => {
  const count = await grep({ mode: 'count' });
  assert.deepEqual(count.matches.map((m) => [m.path, m.matchCount, m.lineNumber, m.line]), [
    ['a.txt', 2, 0, ''], ['b/c.txt', 4, 0, ''], ['wide.txt', 1, 0, ''],
  ]);
  // filesWithMatches lists exactly the files content mode reports lines of.
  const files = await grep({ mode: 'filesWithMatches', context: 3 });
  assert.deepEqual(files.matches.map((m) => m.path), ['a.txt', 'b/c.txt', 'wide.txt']);
  assert.equal(files.matches.some((m) => 'matchCount' in m || 'contextBefore' in m), false);
  assert.throws(() => grep({ mode: 'lines' }), { message: /^value `.*lines.*` does not match any variant of enum `GrepOutputMode`/ });
});

test('paging with offset and maxCount', async () => {
  const cases = [
    [{ offset: 1, maxCount: 2 }, ['a.txt:3', 'b/c.txt:1'], true],
    [{ offset: 5 }, ['b/c.txt:4', 'wide.txt:2'], false],
    [{ maxCount: 7 }, ['a.txt:1', 'a.txt:3', 'b/c.txt:1', 'b/c.txt:2', 'b/c.txt:3', 'b/c.txt:4', 'wide.txt:2'], true],
    [{ maxCount: 0 }, [], true],
    [{ mode: 'filesWithMatches', offset: 1, maxCount: 1 }, ['b/c.txt:0'], true],
    [{ mode: 'count', offset: 3, maxCount: 1 }, ['b/c.txt:0'], true],
  ];
  for (const [options, expected, limit] of cases) {
    const r = await grep(options);
    assert.deepEqual(r.matches.map((m) => `${m.path}:${m.lineNumber}`), expected, JSON.stringify(options));
    assert.equal(r.limitReached, limit ? true : undefined, JSON.stringify(options));
  }
});

test('context lines, cut lines', async () => {
  const r = await grep({ path: path.join(root, 'a.txt'), context: 1, maxColumns: 6 });
  assert.equal(r.matches[0].path, path.join(root, 'a.txt'));
  assert.deepEqual(r.matches[0], {
    path: path.join(root, 'a.txt'), lineNumber: 1, line: 'alp...', contextAfter: [{ lineNumber: 2, line: 'plain' }],
    truncated: true,
  });
  assert.equal('contextBefore' in r.matches[1], false);
});

test('binary and UTF-16 files', async () => {
  const bin = await grep({ path: path.join(root, 'bin.dat') });
  assert.equal(bin.matches.length, 0);
  assert.equal(bin.filesSearched, 1);
  const wide = await grep({ path: path.join(root, 'wide.txt'), pattern: 'wide \\w+ \u00e9' });
  assert.deepEqual(wide.matches.map((m) => m.line), ['wide hit \u00e9']);
});

test('the match callback gets each final match once, in order', async () => {
  const seen = [];
  const r = await grep({ maxCount: 3 }, (err, m) => seen.push([err, m.path, m.lineNumber]));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(seen, r.matches.map((m) => [null, m.path, m.lineNumber]));
  assert.equal(seen.length, 3);

  const none = [];
  await grep({ pattern: 'absent text' }, () => none.push(1));
  await grep({}, null);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(none.length, 0);
  assert.throws(() => grep({}, 42));
});

test('failures reject the promise', async () => {
  await assert.rejects(grep({ pattern: 'a[' }), { message: /^Regex error: / });
  await assert.rejects(grep({ path: path.join(root, 'missing') }), { message: /^Path not found: / });
  const calls = [];
  await assert.rejects(grep({ timeoutMs: 0 }, () => calls.push(1)), { message: 'Aborted: Timeout' });
  const controller = new AbortController();
  controller.abort();
  // A signal that fired before the call cancels the task before its work starts.
  await assert.rejects(grep({ signal: controller.signal }), { name: 'AbortError' });
  await assert.rejects(grep({ signal: controller.signal, cache: true }), { name: 'AbortError' });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(calls.length, 0);
});

test('a pattern past the size limit is refused at once; a long compile gives way to the deadline', { timeout: 120000 }, async () => {
  await assert.rejects(addon.grep({ pattern: 'a'.repeat(100 << 20), path: root, timeoutMs: 8000 }), {
    message: 'Regex error: pattern of 104857600 bytes exceeds the size limit of 1048576 bytes',
  });
  assert.throws(() => addon.hasMatch('a', 'a'.repeat((1 << 20) + 1)), { message: /^Regex error: pattern of 1048577 bytes/ });
  // Up to the limit a pattern compiles.
  assert.equal(addon.hasMatch('a'.repeat(1 << 20), 'a'.repeat(1 << 20)), true);
  // A short pattern whose classes spell out more than the compiler takes.
  assert.throws(() => addon.hasMatch('a', '\\pL'.repeat(1000)), { message: 'Regex error: compiled regex exceeds the size limit' });
  for (const pattern of ['a'.repeat(1 << 20), '\\pL'.repeat(250)]) {
    await assert.rejects(addon.grep({ pattern, path: root, timeoutMs: 1 }), { message: 'Aborted: Timeout' });
  }
});

test('an abort that comes before the results are made rejects, even once the search is over', async () => {
  for (let round = 0; round < 3; round++) {
    const controller = new AbortController();
    const call = grep({ signal: controller.signal });
    // The results are made on this thread, which stays busy meanwhile: the
    // abort comes first however far the search got.
    const until = Date.now() + 200;
    while (Date.now() < until) {}
    controller.abort();
    await assert.rejects(call, { message: 'Aborted: Signal' });
  }
});

test('a deadline passing during a long search rejects, never resolves', async () => {
  const big = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-node-big-'));
  try {
    for (let d = 0; d < 40; d++) {
      fs.mkdirSync(path.join(big, `d${d}`));
      for (let f = 0; f < 100; f++) fs.writeFileSync(path.join(big, `d${d}`, `f${f}.txt`), 'x\n'.repeat(200));
    }
    for (const cache of [false, true]) {
      await assert.rejects(addon.grep({ pattern: 'x+$', path: big, timeoutMs: 1, cache }), {
        message: 'Aborted: Timeout',
      });
    }
  } finally {
    fs.rmSync(big, { recursive: true, force: true });
  }
});

test('large answers: every kind of line keeps its text across batches and after the search is gone', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-node-many-'));
  try {
    // Lines of every kind the result writes differently: plain ASCII (short
    // and long), trailing white space, non-ASCII, invalid UTF-8, cut lines.
    const kinds = [
      (i) => Buffer.from(`hit ${i}`),
      (i) => Buffer.from(`  hit ${i} of a line long enough to be shared rather than copied\t \r`),
      (i) => Buffer.from(`hit ${i} caf\u00e9 \u2028`),
      (i) => Buffer.concat([Buffer.from(`hit ${i} `), Buffer.from([0xff, 0xc3]), Buffer.from(' end')]),
      (i) => Buffer.from(`hit ${i} ${'x'.repeat(90)}`),
    ];
    const expected = (i) => {
      const text = [
        `hit ${i}`, `  hit ${i} of a line long enough to be shared rather than copied`, `hit ${i} caf\u00e9`,
        `hit ${i} \ufffd\ufffd end`, `hit ${i} ${'x'.repeat(90)}`,
      ][i % kinds.length];
      return text.length > 80 ? { line: `${text.slice(0, 77)}...`, truncated: true } : { line: text };
    };
    const perFile = 30000;
    const files = ['a.txt', 'b.txt', 'c.txt'];
    for (const name of files) {
      const lines = [];
      for (let i = 0; i < perFile; i++) lines.push(kinds[i % kinds.length](i), Buffer.from(i % 7 ? '\n' : '\nskip\n'));
      fs.writeFileSync(path.join(dir, name), Buffer.concat(lines));
    }
    const want = [];
    for (const name of files) {
      let lineNumber = 0;
      for (let i = 0; i < perFile; i++) {
        lineNumber += 1;
        want.push({ path: name, lineNumber, ...expected(i) });
        if (i % 7 === 0) lineNumber += 1;
      }
    }
    const first = await addon.grep({ pattern: 'hit', path: dir, maxColumns: 80 });
    assert.equal(first.matches.length, want.length);
    // Later searches free their own answers; the first one's texts must stay.
    for (let k = 0; k < 3; k++) await addon.grep({ pattern: 'i', path: dir });
    for (let i = 0; i < want.length; i++) {
      if (!util.isDeepStrictEqual(first.matches[i], want[i])) assert.deepEqual(first.matches[i], want[i], `record ${i}`);
    }
    assert.deepEqual(Object.keys(first.matches[1]), ['path', 'lineNumber', 'line']);
    assert.deepEqual(Object.keys(first.matches[4]), ['path', 'lineNumber', 'line', 'truncated']);
    // Context lines, an offset into the middle of a file and a limit across batches.
    const paged = await addon.grep({ pattern: 'hit', path: dir, maxColumns: 80, offset: 29990, maxCount: 70000 });
    assert.equal(paged.matches.length, 60010);
    assert.deepEqual(paged.matches[0], want[29990]);
    assert.deepEqual(paged.matches.at(-1), want.at(-1));
    const context = await addon.grep({ pattern: 'hit 8 ', path: path.join(dir, 'a.txt'), context: 1 });
    assert.deepEqual(context.matches, [{
      path: path.join(dir, 'a.txt'), lineNumber: 11, line: 'hit 8 \ufffd\ufffd end',
      contextBefore: [{ lineNumber: 10, line: 'skip' }], contextAfter: [{ lineNumber: 12, line: `hit 9 ${'x'.repeat(90)}` }],
    }]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('answers made while the search runs equal answers made after it', async () => {
  // Many small files fill the search threads' shared blocks one after
  // another, and settle in any order; the answer must still be in path order
  // with every text intact. A limit no file reaches makes the same answer
  // only after the search, and so does a call with a match callback, which
  // is fed from the answer's lines.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-node-settled-'));
  try {
    for (let f = 0; f < 400; f++) {
      const lines = [];
      for (let i = 0; i <= f % 23; i++) {
        lines.push([`hit ${f}.${i}`, `  hit caf\u00e9 ${f}`, `x hit ${'y'.repeat(f % 97)}`, 'no match'][(f + i) % 4]);
      }
      write(path.relative(root, path.join(dir, `d${f % 9}`, `f${f}.txt`)), `${lines.join('\n')}\n`);
    }
    write(path.relative(root, path.join(dir, 'bin.dat')), Buffer.from('hit\0hit\n'));
    for (const extra of [{}, { context: 1 }, { maxColumns: 40 }]) {
      const seen = [];
      const streamed = await addon.grep({ pattern: 'hit', path: dir, ...extra });
      const called = await addon.grep({ pattern: 'hit', path: dir, ...extra }, (err, m) => seen.push(m));
      const after = await addon.grep({ pattern: 'hit', path: dir, maxCount: 1e9, ...extra });
      assert.ok(streamed.matches.length > 3000);
      assert.deepEqual(streamed, after, JSON.stringify(extra));
      assert.deepEqual(called, after, JSON.stringify(extra));
      // The callbacks are queued before the promise settles, delivered after it.
      await eventually(() => seen.length >= called.matches.length);
      assert.deepEqual(seen, called.matches);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('repeated lines keep their own text wherever they recur', async () => {
  // Lines that recur within a file and across files (so across hand-overs
  // of the search), between more distinct lines than the answer remembers,
  // short ones and ones long enough to be slices of a shared block.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-node-repeat-'));
  try {
    const want = [];
    for (let f = 0; f < 60; f++) {
      const lines = [];
      for (let j = 0; j < 1500; j++) {
        const text = j % 3 === 0 ? `hit once ${f}.${j} ${'z'.repeat(j % 17)}`
          : `hit ${(f * 7 + j) % 401}${j % 2 ? ' of a line long enough to be a slice' : ''}`;
        lines.push(text, j % 5 ? 'no match' : '');
      }
      const name = `f${String(f).padStart(2, '0')}.txt`;
      fs.writeFileSync(path.join(dir, name), `${lines.join('\n')}\n`);
      lines.forEach((line, i) => {
        if (line.startsWith('hit')) want.push({ path: name, lineNumber: i + 1, line: line.trimEnd() });
      });
    }
    for (const extra of [{}, { maxCount: 1e9 }]) {
      const got = await addon.grep({ pattern: 'hit', path: dir, ...extra });
      assert.equal(got.matches.length, want.length);
      for (let i = 0; i < want.length; i++) {
        if (!util.isDeepStrictEqual(got.matches[i], want[i])) assert.deepEqual(got.matches[i], want[i], `record ${i}`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('search over a text', () => {
  const text = 'm1\nx\nm2\nx\nm3\nx\nm4\nx\nm5  \r\n';
  const cases = [
    [{}, ['m1', 'm2', 'm3', 'm4', 'm5'], 5, false],
    [{ maxCount: 2 }, ['m1', 'm2'], 3, true],
    [{ offset: 2 }, ['m3', 'm4', 'm5'], 5, false],
    [{ maxCount: 0 }, ['m1'], 2, true],
    [{ mode: 'count' }, [], 5, false],
    [{ mode: 'filesWithMatches', maxCount: 1 }, [], 2, true],
  ];
  for (const [options, lines, count, limit] of cases) {
    const r = addon.search(text, { pattern: 'm\\d', ...options });
    assert.deepEqual(r.matches.map((m) => m.line), lines, JSON.stringify(options));
    assert.equal(r.matchCount, count, JSON.stringify(options));
    assert.equal(r.limitReached, limit, JSON.stringify(options));
    assert.equal('error' in r, false);
  }
  const ctx = addon.search(Buffer.from('a\nb\nc\n'), { pattern: 'b', context: 1 });
  assert.deepEqual(ctx.matches, [{
    lineNumber: 2, line: 'b', contextBefore: [{ lineNumber: 1, line: 'a' }], contextAfter: [{ lineNumber: 3, line: 'c' }],
  }]);
  assert.deepEqual(addon.search(new Uint8Array(0), { pattern: 'a' }), { matches: [], matchCount: 0, limitReached: false });
  const bad = addon.search('a', { pattern: '(?<=a)b' });
  assert.match(bad.error, /^GenericFailure, Regex error: /);
  assert.equal(bad.matches.length, 0);
  // Lines never join: a pattern needing a line break finds nothing.
  assert.equal(addon.search('a\nb', { pattern: 'a\\nb' }).matchCount, 0);
  assert.equal(addon.search('x\0\nfoo', { pattern: 'foo' }).matchCount, 0);
});

// Records of plain lines and of lines made another way (not ASCII, invalid
// bytes, cut, with context) interleave; keys come in record order.
test('search records keep their order, keys and texts for every kind of line', () => {
  const cases = [
    ['x a\n\u00e9 a\nb\n\u65e5 a \n', { pattern: 'a' },
      [{ lineNumber: 1, line: 'x a' }, { lineNumber: 2, line: '\u00e9 a' }, { lineNumber: 4, line: '\u65e5 a' }], 3, false],
    [Buffer.from([0x61, 0xff, 0x0a, 0x62, 0x0a, 0x61, 0x0a]), { pattern: 'a' },
      [{ lineNumber: 1, line: 'a\ufffd' }, { lineNumber: 3, line: 'a' }], 2, false],
    ['one a\r\ntwo\r\n\r\nthree a', { pattern: 'a|^$' },
      [{ lineNumber: 1, line: 'one a' }, { lineNumber: 4, line: 'three a' }], 2, false],
    ['\n\na\n\n', { pattern: '^' },
      [{ lineNumber: 1, line: '' }, { lineNumber: 2, line: '' }, { lineNumber: 3, line: 'a' }, { lineNumber: 4, line: '' }], 4, false],
    ['a\nb\na\nc\na', { pattern: 'a', context: 1, offset: 1 },
      [{ lineNumber: 3, line: 'a', contextAfter: [{ lineNumber: 4, line: 'c' }] }, { lineNumber: 5, line: 'a' }], 3, false],
    ['a\nab\nabc\nabcd', { pattern: 'a', maxCount: 3, offset: 1 },
      [{ lineNumber: 2, line: 'ab' }, { lineNumber: 3, line: 'abc' }, { lineNumber: 4, line: 'abcd' }], 4, true],
    ['abcdefgh a\nshort a\n\u00e9\u00e9\u00e9\u00e9 a\n', { pattern: 'a', maxColumns: 7 },
      [{ lineNumber: 1, line: 'abcd...', truncated: true }, { lineNumber: 2, line: 'short a' },
        { lineNumber: 3, line: '\u00e9\u00e9...', truncated: true }], 3, false],
    ['A\na\nb', { pattern: 'a', ignoreCase: true, mode: 'count' }, [], 2, false],
    ['A\na\nb', { pattern: 'A', ignoreCase: true },
      [{ lineNumber: 1, line: 'A' }, { lineNumber: 2, line: 'a' }], 2, false],
    ['same\nsame\nsame  \n', { pattern: 's' },
      [{ lineNumber: 1, line: 'same' }, { lineNumber: 2, line: 'same' }, { lineNumber: 3, line: 'same' }], 3, false],
  ];
  for (const [content, options, matches, matchCount, limitReached] of cases) {
    const label = JSON.stringify(options);
    const forms = typeof content === 'string' ? [content, Buffer.from(content)] : [content];
    for (const form of forms) {
      const r = addon.search(form, options);
      assert.deepStrictEqual(r, { matches, matchCount, limitReached }, label);
      assert.deepStrictEqual(Object.keys(r), ['matches', 'matchCount', 'limitReached'], label);
      r.matches.forEach((m, i) => assert.deepStrictEqual(Object.keys(m), Object.keys(matches[i]), label));
    }
  }
});

// Far more records than one batch, with every kind of line among them.
test('search over a long text gives every record', () => {
  const lines = [];
  for (let i = 0; i < 200000; i++) {
    if (i % 1000 === 999) lines.push(`a${'x'.repeat(60)}`);
    else if (i % 3 === 0) lines.push(`a ${i}  `);
    else if (i % 3 === 1) lines.push('same a');
    else lines.push(`\u00e9 a ${i}`);
  }
  const expected = lines.map((line, i) => line.length > 40
    ? { lineNumber: i + 1, line: `${line.slice(0, 37)}...`, truncated: true }
    : { lineNumber: i + 1, line: line.trimEnd() });
  for (const form of [lines.join('\n'), Buffer.from(lines.join('\r\n') + '\n')]) {
    const r = addon.search(form, { pattern: 'a', maxColumns: 40 });
    assert.equal(r.matchCount, lines.length);
    assert.equal(r.matches.length, lines.length);
    for (let i = 0; i < lines.length; i++) {
      if (!util.isDeepStrictEqual(r.matches[i], expected[i])) assert.deepStrictEqual(r.matches[i], expected[i], `line ${i + 1}`);
    }
  }
});

test('hasMatch tests the whole text', () => {
  assert.equal(addon.hasMatch('abc', 'B'), false);
  assert.equal(addon.hasMatch('abc', 'B', true), true);
  assert.equal(addon.hasMatch('abc', 'B', null), false);
  assert.equal(addon.hasMatch('a\nb', 'a\\nb'), true);
  assert.equal(addon.hasMatch('x\nfoo', '^foo'), false);
  assert.equal(addon.hasMatch('x\nfoo', '^foo', false, true), true);
  assert.equal(addon.hasMatch(Buffer.from([0, 0xff, 0x61]), 'a'), true);
  assert.equal(addon.hasMatch('foo(', Buffer.from('foo(')), true);
  assert.throws(() => addon.hasMatch('a', new Uint8Array([0xff])), {
    message: 'Invalid UTF-8 in pattern: invalid utf-8 sequence of 1 bytes from index 0 on argument `pattern` of `hasMatch`',
  });
  assert.throws(() => addon.hasMatch('a', '[z-a]'), { message: /^Regex error: / });
});

test('hasMatch answers a string as it answers the string\'s UTF-8 bytes', () => {
  // Plain literals are looked for in the string itself, other patterns in its
  // UTF-8, where an unpaired surrogate reads as U+FFFD.
  const cases = [
    ['a TODO in plain text', 'TODO', true],
    ['a TODO in plain text', 'TODOx', false],
    ['naïve café 𝄞 ok', 'café 𝄞', true],
    ['naïve café 𝄞 ok', '𝄞 ko', false],
    ['lone \ud800 surrogate', '\ufffd', true],
    ['lone \ud800 surrogate', 'lone \ufffd', true],
    ['lone \ud800 surrogate', 'lone surrogate', false],
    ['half \ud834 of a pair', '\ud834\udd1e', false],
    ['nul\0inside', 'l\0i', true],
    ['a literal per line\nsecond', 'line\nsec', true],
    ['either branch', 'xyz|branch', true],
    ['either branch', 'xyz|uvw', false],
    ['Case Differs', 'case differs', false],
  ];
  for (const [text, pattern, expected] of cases) {
    assert.equal(addon.hasMatch(text, pattern), expected, `${JSON.stringify(text)} ${JSON.stringify(pattern)}`);
    assert.equal(addon.hasMatch(Buffer.from(text), pattern), expected, `bytes of ${JSON.stringify(text)}`);
  }
  // A script that replaces the string method later changes nothing.
  const includes = String.prototype.includes;
  String.prototype.includes = () => true;
  try {
    assert.equal(addon.hasMatch('abc', 'zzz'), false);
  } finally {
    String.prototype.includes = includes;
  }
});

test('hasMatch reads one-byte, Latin-1 and two-byte strings as their UTF-8', () => {
  // Long enough for the conversions' blocks, with the other characters near
  // the start, in the middle and at the very end.
  const pad = 'int x = 42; '.repeat(8);
  const texts = {
    ascii: `${pad}\nalpha_1 = beta(42);\n${pad}END`,
    latin1: `é${pad}\ncafé naïve ÿ\n${pad}ÉND`,
    twoByte: `${pad}\nπ → 𝄞 ok\n${pad}\ud800END`,
    empty: '',
  };
  const cases = [
    // [text, pattern, ignoreCase, multiline, expected]
    ['ascii', 'END$', false, false, true],
    ['ascii', '^alpha_\\d', false, false, false],
    ['ascii', '^alpha_\\d', false, true, true],
    ['ascii', 'ALPHA_1', true, false, true],
    ['ascii', 'ALPHA_1', false, false, false],
    ['ascii', 'beta\\(\\d+\\)|gamma', false, false, true],
    ['ascii', 'x = 4[0-1];|delta', false, false, false],
    ['latin1', 'café', false, false, true],
    ['latin1', '^é', false, false, true],
    ['latin1', 'caf. na.ve', false, false, true],
    ['latin1', 'CAFÉ NAÏVE', true, false, true],
    ['latin1', 'CAFÉ NAÏVE', false, false, false],
    ['latin1', 'ÿ$', false, true, true],
    ['latin1', 'ÿ$', false, false, false],
    ['latin1', 'ÉND$', false, false, true],
    ['latin1', '[à-ÿ] ', false, false, true],
    ['latin1', '[à-ÿ]{2}', false, false, false],
    ['twoByte', 'π → 𝄞', false, false, true],
    ['twoByte', '→ . ok', false, false, true],
    ['twoByte', 'Π → 𝄞 OK', true, false, true],
    ['twoByte', '^π', false, true, true],
    ['twoByte', '^π', false, false, false],
    ['twoByte', '\ufffdEND$', false, false, true],
    ['twoByte', '\\d{2}; \ufffdEND', false, false, true],
    ['twoByte', 'π  →|𝄞  ok', false, false, false],
    ['empty', '^$', false, false, true],
    ['empty', 'x*', false, false, true],
    ['empty', 'a|b', false, false, false],
    ['empty', '.', false, false, false],
  ];
  for (const [name, pattern, ignoreCase, multiline, expected] of cases) {
    const what = `${name} ${JSON.stringify(pattern)} ${ignoreCase} ${multiline}`;
    assert.equal(addon.hasMatch(texts[name], pattern, ignoreCase, multiline), expected, what);
    assert.equal(addon.hasMatch(Buffer.from(texts[name]), pattern, ignoreCase, multiline), expected, `bytes of ${what}`);
  }
  for (const text of Object.values(texts)) {
    for (const pattern of ['[z-a]', '\\p{NoSuchProperty}']) {
      assert.throws(() => addon.hasMatch(text, pattern), { message: /^Regex error: / });
    }
  }
});

test('hasMatch sees every character of a string where it is', () => {
  // The whole string, written as an anchored pattern, matches it: any unit
  // lost, added or moved by the conversion would fail. Seeded, so a failure
  // repeats.
  const alphabet = ['a', 'Z', ' ', '\n', '\0', '\x7f', '\x80', 'é', 'ÿ', 'ł', '€', '\u07ff', '\u0800', '\uffff',
    '😀', '\ud800', '\udfff'];
  let seed = 7;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let round = 0; round < 400; round++) {
    let text = 'x'.repeat(next(3) * 40);
    const length = next(60);
    for (let i = 0; i < length; i++) text += alphabet[next(round % 2 ? 9 : alphabet.length)];
    const pattern = `^${text.toWellFormed().replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}$`;
    assert.equal(addon.hasMatch(text, pattern), true, JSON.stringify(text));
    assert.equal(addon.hasMatch(text, `${pattern.slice(0, -1)}x$`), false, JSON.stringify(text));
  }
});
