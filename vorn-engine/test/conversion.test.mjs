import { test } from 'node:test';
import assert from 'node:assert/strict';
import addon from './addon.mjs';

// Each row: what is called, and the error it must throw before any work starts.
const FAILURES = [
  ['missing required field', () => addon.grep({ path: '.' }), 'InvalidArg', 'Missing field `pattern`'],
  ['empty record', () => addon.executeShell({}), 'InvalidArg', 'Missing field `command`'],
  ['first failing field wins', () => addon.grep({ pattern: 1, path: 2 }), 'StringExpected',
    'Failed to convert JavaScript value `Number 1 ` into native type `String` on GrepOptions.pattern'],
  ['null is a wrong type, not absent', () => addon.executeShell({ command: 'x', cwd: null }), 'StringExpected',
    'Failed to convert JavaScript value `Null` into native type `String` on ShellExecuteOptions.cwd'],
  ['object described as JSON', () => addon.executeShell({ command: { a: [1] } }), 'StringExpected',
    'Failed to convert JavaScript value `Object {"a":[1]}` into native type `String` on ShellExecuteOptions.command'],
  ['function described by name', () => addon.executeShell({ command: function foo() {} }), 'StringExpected',
    'Failed to convert JavaScript value `function foo(..) ` into native type `String` on ShellExecuteOptions.command'],
  ['u32 from a string', () => addon.glob({ pattern: '*', path: '.', maxResults: '3' }), 'NumberExpected',
    'Failed to convert JavaScript value of type `String` into native type `u32` on GlobOptions.maxResults'],
  ['u16 overflow', () => new addon.PtySession().start({ command: 'x', cols: 70000 }), 'GenericFailure',
    'Failed to convert u32 to u16 on PtyStartOptions.cols'],
  ['u16 not a number', () => new addon.PtySession().start({ command: 'x', rows: true }), 'NumberExpected',
    'Failed to convert JavaScript value of type `Boolean` into native type `u16` on PtyStartOptions.rows'],
  ['bool from a number', () => addon.grep({ pattern: 'a', path: '.', hidden: 1 }), 'BooleanExpected',
    'Failed to convert JavaScript value into native type `bool` on GrepOptions.hidden'],
  ['enum text not in the table', () => addon.grep({ pattern: 'a', path: '.', mode: 'Content' }), 'InvalidArg',
    'value `"Content"` does not match any variant of enum `GrepOutputMode` on GrepOptions.mode'],
  ['enum text escaped', () => addon.astGrep({ strictness: 'a"b\\c\t\n\0\x01' }), 'InvalidArg',
    'value `"a\\"b\\\\c\\t\\n\\0\\u{1}"` does not match any variant of enum `AstMatchStrictness` on AstFindOptions.strictness'],
  ['enum of the wrong type', () => addon.grep({ pattern: 'a', path: '.', mode: 3 }), 'StringExpected',
    'Failed to convert napi value into enum `GrepOutputMode`. StringExpected, Failed to convert JavaScript value `Number 3 ` into native type `String` on GrepOptions.mode'],
  ['numeric enum out of range', () => addon.glob({ pattern: '*', path: '.', fileType: 4 }), 'InvalidArg',
    'value `4` does not match any variant of enum `FileType` on GlobOptions.fileType'],
  ['numeric enum given as text', () => addon.glob({ pattern: '*', path: '.', fileType: 'File' }), 'NumberExpected',
    'Failed to convert napi value into enum `FileType`. NumberExpected, Failed to convert JavaScript value of type `String` into native type `i32` on GlobOptions.fileType'],
  ['list that is not an array', () => addon.astGrep({ patterns: 'x' }), 'ArrayExpected',
    'Failed to get Array length on AstFindOptions.patterns'],
  ['list elements are never skipped', () => addon.astGrep({ patterns: ['a', undefined] }), 'StringExpected',
    'Failed to convert JavaScript value `Undefined` into native type `String` on AstFindOptions.patterns'],
  ['map value of the wrong type', () => addon.executeShell({ command: 'x', env: { A: '1', B: 1 } }), 'StringExpected',
    'Failed to convert JavaScript value `Number 1 ` into native type `String` on ShellExecuteOptions.env'],
  ['nested record failures carry both suffixes', () => addon.executeShell({ command: 'x', minimizer: { only: 5 } }),
    'ArrayExpected', 'Failed to get Array length on MinimizerOptions.only on ShellExecuteOptions.minimizer'],
  ['missing field of a later record', () => addon.blockRangeAt({ code: 'x' }), 'InvalidArg', 'Missing field `line`'],
  ['highlight colours need every slot', () => addon.highlightCode('x', null, { comment: '' }), 'InvalidArg',
    'Missing field `keyword`'],
  ['text or bytes rejects other typed arrays', () => addon.search(new Uint8ClampedArray(2), { pattern: 'a' }),
    'InvalidArg', 'Expected a value of type `String` or `Uint8Array` on argument `content` of `search`'],
  ['strict boolean argument', () => addon.parseKey('x'), 'BooleanExpected',
    'Failed to convert JavaScript value into native type `bool` on argument `kittyProtocolActive` of `parseKey`'],
  ['optional argument still typed', () => addon.hasMatch('a', 'a', 'yes'), 'BooleanExpected',
    'Failed to convert JavaScript value into native type `bool` on argument `ignoreCase` of `hasMatch`'],
  ['numbers before text in layout exports', () => addon.visibleWidth(5, 'x'), 'NumberExpected',
    'Failed to convert JavaScript value of type `String` into native type `u32` on argument `tabWidth` of `visibleWidth`'],
  ['layout text of the wrong type names its argument', () => addon.visibleWidth(5, 4), 'StringExpected',
    'Failed to convert JavaScript value `Number 5 ` into native type `String` on argument `text` of `visibleWidth`'],
  ['missing options record names the export and the record', () => addon.grep(), 'ObjectExpected',
    'Failed to convert JavaScript value `Undefined` into native record `GrepOptions` on argument `options` of `grep`'],
  ['options record of the wrong type', () => addon.listWorkspace('.'), 'ObjectExpected',
    'Failed to convert JavaScript value `String` into native record `ListWorkspaceOptions` on argument `options` of `listWorkspace`'],
  ['a constructor names its class', () => new addon.Shell('echo hi'), 'ObjectExpected',
    'Failed to convert JavaScript value `String` into native record `ShellOptions` on argument `options` of `Shell`'],
  ['a method names its class', () => new addon.Shell().run('echo hi'), 'ObjectExpected',
    'Failed to convert JavaScript value `String` into native record `ShellRunOptions` on argument `options` of `Shell.run`'],
  ['a u16 argument past its range', () => new addon.PtySession().resize(65536, 1), 'GenericFailure',
    'Failed to convert u32 to u16 on argument `cols` of `PtySession.resize`'],
  ['a negative u16 argument', () => new addon.PtySession().resize(80, -1), 'InvalidArg',
    'Failed to convert JavaScript value `Number -1 ` into native type `u16`: out of range on argument `rows` of `PtySession.resize`'],
  ['a nested record of the wrong type', () => addon.executeShell({ command: 'x', minimizer: null }), 'ObjectExpected',
    'Failed to convert JavaScript value `Null` into native record `MinimizerOptions` on ShellExecuteOptions.minimizer'],
  ['NaN is not a count', () => addon.grep({ pattern: 'a', path: '.', maxCount: NaN }), 'InvalidArg',
    'Failed to convert JavaScript value `Number NaN ` into native type `u32`: out of range on GrepOptions.maxCount'],
  ['a timeout is finite', () => addon.glob({ pattern: '*', path: '.', timeoutMs: Infinity }), 'InvalidArg',
    'Failed to convert JavaScript value `Number Infinity ` into native type `u32`: out of range on GlobOptions.timeoutMs'],
  ['a depth is never negative', () => addon.listWorkspace({ path: '.', maxDepth: -1 }), 'InvalidArg',
    'Failed to convert JavaScript value `Number -1 ` into native type `u32`: out of range on ListWorkspaceOptions.maxDepth'],
  ['u32 does not wrap', () => addon.fuzzyFind({ query: 'a', path: '.', maxResults: 2 ** 32 + 1 }), 'InvalidArg',
    'Failed to convert JavaScript value `Number 4294967297 ` into native type `u32`: out of range on FuzzyFindOptions.maxResults'],
  ['a numeric enum is not NaN', () => addon.isoProbe(NaN), 'InvalidArg',
    'Failed to convert napi value into enum `IsoBackendKind`. InvalidArg, Failed to convert JavaScript value `Number NaN ` into native type `i32`: out of range on argument `kind` of `isoProbe`'],
  ['a null environment', () => addon.executeShell({ command: 'x', env: null }), 'InvalidArg',
    'Failed to convert JavaScript value `Null` into native type `HashMap` on ShellExecuteOptions.env'],
  ['a null session environment', () => new addon.Shell({ sessionEnv: null }), 'InvalidArg',
    'Failed to convert JavaScript value `Null` into native type `HashMap` on ShellOptions.sessionEnv'],
  ['null rewrites', () => addon.astEdit({ rewrites: null }), 'InvalidArg',
    'Failed to convert JavaScript value `Null` into native type `HashMap` on AstReplaceOptions.rewrites'],
  // A Map lists no properties of its own: taken as a record it would be an empty one.
  ['a Map given as the environment', () => addon.executeShell({ command: 'x', env: new Map([['A', '1']]) }),
    'ObjectExpected', 'Failed to convert JavaScript value `Map` (not a plain object) into native type `HashMap` on ShellExecuteOptions.env'],
  ['a Map given as the rewrites', () => addon.astEdit({ rewrites: new Map([['a', 'b']]) }), 'ObjectExpected',
    'Failed to convert JavaScript value `Map` (not a plain object) into native type `HashMap` on AstReplaceOptions.rewrites'],
  ['a controller given as the signal', () => addon.grep({ pattern: 'a', path: '.', signal: new AbortController() }),
    'InvalidArg', 'Failed to convert JavaScript value `Object {}` into native type `AbortSignal` on GrepOptions.signal'],
  ['a null signal', () => addon.executeShell({ command: 'x', signal: null }), 'InvalidArg',
    'Failed to convert JavaScript value `Null` into native type `AbortSignal` on ShellExecuteOptions.signal'],
  ['a signal that is a number', () => addon.glob({ pattern: '*', path: '.', signal: 3 }), 'InvalidArg',
    'Failed to convert JavaScript value `Number 3 ` into native type `AbortSignal` on GlobOptions.signal'],
  ['a huge enumeration text is quoted by its start', () => addon.grep({ pattern: 'a', path: '.', mode: 'é'.repeat(1 << 20) }),
    'InvalidArg', 'value `"' + 'é'.repeat(64) + '…"` does not match any variant of enum `GrepOutputMode` on GrepOptions.mode'],
  ['a huge object is described by its start', () => addon.executeShell({ command: 'x', env: { A: { b: 'c'.repeat(1 << 20) } } }),
    'StringExpected', 'Failed to convert JavaScript value `Object {"b":"' + 'c'.repeat(58) + '…` into native type `String` on ShellExecuteOptions.env'],
  ['a path holds no NUL byte', () => addon.grep({ pattern: 'a', path: '/usr/include\0/x' }), 'InvalidArg',
    'Failed to convert JavaScript string into a native path: it contains a NUL byte at position 12 on GrepOptions.path'],
  ['callback that is not a function', () => addon.grep({ pattern: 'a', path: '.' }, 5), 'InvalidArg',
    'Failed to create threadsafe function: `Number 5 ` is not a function on argument `onMatch` of `grep`'],
  ['token input of the wrong type', () => addon.countTokens(5), 'InvalidArg',
    'Value is none of these types `String`, `Array<T>`, on argument `input` of `countTokens`'],
  ['invalid UTF-8 pattern bytes', () => addon.hasMatch('a', new Uint8Array([0xff])), 'GenericFailure',
    'Invalid UTF-8 in pattern: invalid utf-8 sequence of 1 bytes from index 0 on argument `pattern` of `hasMatch`'],
  ['cut-off UTF-8 pattern bytes', () => addon.hasMatch('a', new Uint8Array([0x61, 0xe2, 0x82])), 'GenericFailure',
    'Invalid UTF-8 in pattern: incomplete utf-8 byte sequence from index 1 on argument `pattern` of `hasMatch`'],
  ['window of the work profile', () => addon.getWorkProfile(), 'NumberExpected',
    'Failed to convert JavaScript value of type `Undefined` into native type `f64` on argument `windowSeconds` of `getWorkProfile`'],
  // A sparse list claiming the largest length fails at its first hole, not while making room for it.
  ['a token list of holes', () => addon.countTokens(holes()), 'StringExpected',
    'Failed to convert JavaScript value `Undefined` into native type `String` on argument `input` of `countTokens`'],
  ['a pattern list of holes', () => addon.astGrep({ patterns: holes() }), 'StringExpected',
    'Failed to convert JavaScript value `Undefined` into native type `String` on AstFindOptions.patterns'],
  ['a minimizer list of holes', () => new addon.Shell({ minimizer: { only: holes() } }), 'StringExpected',
    'Failed to convert JavaScript value `Undefined` into native type `String` on MinimizerOptions.only on ShellOptions.minimizer'],
];

function holes() {
  const list = [];
  list.length = 2 ** 32 - 1;
  return list;
}

test('conversion failures: status code and exact message, thrown synchronously', () => {
  for (const [what, call, code, message] of FAILURES) {
    assert.throws(call, (e) => {
      assert.equal(e.code, code, what);
      assert.equal(e.message, message, what);
      return true;
    }, what);
  }
});

test('a pending host exception wins over the conversion error', () => {
  const cases = [
    () => addon.grep({ get pattern() { throw new RangeError('from getter'); }, path: '.' }),
    () => addon.grep({ pattern: 'a', path: '.', signal: { get aborted() { throw new TypeError('from getter'); } } }),
  ];
  for (const call of cases) {
    assert.throws(call, (e) => e instanceof TypeError || e instanceof RangeError);
  }
  assert.throws(() => addon.grep({ get pattern() { throw new RangeError('from getter'); } }), { message: 'from getter' });
});

test('absent fields: undefined or missing, optional records undefined or null, extras ignored', async () => {
  const ok = [
    () => addon.htmlToMarkdown('<p>', null),
    () => addon.htmlToMarkdown('<p>', undefined),
    () => addon.htmlToMarkdown('<p>', { cleanContent: undefined, extra: 5 }),
    () => addon.grep({ pattern: 'a', path: '.', glob: undefined, unknown: {} }),
    () => addon.grep({ pattern: 'a', path: '.' }, null),
    () => addon.executeShell({ command: 'x', env: { A: '1', B: undefined }, timeoutMs: 0 }),
  ];
  for (const call of ok) {
    const p = call();
    assert.ok(p instanceof Promise);
    await p.catch(() => {});
  }
  assert.ok(new addon.Shell(null));
  assert.ok(new addon.Shell(undefined));
  assert.ok(new addon.Shell({ sessionEnv: { A: 'b' }, minimizer: { enabled: true, only: ['git'] } }));
  assert.throws(() => new addon.Shell({ snapshotPath: 3 }), { code: 'StringExpected', message: /on ShellOptions.snapshotPath$/ });
});

test('service failures reject with their own text', async () => {
  await assert.rejects(addon.isoStart(null, '/nonexistent/a', 'b'), { message: 'invalid clone source /nonexistent/a: No such file or directory (os error 2)' });
  await assert.rejects(new addon.Shell().run({ command: 'true', cwd: '/nonexistent/a' }), { code: 'GenericFailure', message: /^Failed to set cwd: / });
});

test('exports with logic of their own', () => {
  assert.equal(addon.isoBackend(), 0);
  assert.equal(addon.isoProbe().kind, 0);
  assert.deepEqual(addon.isoProbe(7), { available: true, kind: 7 });
  assert.deepEqual(Object.keys(addon.isoProbe(7)), ['available', 'kind']);
  const unavailable = [
    ['ISO_UNAVAILABLE: no zfs', true],
    ['start failed: ISO_UNAVAILABLE: x', true],
    ['ISO_UNAVAILABLE:', true],
    ['iso_unavailable: x', false],
    ['x:ISO_UNAVAILABLE: y', false],
    ['ISO_UNAVAILABLE x', false],
  ];
  for (const [message, expected] of unavailable) assert.equal(addon.isoIsUnavailableError(message), expected, message);
});
