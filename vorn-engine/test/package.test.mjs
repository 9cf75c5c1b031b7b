// The package as a Node developer meets it: the ES module and CommonJS entries, the error when the
// addon is not built, and the TypeScript declarations, checked against what the addon registers and
// converts so that the two cannot drift apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import addon, { addonPath } from './addon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const require = createRequire(import.meta.url);
const ts = require(path.join(root, 'node_modules', 'typescript'));

// The entries load the addon named by VORN_ENGINE_ADDON, which the suites share.
process.env.VORN_ENGINE_ADDON = addonPath;

test('the ES module and CommonJS entries give the catalogue unchanged', async () => {
  const esm = await import(path.join(root, 'index.js'));
  const cjs = require(path.join(root, 'index.cjs'));
  assert.equal(cjs, addon);
  assert.equal(esm.default, addon);
  const named = Object.keys(esm).filter((k) => k !== 'default');
  assert.deepEqual(new Set(named), new Set(Object.keys(addon)));
  for (const name of named) assert.equal(esm[name], addon[name], name);
});

test('without a built addon the entry names the path it tried and how to build it', () => {
  const missing = path.join(root, 'build', 'no-such-dir', 'vorn_engine.node');
  for (const entry of ['index.cjs', 'index.js']) {
    const run = spawnSync(process.execPath, ['-e', `import(${JSON.stringify(path.join(root, entry))}).catch((e) => {
      console.log(JSON.stringify({ code: e.code, message: e.message })); })`], {
      env: { ...process.env, VORN_ENGINE_ADDON: missing },
      encoding: 'utf8',
      timeout: 120000,
    });
    const error = JSON.parse(run.stdout);
    assert.equal(error.code, 'ERR_VORN_ENGINE_NOT_BUILT', entry);
    assert.ok(error.message.includes(missing), error.message);
    assert.match(error.message, /npm rebuild vorn-engine/);
  }
});

// What index.d.ts declares, read with the TypeScript parser.
function declarations() {
  const file = path.join(root, 'index.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const out = { functions: new Set(), enums: new Map(), classes: new Map(), interfaces: new Map() };
  const literal = (node) => {
    if (ts.isLiteralTypeNode(node)) {
      if (ts.isStringLiteral(node.literal)) return node.literal.text;
      if (ts.isNumericLiteral(node.literal)) return Number(node.literal.text);
    }
    return undefined;
  };
  for (const statement of source.statements) {
    if (ts.isFunctionDeclaration(statement)) out.functions.add(statement.name.text);
    if (ts.isVariableStatement(statement)) {
      for (const decl of statement.declarationList.declarations) {
        if (decl.type && ts.isTypeLiteralNode(decl.type)) {
          out.enums.set(decl.name.text, decl.type.members.map((m) => [m.name.text, literal(m.type)]));
        }
      }
    }
    if (ts.isClassDeclaration(statement)) {
      const members = {};
      for (const m of statement.members) {
        if (ts.isConstructorDeclaration(m) || !m.name) continue;
        const isStatic = m.modifiers?.some((mod) => mod.kind === ts.SyntaxKind.StaticKeyword);
        members[m.name.text] = isStatic ? 'static' : ts.isPropertyDeclaration(m) ? 'getter' : 'method';
      }
      out.classes.set(statement.name.text, members);
    }
    if (ts.isInterfaceDeclaration(statement)) {
      out.interfaces.set(statement.name.text, statement.members.filter((m) => m.name).map((m) => m.name.text));
    }
  }
  return out;
}

test('the declarations cover every export, enumeration member and class member the addon registers', () => {
  const declared = declarations();
  for (const [name, value] of Object.entries(addon)) {
    if (typeof value === 'object') {
      const members = Object.getOwnPropertyNames(value).map((m) => [m, value[m]]);
      assert.deepEqual(declared.enums.get(name), members, `enumeration ${name}`);
    } else if (/^[A-Z]/.test(name)) {
      const expected = {};
      for (const m of Object.getOwnPropertyNames(value.prototype)) {
        if (m === 'constructor') continue;
        expected[m] = Object.getOwnPropertyDescriptor(value.prototype, m).get ? 'getter' : 'method';
      }
      for (const m of Object.getOwnPropertyNames(value)) {
        if (typeof value[m] === 'function' && !['length', 'name', 'prototype'].includes(m)) expected[m] = 'static';
      }
      assert.deepEqual(declared.classes.get(name), expected, `class ${name}`);
    } else {
      assert.ok(declared.functions.has(name), `function ${name} is declared`);
    }
  }
  const exported = new Set(Object.keys(addon));
  for (const name of [...declared.functions, ...declared.enums.keys(), ...declared.classes.keys()]) {
    assert.ok(exported.has(name), `${name} is declared but not exported`);
  }
});

test('every option and result record is declared with the fields the addon converts, in order', () => {
  // The addon's records: VORN_RECORD(Name, F("jsField", member), ...).
  const records = fs.readFileSync(path.join(root, 'vorn-engine', 'src', 'exports', 'records.hpp'), 'utf8');
  const declared = declarations().interfaces;
  let count = 0;
  for (const [, name, body] of records.matchAll(/VORN_RECORD\((\w+),([^;]*)\);/g)) {
    const fields = [...body.matchAll(/F\("(\w+)"/g)].map((m) => m[1]);
    assert.deepEqual(declared.get(name), fields, `record ${name}`);
    count++;
  }
  assert.ok(count > 0, 'records were found');
});

// Type-checks the files named in tsconfig.json's folder and answers the diagnostics by file;
// `overrides` replace compiler options of tsconfig.json.
function typeCheck(files, overrides = {}) {
  const dir = path.join(here, 'types');
  const config = ts.readConfigFile(path.join(dir, 'tsconfig.json'), ts.sys.readFile).config;
  Object.assign(config.compilerOptions, overrides);
  const { options } = ts.parseJsonConfigFileContent(config, ts.sys, dir);
  const program = ts.createProgram(files.map((f) => path.join(dir, f)), options);
  const byFile = {};
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const name = d.file ? path.relative(dir, d.file.fileName) : '(options)';
    const line = d.file ? d.file.getLineAndCharacterOfPosition(d.start).line + 1 : 0;
    (byFile[name] ??= []).push(`${line}: ${ts.flattenDiagnosticMessageText(d.messageText, '\n')}`);
  }
  return byFile;
}

test('a program using every export type-checks under --strict, as ES module and CommonJS', () => {
  assert.deepEqual(typeCheck(['usage.ts', 'usage_cjs.cts']), {});
  // node16 too, where a CommonJS file reaches ES module declarations only with their resolution named.
  assert.deepEqual(typeCheck(['usage.ts', 'usage_cjs.cts'], { module: 'node16', moduleResolution: 'node16' }), {});
});

test('the declarations reject misspelt fields, missing required fields and wrong types', () => {
  const source = fs.readFileSync(path.join(here, 'types', 'misuse.ts'), 'utf8').split('\n');
  const expected = source.flatMap((text, i) => (text.endsWith('// error') ? [i + 1] : []));
  const found = (typeCheck(['misuse.ts'])['misuse.ts'] ?? []).map((d) => Number(d.split(':')[0]));
  assert.deepEqual([...new Set(found)], expected);
});

test('the tour (`npm start`) runs every section to its end without a terminal', () => {
  const run = spawnSync(process.execPath, [path.join(root, 'examples', 'tour.mjs')], {
    env: { ...process.env, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(run.status, 0, run.stderr);
  const sections = [...run.stdout.matchAll(/^== (.+)$/gm)].map((m) => m[1]);
  assert.deepEqual(sections, [
    'The package', 'Shell sessions', 'Output minimizer', 'Pseudo-terminal session', 'Processes', 'File search',
    'Structural search and rewrite', 'Code summary', 'Highlighting', 'Tokens', 'HTML to Markdown',
    'Terminal text and keys', 'Workspace isolation', 'Desktop', 'Diagnostics',
  ]);
  assert.doesNotMatch(run.stdout, /\x1b\[/);
  assert.match(run.stdout, /copy removed: true/);
  // Structural matches are reported on the lines that hold them.
  assert.match(run.stdout, /"line 2: console\.log\(.*"line 4: console\.log\(/);
  // It calls each function and class of the catalogue but these: companions of one it calls, and
  // those that would change the desktop it runs on (the clipboard, a power assertion, an observer).
  const tour = fs.readFileSync(path.join(root, 'examples', 'tour.mjs'), 'utf8');
  const uncalled = Object.keys(addon).filter((name) => typeof addon[name] === 'function' && !name.startsWith('__') &&
    !new RegExp(`engine\\.${name}\\b`).test(tour));
  assert.deepEqual(uncalled.sort(), [
    'MacAppearanceObserver', 'MacOSPowerAssertion', 'copyToClipboard', 'extractSegments', 'getSupportedLanguages',
    'invalidateFsScanCache', 'isoBackend', 'isoIsUnavailableError', 'isoProbe', 'matchesKey', 'matchesKittySequence',
    'matchesLegacySequence', 'sliceWithWidth', 'supportsLanguage',
  ]);
});

// The README as a newcomer reads it: the section on the API, its table of families and its code.
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const apiSection = readme.slice(readme.indexOf('## The API by family'), readme.indexOf('\n## ', readme.indexOf('## The API by family') + 1));

test("the README's table of families names every export once", () => {
  const named = [...apiSection.matchAll(/^\| (?!family|---)[^|]+\| (.+) \|$/gm)]
    .flatMap(([, cell]) => [...cell.matchAll(/`(\w+)`/g)].map((m) => m[1]));
  const methods = new Set(Object.values(addon).flatMap((v) => (typeof v === 'function' && v.prototype
    ? [...Object.getOwnPropertyNames(v.prototype), ...Object.getOwnPropertyNames(v)] : [])));
  const exportsNamed = named.filter((name) => name in addon);
  assert.deepEqual(named.filter((name) => !(name in addon) && !methods.has(name)), ['minimizer'], 'names that are neither exports nor members');
  assert.equal(new Set(exportsNamed).size, exportsNamed.length, 'each export once');
  const expected = Object.keys(addon).filter((name) => typeof addon[name] === 'function' && !name.startsWith('__'));
  assert.deepEqual(new Set(exportsNamed), new Set(expected));
});

test("the README's code runs as written against a small project", () => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-readme-'));
  try {
    fs.mkdirSync(path.join(project, 'src'));
    fs.writeFileSync(path.join(project, 'src', 'a.ts'), '// TODO: name it\nconsole.log("a", 1);\n');
    fs.writeFileSync(path.join(project, 'src', 'b.ts'), 'export const b = 2; // FIXME\n');
    fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "p", "version": "1.0.0", "scripts": { "test": "true" } }\n');
    // The indented blocks, with the package name and the project path put in; `source` and `code`
    // are the reader's own.
    const blocks = [...apiSection.matchAll(/(?:^ {4}.*\n)+/gm)].map((m) => m[0].replace(/^ {4}/gm, ''));
    assert.equal(blocks.length, 2);
    const program = [
      "import { createRequire } from 'node:module';",
      'const require = createRequire(import.meta.url);',
      "const source = 'def f():\\n    return 1\\n';",
      "const code = 'fn main() {}';",
      ...blocks,
    ].join('\n')
      .replaceAll("from 'vorn-engine'", `from ${JSON.stringify(path.join(root, 'index.js'))}`)
      .replaceAll("require('vorn-engine')", `require(${JSON.stringify(path.join(root, 'index.cjs'))})`)
      .replaceAll("'/repo", `'${project}`);
    const file = path.join(project, 'readme.mjs');
    fs.writeFileSync(file, program);
    // The snippet's `npm test` runs the project's script; npm is kept from looking for its own updates.
    const env = { ...process.env, npm_config_update_notifier: 'false' };
    const run = spawnSync(process.execPath, [file], { cwd: project, env, encoding: 'utf8', timeout: 120000 });
    assert.equal(run.status, 0, run.stderr);
    // The only output is the streamed chunk of `cd src && ls | wc -l`.
    assert.equal(run.stdout, '2\n');
  } finally {
    fs.rmSync(project, { recursive: true, force: true });
  }
});
