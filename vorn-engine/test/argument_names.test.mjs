// Hostile positional arguments to every export, method and constructor that takes any: each
// value of a type the declarations do not allow for a parameter fails at once (a synchronous
// throw, before any work), and every conversion failure names the parameter, as index.d.ts
// names it, and the export ("… on argument `copy` of `isoStart`", "… of `PtySession.resize`").
// The parameters come from index.d.ts, so an export added there without a row here fails.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import addon from './addon.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-arguments-'));
fs.writeFileSync(path.join(dir, 'a.txt'), 'alpha\n');
const sleeper = spawn('sleep', ['60'], { stdio: 'ignore' });
after(() => {
  sleeper.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

// The declared parameters: 'name' for a function, 'Class' for a constructor, 'Class.member'
// for a method (static or not).
function declaredParameters() {
  const file = path.join(root, 'index.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const params = (node) => node.parameters.map((p) => ({
    name: p.name.getText(source),
    type: p.type ? p.type.getText(source) : 'unknown',
    optional: Boolean(p.questionToken),
    rest: Boolean(p.dotDotDotToken),
  }));
  const out = new Map();
  for (const statement of source.statements) {
    if (ts.isFunctionDeclaration(statement)) out.set(statement.name.text, params(statement));
    if (!ts.isClassDeclaration(statement)) continue;
    const cls = statement.name.text;
    for (const member of statement.members) {
      const isPrivate = member.modifiers?.some((m) => m.kind === ts.SyntaxKind.PrivateKeyword);
      if (ts.isConstructorDeclaration(member) && !isPrivate) out.set(cls, params(member));
      if (ts.isMethodDeclaration(member)) out.set(`${cls}.${member.name.getText(source)}`, params(member));
    }
  }
  return out;
}

// The kinds of value a declared type admits.
function admitted(type, optional) {
  const kinds = new Set(optional ? ['undefined'] : []);
  for (const part of type.split('|').map((t) => t.trim())) {
    if (['string', 'number', 'boolean', 'null', 'undefined'].includes(part)) kinds.add(part);
    else if (part === 'string[]') kinds.add('array');
    else if (part === 'Uint8Array') kinds.add('uint8array');
    else if (part.startsWith('StreamCallback<')) kinds.add('function');
    else if (part === 'unknown') return null;
    else if (addon[part] && typeof addon[part] === 'object') {
      // An enumeration: its members' type.
      kinds.add(typeof addon[part][Object.getOwnPropertyNames(addon[part])[0]]);
      kinds.add(`enum:${part}`);
    } else kinds.add('record');
  }
  return kinds;
}

function kindOf(value) {
  if (value === null) return 'null';
  if (value instanceof Uint8Array) return 'uint8array';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// Whether a value of kind `kind` is one the type admits. A record is read from any object
// (its fields then decide).
function admits(kinds, kind) {
  if (kinds.has(kind)) return true;
  return kinds.has('record') && ['object', 'array', 'uint8array', 'function'].includes(kind);
}

const HOSTILE = [undefined, null, 42, 'text', true, 10n, Symbol('s'), () => {}, {}, ['a'], new Uint8Array([97])];
// Numbers of the right type that the readers refuse (or an enumeration lacks).
const OUT_OF_RANGE = [NaN, -1, 65536, 2 ** 32 + 1];

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP4z8DwHwwZGP6DAQMAU78J942rZFsAAAAASUVORK5CYII=', 'base64');
const COLORS = { comment: '', keyword: '', function: '', variable: '', string: '', number: '', type: '', operator: '', punctuation: '' };
const copy = path.join(dir, 'copy');
// A valid call for each; one argument at a time is replaced. None of these runs as it is.
const BASELINES = {
  astEdit: [{ rewrites: { alpha: 'beta' }, path: dir, dryRun: true }],
  astGrep: [{ patterns: ['alpha'], path: dir }],
  isoDiff: [dir, copy, {}],
  isoStop: [7, copy],
  isoProbe: [7],
  isoStart: [7, dir, copy],
  isoResolve: [7],
  isoIsUnavailableError: ['ISO_UNAVAILABLE: x'],
  htmlToMarkdown: ['<p>x</p>', {}],
  parseKey: ['a', false],
  matchesKey: ['a', 'a', false],
  parseKittySequence: ['\x1b[97u'],
  matchesKittySequence: ['\x1b[97u', 97, 1],
  matchesLegacySequence: ['\x1b[A', 'up'],
  getWorkProfile: [1],
  fuzzyFind: [{ query: 'a', path: dir }],
  highlightCode: ['x', 'rust', COLORS],
  supportsLanguage: ['rust'],
  grep: [{ pattern: 'a', path: dir }, () => {}],
  search: ['alpha', { pattern: 'a' }],
  hasMatch: ['alpha', 'a', false, false],
  listWorkspace: [{ path: dir, maxDepth: 1 }],
  glob: [{ pattern: '*', path: dir }, () => {}],
  visibleWidth: ['abc', 4],
  extractSegments: ['abcdef', 1, 3, 2, false, 4],
  sliceWithWidth: ['abcdef', 1, 3, false, 4],
  truncateToWidth: ['abcdef', 3, 0, false, 4],
  wrapTextWithAnsi: ['abc def', 3, 4],
  blockRangeAt: [{ code: 'f()\n', lang: 'python', line: 1 }],
  executeShell: [{ command: 'true' }, () => {}],
  applyBashFixups: ['ls'],
  encodeSixel: [PNG, 2, 2],
  countTokens: ['a', 'O200kBase'],
  summarizeCode: [{ code: 'x = 1\n', lang: 'python' }],
  invalidateFsScanCache: [dir],
  copyToClipboard: ['text'],
  Shell: [{}],
  'Shell.run': [{ command: 'true' }, () => {}],
  'PtySession.start': [{ command: 'true' }, () => {}],
  'PtySession.write': ['x'],
  'PtySession.resize': [80, 24],
  'Process.fromPid': [sleeper.pid],
  'Process.fromPath': ['/bin/sleep'],
  'Process.killTree': [0],
  'Process.terminate': [{}],
  'Process.waitForExit': [{ timeoutMs: 0 }],
  'MacAppearanceObserver.start': [() => {}],
  'MacOSPowerAssertion.start': [{}],
};

// Calls `name` with `args`: whether it threw at once, and the error (or none).
async function call(name, args) {
  const [owner, member] = name.split('.');
  let result;
  try {
    if (!member) result = typeof addon[owner] === 'function' && /^[A-Z]/.test(owner) ? new addon[owner](...args) : addon[owner](...args);
    else if (typeof addon[owner][member] === 'function') result = addon[owner][member](...args);
    else {
      const self = owner === 'Process' ? addon.Process.fromPid(sleeper.pid) : new addon[owner]();
      result = self[member](...args);
    }
  } catch (error) {
    return { sync: true, error };
  }
  try {
    const settled = await result;
    if (typeof settled?.stop === 'function') settled.stop();
  } catch (error) {
    return { sync: false, error };
  }
  return { sync: false, error: null };
}

test('every failing positional argument names itself and its export', async () => {
  const declared = declaredParameters();
  const problems = [];
  for (const [name, params] of declared) {
    if (params.length === 0 || params.some((p) => p.rest)) continue;
    const base = BASELINES[name];
    assert.ok(base, `no valid call of ${name} in the table`);
    assert.equal(base.length, params.length, `${name}: the table's call has ${base.length} arguments`);
    for (const [i, param] of params.entries()) {
      const kinds = admitted(param.type, param.optional);
      const named = `on argument \`${param.name}\` of \`${name}\``;
      const wrong = HOSTILE.filter((v) => !admits(kinds, kindOf(v)));
      const inType = kinds.has('number') ? OUT_OF_RANGE : [];
      for (const value of [...wrong, ...inType]) {
        const args = base.slice();
        args[i] = value;
        const { sync, error } = await call(name, args);
        const what = `${name}(${param.name} = ${typeof value === 'symbol' ? 'Symbol' : String(value)})`;
        if (wrong.includes(value)) {
          if (!error || !sync) problems.push(`${what}: ${error ? 'rejected' : 'accepted'} instead of throwing`);
          else if (!error.message.endsWith(named)) problems.push(`${what}: ${error.code}: ${error.message}`);
        } else if (error && sync && (error.code !== 'GenericFailure' || /^Failed to convert/.test(error.message)) &&
                   !error.message.endsWith(named)) {
          // A number the reader refuses; one it takes may still fail in the service, in its own words.
          problems.push(`${what}: ${error.code}: ${error.message}`);
        }
      }
    }
  }
  assert.deepEqual(problems, []);
  for (const name of Object.keys(BASELINES)) assert.ok(declared.has(name), `${name} is not declared`);
});
