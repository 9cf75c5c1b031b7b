import { test } from 'node:test';
import assert from 'node:assert/strict';
import addon from './addon.mjs';

const CATALOGUE = [
  'astEdit', 'astGrep', 'AstMatchStrictness', 'isoDiff', 'isoStop', 'isoProbe', 'isoStart', 'isoBackend',
  'isoResolve', 'IsoChangeKind', 'IsoBackendKind', 'isoIsUnavailableError', 'htmlToMarkdown', 'parseKey',
  'matchesKey', 'KeyEventType', 'parseKittySequence', 'matchesKittySequence', 'matchesLegacySequence',
  'getWorkProfile', '__vornNativesV0_2_10', 'fuzzyFind', 'highlightCode', 'supportsLanguage',
  'getSupportedLanguages', 'grep', 'search', 'hasMatch', 'GrepOutputMode', 'listWorkspace', 'MacOSAppearance',
  'detectMacOSAppearance', 'ProcessStatus', 'glob', 'Ellipsis', 'visibleWidth', 'extractSegments',
  'sliceWithWidth', 'truncateToWidth', 'wrapTextWithAnsi', 'blockRangeAt', 'executeShell', 'applyBashFixups',
  'encodeSixel', 'Encoding', 'countTokens', 'summarizeCode', 'FileType', 'invalidateFsScanCache',
  'copyToClipboard', 'readImageFromClipboard',
];
const CLASSES = ['Shell', 'PtySession', 'Process', 'MacAppearanceObserver', 'MacOSPowerAssertion'];

test('exports list every function and enumeration in catalogue order, then the classes', () => {
  const keys = Object.keys(addon);
  assert.deepEqual(keys.slice(0, CATALOGUE.length), CATALOGUE);
  assert.deepEqual(new Set(keys.slice(CATALOGUE.length)), new Set(CLASSES));
  for (const name of CATALOGUE) {
    const isEnum = /^[A-Z]/.test(name);
    assert.equal(typeof addon[name], isEnum ? 'object' : 'function', name);
    if (!isEnum) assert.equal(addon[name].name, name, 'a function carries its JavaScript name');
  }
});

test('the version sentinel returns undefined whatever it is passed', () => {
  assert.equal(addon.__vornNativesV0_2_10(), undefined);
  assert.equal(addon.__vornNativesV0_2_10(1, 'x', {}), undefined);
});

const ENUMS = {
  AstMatchStrictness: { Cst: 'cst', Smart: 'smart', Ast: 'ast', Relaxed: 'relaxed', Signature: 'signature', Template: 'template' },
  IsoChangeKind: { Added: 0, Modified: 1, Removed: 2 },
  IsoBackendKind: { Apfs: 0, Btrfs: 1, Zfs: 2, LinuxReflink: 3, Overlayfs: 4, WindowsBlockClone: 5, Projfs: 6, Rcopy: 7 },
  KeyEventType: { Press: 1, Repeat: 2, Release: 3 },
  GrepOutputMode: { Content: 'content', Count: 'count', FilesWithMatches: 'filesWithMatches' },
  MacOSAppearance: { Dark: 'dark', Light: 'light' },
  ProcessStatus: { Running: 'running', Exited: 'exited' },
  Ellipsis: { Unicode: 0, Ascii: 1, Omit: 2 },
  Encoding: { O200kBase: 'O200kBase', Cl100kBase: 'Cl100kBase' },
  FileType: { File: 1, Dir: 2, Symlink: 3 },
};

test('enumeration objects: members in order, read-only, hidden, fixed', () => {
  for (const [name, members] of Object.entries(ENUMS)) {
    const obj = addon[name];
    assert.deepEqual(Object.getOwnPropertyNames(obj), Object.keys(members), name);
    assert.deepEqual(Object.keys(obj), [], `${name} members are not enumerable`);
    for (const [member, value] of Object.entries(members)) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(obj, member),
        { value, writable: false, enumerable: false, configurable: false }, `${name}.${member}`);
    }
  }
  assert.throws(() => { addon.FileType.File = 9; }, TypeError);
  assert.equal(addon.FileType.File, 1);
});

const INSTANCE = { writable: true, enumerable: true, configurable: true };
const CLASS_TABLE = {
  Shell: { abort: 'method', run: 'method' },
  PtySession: { kill: 'method', resize: 'method', start: 'method', write: 'method' },
  Process: {
    args: 'method', children: 'method', fromPath: 'static', fromPid: 'static', groupId: 'method',
    killTree: 'method', pid: 'getter', ppid: 'getter', status: 'method', terminate: 'method', waitForExit: 'method',
  },
  MacAppearanceObserver: { start: 'static', stop: 'method' },
  MacOSPowerAssertion: { start: 'static', stop: 'method' },
};

test('classes carry their property tables with the right attributes', () => {
  for (const [cls, props] of Object.entries(CLASS_TABLE)) {
    const C = addon[cls];
    assert.equal(typeof C, 'function');
    const names = Object.keys(props);
    assert.deepEqual(Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor'),
      names.filter((n) => props[n] !== 'static'), cls);
    for (const [name, kind] of Object.entries(props)) {
      if (kind === 'static') {
        const d = Object.getOwnPropertyDescriptor(C, name);
        assert.equal(typeof d.value, 'function');
        assert.deepEqual({ ...d, value: undefined }, { value: undefined, writable: false, enumerable: false, configurable: false }, `${cls}.${name}`);
      } else if (kind === 'getter') {
        const d = Object.getOwnPropertyDescriptor(C.prototype, name);
        assert.equal(typeof d.get, 'function');
        assert.equal(d.set, undefined, `${cls}.${name} has no setter`);
        assert.equal(d.enumerable && d.configurable, true);
      } else {
        const d = Object.getOwnPropertyDescriptor(C.prototype, name);
        assert.equal(typeof d.value, 'function');
        assert.deepEqual({ ...d, value: undefined }, { value: undefined, ...INSTANCE }, `${cls}.${name}`);
      }
    }
  }
});

test('classes without a constructor cannot be created from JavaScript', () => {
  for (const cls of ['Process', 'MacAppearanceObserver', 'MacOSPowerAssertion']) {
    assert.throws(() => new addon[cls](), { code: 'GenericFailure', message: 'Class contains no `constructor`, can not new it!' });
  }
  assert.ok(new addon.Shell() instanceof addon.Shell);
  assert.ok(new addon.PtySession() instanceof addon.PtySession);
});

test('methods called on a foreign object fail with the unwrap message', () => {
  const cases = [
    ['Shell', 'run', [{ command: 'true' }]],
    ['Shell', 'abort', []],
    ['PtySession', 'write', ['x']],
    ['Process', 'status', []],
    ['MacAppearanceObserver', 'stop', []],
  ];
  for (const [cls, method, args] of cases) {
    assert.throws(() => addon[cls].prototype[method].call({}, ...args), {
      code: 'InvalidArg',
      message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`,
    }, `${cls}.${method}`);
  }
  // The unwrap comes before the options are read.
  assert.throws(() => addon.Shell.prototype.run.call(new addon.PtySession(), {}), /unwrap exclusive reference of `Shell`/);
});

test('a second environment (a worker) gets its own exports; its teardown leaves ours working', async () => {
  const { Worker } = await import('node:worker_threads');
  const { addonPath } = await import('./addon.mjs');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const a = require(${JSON.stringify(addonPath)});
    a.isoStart(null, '/nonexistent/a', 'b').catch((e) => parentPort.postMessage({ keys: Object.keys(a), rejected: e.message,
      sameEnum: a.FileType.Dir }));
  `;
  // A run of ours in progress while the worker goes keeps running: it ends
  // when told to, after the worker's teardown.
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-worker-'));
  const go = path.join(dir, 'go');
  let output = '';
  const run = new addon.Shell().run({ command: `while [ ! -e '${go}' ]; do sleep 0.01; done; echo ran on` },
    (err, text) => { output += text; });
  const worker = new Worker(source, { eval: true });
  const [message] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  fs.writeFileSync(go, '');
  const result = await run;
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual([result.exitCode, result.cancelled, output], [0, false, 'ran on\n']);
  assert.deepEqual(message.keys, Object.keys(addon));
  const missing = 'invalid clone source /nonexistent/a: No such file or directory (os error 2)';
  assert.equal(message.rejected, missing);
  assert.equal(message.sameEnum, 2);
  assert.notEqual(addon.Shell, undefined);
  await assert.rejects(addon.isoStart(null, '/nonexistent/a', 'b'), { message: missing });
});
