// Bad input to every built export: wrong types, non-finite, negative and
// oversized numbers, NUL bytes, empty strings and missing arguments. Each call
// answers or fails with one of our errors (a status code and a message), and
// nothing on disk changes. Abort listeners do not pile up on a shared signal.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { getEventListeners, setMaxListeners } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bad-input-'));
after(() => fs.rmSync(root, { recursive: true, force: true }));
for (const [rel, text] of [['src/a.txt', 'alpha\n'], ['src/b/c.md', 'beta\n'], ['work/keep', 'k']]) {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), text);
}
const src = path.join(root, 'src');
// A 2 × 2 RGBA PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP4z8DwHwwZGP6DAQMAU78J942rZFsAAAAASUVORK5CYII=', 'base64');
const work = path.join(root, 'work');

// Every path and content below the scratch root.
function snapshot(dir = root) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(`${full}/`, ...snapshot(full));
    else out.push(`${full}=${fs.readFileSync(full, 'latin1')}`);
  }
  return out.sort();
}

const STATUS = new Set(['InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'BigintExpected']);

// A valid call per built export; each argument (and each field of a record
// argument) is replaced in turn by every bad value.
const BASELINES = {
  isoStart: [7, src, path.join(root, 'copy')],
  isoStop: [7, path.join(root, 'copy')],
  isoDiff: [src, src],
  isoProbe: [7],
  isoResolve: [7],
  isoBackend: [],
  isoIsUnavailableError: ['ISO_UNAVAILABLE: x'],
  parseKey: ['a', false],
  matchesKey: ['a', 'a', false],
  parseKittySequence: ['\x1b[97u'],
  matchesKittySequence: ['\x1b[97u', 97, 1],
  matchesLegacySequence: ['\x1b[A', 'up'],
  visibleWidth: ['abc', 4],
  extractSegments: ['abcdef', 1, 3, 2, false, 4],
  sliceWithWidth: ['abcdef', 1, 3, false, 4],
  truncateToWidth: ['abcdef', 3, 0, false, 4],
  wrapTextWithAnsi: ['abc def', 3, 4],
  encodeSixel: [PNG, 2, 2],
  htmlToMarkdown: ['<p>x</p>', { cleanContent: false, skipImages: true }],
  grep: [{ pattern: 'a', path: src, maxCount: 5, offset: 0, context: 1, maxColumns: 80, timeoutMs: 5000 }],
  search: ['alpha\nbeta\n', { pattern: 'a', maxCount: 5, offset: 0, context: 1, maxColumns: 80 }],
  hasMatch: ['alpha', 'a', false, false],
  glob: [{ pattern: '**/*.txt', path: src, maxResults: 10, timeoutMs: 5000 }],
  fuzzyFind: [{ query: 'a', path: src, maxResults: 10, timeoutMs: 5000 }],
  listWorkspace: [{ path: src, maxDepth: 3, timeoutMs: 5000 }],
  invalidateFsScanCache: [src],
  astGrep: [{ patterns: ['alpha'], lang: 'markdown', path: src, glob: '**/*.md', selector: 'paragraph', strictness: 'smart',
    limit: 5, offset: 0, includeMeta: true, context: 1, timeoutMs: 5000 }],
  // Never `dryRun: false`, so no variant writes.
  astEdit: [{ rewrites: { beta: 'gamma' }, lang: 'markdown', path: src, glob: '**/*.md', selector: 'paragraph',
    strictness: 'ast', dryRun: true, maxReplacements: 5, maxFiles: 5, failOnParseError: false, timeoutMs: 5000 }],
  summarizeCode: [{ code: 'def f():\n    return 1\n', lang: 'python', path: 'a.py', minBodyLines: 2, minCommentLines: 4,
    unfoldUntilLines: 3, unfoldLimitLines: 9 }],
  blockRangeAt: [{ code: 'f()\n', lang: 'python', path: 'a.py', line: 1 }],
  detectMacOSAppearance: [],
  copyToClipboard: ['text'],
  readImageFromClipboard: [],
  'MacOSPowerAssertion.start': [{ reason: 'r', idle: true, system: false, user: false, display: false }],
  'MacAppearanceObserver.start': [() => {}],
};

// An export by name; `Class.method` names a static method.
function exported(name) {
  const [owner, method] = name.split('.');
  return method ? addon[owner][method].bind(addon[owner]) : addon[owner];
}

const BAD = [
  ['missing', undefined], ['null', null], ['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity],
  ['negative', -1], ['past u32', 2 ** 32 + 1], ['empty text', ''], ['NUL text', 'x\0y'], ['NUL path', `${src}\0/x`],
  ['object', {}], ['array', [1]], ['function', () => 1], ['boolean', true], ['bigint', 10n], ['symbol', Symbol('s')],
];

// Calls the export and waits for it to settle: the value, or the error.
async function settle(name, args) {
  try {
    const value = exported(name)(...args);
    const settled = value instanceof Promise ? await value : value;
    // What a start acquired (an observer thread, an inhibitor) is given back.
    if (typeof settled?.stop === 'function') settled.stop();
    return { value: settled };
  } catch (error) {
    return { error };
  }
}

function variants(name) {
  const base = BASELINES[name];
  const out = [];
  base.forEach((arg, i) => {
    for (const [what, bad] of BAD) {
      const args = base.slice();
      args[i] = bad;
      out.push([`${name} argument ${i} ${what}`, args]);
    }
    if (arg && typeof arg === 'object') {
      for (const field of Object.keys(arg)) {
        for (const [what, bad] of BAD) {
          const args = base.slice();
          args[i] = { ...arg, [field]: bad };
          out.push([`${name} ${field} ${what}`, args]);
        }
      }
    }
  });
  out.push([`${name} without arguments`, []]);
  return out;
}

test('every built export answers or fails with one of our errors, and leaves the disk alone', async () => {
  const saved = process.cwd();
  process.chdir(work);  // an empty path means the current directory: make it a scratch one
  try {
    const before = snapshot();
    for (const name of Object.keys(BASELINES)) {
      assert.equal(typeof exported(name), 'function', name);
      for (const [what, args] of variants(name)) {
        const { error } = await settle(name, args);
        // A variant that is still a valid start (an absent kind, the current
        // directory as source) may make its copy, at the copy path only.
        if (name === 'isoStart') fs.rmSync(BASELINES.isoStart[2], { recursive: true, force: true });
        if (!error) continue;
        // Listing the names of a null map throws the host's own TypeError, passed on unchanged.
        if (what === 'astEdit rewrites null' && error instanceof TypeError) continue;
        assert.ok(error instanceof Error, `${what}: ${error}`);
        assert.ok(STATUS.has(error.code), `${what}: code ${error.code}: ${error.message}`);
        assert.match(error.message, /\S/, what);
      }
      assert.deepEqual(snapshot(), before, `${name} changed the disk`);
    }
  } finally {
    process.chdir(saved);
  }
});

test('the inputs that used to be taken silently are refused', async () => {
  const refused = [
    ['a NUL byte cuts no path short', () => addon.grep({ pattern: 'a', path: `${src}\0/x` }), /NUL byte at position/],
    ['glob path', () => addon.glob({ pattern: '*', path: `${src}\0` }), /on GlobOptions.path$/],
    ['fuzzy path', () => addon.fuzzyFind({ query: 'a', path: `${src}\0` }), /on FuzzyFindOptions.path$/],
    ['listing path', () => addon.listWorkspace({ path: `${src}\0`, maxDepth: 2 }), /on ListWorkspaceOptions.path$/],
    ['diff path', () => addon.isoDiff(src, `${src}\0`), /on argument `copy` of `isoDiff`$/],
    ['cache path', () => addon.invalidateFsScanCache(`${src}\0`), /on argument `path` of `invalidateFsScanCache`$/],
    ['NaN count', () => addon.grep({ pattern: 'a', path: src, maxCount: NaN }), /out of range on GrepOptions.maxCount$/],
    ['NaN timeout', () => addon.grep({ pattern: 'a', path: src, timeoutMs: NaN }), /out of range on GrepOptions.timeoutMs$/],
    ['negative depth', () => addon.listWorkspace({ path: src, maxDepth: -1 }), /out of range on ListWorkspaceOptions.maxDepth$/],
    ['wrapped count', () => addon.glob({ pattern: '*', path: src, maxResults: 2 ** 32 + 1 }), /out of range on GlobOptions.maxResults$/],
    ['copy path that is empty', () => addon.isoStart(7, src, ''), /^refusing an empty copy path$/],
    ['copy over the current directory', () => addon.isoStart(7, src, '.'), /^refusing copy path \.: it is the current directory /],
    ['diff against a file', () => addon.isoDiff(src, path.join(src, 'a.txt')), /^cannot diff .*: not a directory$/],
    ['image bytes in another typed array', () => addon.encodeSixel(new Int8Array(PNG), 2, 2), /^Expected Uint8Array, got Int8Array on argument `image` of `encodeSixel`$/],
    ['a sixel target too large to build', () => addon.encodeSixel(PNG, 100000, 100000), /^Failed to encode SIXEL: a target of 100000x100000 pixels needs 60004800000 bytes, more than the budget of 1073741824 bytes$/],
    ['image bytes that are not an image', () => addon.encodeSixel(Buffer.from('GIF89a'), 2, 2), /^Failed to decode image: /],
    ['null power flag', () => addon.MacOSPowerAssertion.start({ idle: null }), /on MacOSPowerAssertionOptions\.idle$/],
    ['NUL in a power reason', () => addon.MacOSPowerAssertion.start({ reason: 'a\0b' }),
      /^Power assertion strings must not contain NUL bytes$/],
    ['observer without a callback', () => addon.MacAppearanceObserver.start(), /./],
    ['NUL in a terminal directory', () => new addon.PtySession().start({ command: 'true', cwd: '/tmp\0x' }),
      /NUL byte at position 4 on PtyStartOptions\.cwd$/],
    ['NUL in a terminal shell', () => new addon.PtySession().start({ command: 'true', shell: '/bin/sh\0x' }),
      /NUL byte at position 7 on PtyStartOptions\.shell$/],
    ['NUL in a terminal variable', () => new addon.PtySession().start({ command: 'true', env: { A: 'b\0c' } }),
      /NUL byte at position 1 on PtyStartOptions\.env\.A$/],
    ['NUL in a terminal variable name', () => new addon.PtySession().start({ command: 'true', env: { 'A\0B': 'c' } }),
      /NUL byte at position 1 on a name of PtyStartOptions\.env$/],
    ['an environment that is a string', () => new addon.PtySession().start({ command: 'true', env: 'ab' }),
      /into native type `HashMap` on PtyStartOptions\.env$/],
    ['an environment that is an array', () => addon.executeShell({ command: 'true', env: ['A=1'] }),
      /into native type `HashMap` on ShellExecuteOptions\.env$/],
    ['a class called without new', () => addon.Shell.call(addon), /^Class constructor Shell cannot be invoked without 'new'$/],
    ['a terminal called without new', () => addon.PtySession(), /^Class constructor PtySession cannot be invoked without 'new'$/],
  ];
  const saved = process.cwd();
  process.chdir(work);
  try {
    for (const [what, call, message] of refused) {
      let error;
      try {
        await call();
      } catch (e) {
        error = e;
      }
      assert.ok(error, `${what}: accepted`);
      assert.match(error.message, message, what);
    }
  } finally {
    process.chdir(saved);
  }
  assert.equal(fs.readFileSync(path.join(work, 'keep'), 'utf8'), 'k');
});

test('a signal shared by many calls keeps no listener once they settle', async () => {
  const controller = new AbortController();
  const { signal } = controller;
  setMaxListeners(1000, signal);
  const calls = [];
  for (let i = 0; i < 50; i++) {
    calls.push(addon.grep({ pattern: 'a', path: src, signal }));
    calls.push(addon.glob({ pattern: '*', path: src, signal }));
    calls.push(addon.fuzzyFind({ query: 'a', path: src, signal }));
    calls.push(addon.listWorkspace({ path: src, maxDepth: 3, signal }));
    calls.push(addon.astGrep({ patterns: ['alpha'], path: src, signal }));
    calls.push(addon.astEdit({ rewrites: { beta: 'gamma' }, lang: 'markdown', path: src, signal }));
    // Failures settle too, and let go of their listener.
    calls.push(addon.grep({ pattern: '(', path: src, signal }).catch(() => null));
  }
  assert.ok(getEventListeners(signal, 'abort').length > 0);
  await Promise.all(calls);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
  // The signal still aborts a call made after all of that, with one text.
  const late = addon.grep({ pattern: 'a', path: src, signal });
  controller.abort();
  await late.then(() => {}, (e) => assert.equal(e.message, 'Aborted: Signal'));
  await assert.rejects(addon.grep({ pattern: 'a', path: src, signal }), { code: 'Cancelled', name: 'AbortError' });
  assert.equal(getEventListeners(signal, 'abort').length, 0);
});

test('wildcards with many stars stay fast enough to finish', async () => {
  const dir = fs.mkdtempSync(path.join(root, 'stars-'));
  fs.writeFileSync(path.join(dir, 'a'.repeat(60)), '');
  const pattern = `${'*a'.repeat(24)}*b`;
  assert.deepEqual((await addon.glob({ pattern, path: dir })).matches, []);
  assert.deepEqual((await addon.grep({ pattern: 'x', path: dir, glob: pattern })).matches, []);
  assert.equal((await addon.glob({ pattern: `${'*a'.repeat(24)}*`, path: dir })).matches.length, 1);
  fs.rmSync(dir, { recursive: true });
});
