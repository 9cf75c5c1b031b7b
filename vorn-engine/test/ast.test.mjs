// astGrep, astEdit, summarizeCode and blockRangeAt end to end, over small trees written per test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { getEventListeners, setMaxListeners } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import addon, { addonPath } from './addon.mjs';

const repo = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ast-')));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let trees = 0;
function makeTree(files) {
  const root = path.join(scratch, `t${trees++}`);
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
  return root;
}

const texts = (r) => r.matches.map((m) => m.text);
const where = (r) => r.matches.map((m) => `${m.path}:${m.startLine}:${m.startColumn}`);

test('the files searched: hidden ones, not .git, node_modules only when the glob names it, no links', async () => {
  const root = makeTree({
    'b.ts': 'f(1)',
    'a/z.ts': 'f(2)',
    'a.ts': 'f(3)',
    '.eslintrc.js': 'f(4)',
    '.git/hooks/x.js': 'f(5)',
    'node_modules/m/i.js': 'f(6)',
    'notes.txt': 'f(7)',
    'back\\slash.js': 'f(8)',
    'outside/real.js': 'f(9)',
  });
  fs.symlinkSync(path.join(root, 'outside/real.js'), path.join(root, 'link.js'));
  const run = (extra) => addon.astGrep({ patterns: ['f($A)'], path: root, ...extra });

  const all = await run({});
  // Byte order of the display paths; a backslash is part of a name, not a separator.
  assert.deepEqual(where(all), ['.eslintrc.js:1:1', 'a.ts:1:1', 'a/z.ts:1:1', 'b.ts:1:1', 'back\\slash.js:1:1',
    'outside/real.js:1:1']);
  assert.equal(all.filesSearched, 6);
  assert.deepEqual(texts(await run({ glob: 'node_modules/**' })), ['f(6)']);
  assert.deepEqual(texts(await run({ glob: '*.ts' })), ['f(3)', 'f(1)']);
  assert.deepEqual(texts(await run({ glob: '**/*.ts' })), ['f(3)', 'f(2)', 'f(1)']);
  assert.equal((await run({ glob: ' \t' })).totalMatches, 6);
  // A file named by path is searched whatever the glob and wherever it lives.
  const single = await run({ path: path.join(root, 'node_modules/m/i.js'), glob: '*.py' });
  assert.deepEqual(where(single), ['i.js:1:1']);
  // A link named by path is searched as its target.
  assert.deepEqual(where(await run({ path: path.join(root, 'link.js') })), ['real.js:1:1']);

  const saved = process.cwd();
  process.chdir(root);
  try {
    assert.equal((await run({ path: undefined })).totalMatches, 6);
    assert.deepEqual(texts(await run({ path: '  a  ' })), ['f(2)']);
  } finally {
    process.chdir(saved);
  }
  await assert.rejects(run({ path: path.join(root, 'missing') }),
    { code: 'GenericFailure', message: 'Path not found: No such file or directory (os error 2)' });
  await assert.rejects(run({ glob: '[' }), { message: /^Invalid glob pattern: / });
});

test('a pattern per language finds what it should', async () => {
  const cases = [
    ['javascript', 'a.js', 'const x = foo(1);\nfoo(bar(2), 3);\nfoo();\n', 'foo($A)', ['foo(1)']],
    ['javascript', 'a.js', 'foo(1, 2);\nfoo();\nbar(1);\n', 'foo($$$ARGS)', ['foo(1, 2)', 'foo()']],
    ['typescript', 'a.ts', 'let a: number = 1;\nlet b: string = "s";\nlet c = 2;\n', 'let $N: $T = $V', ['let a: number = 1;', 'let b: string = "s";']],
    ['python', 'a.py', 'def f(x):\n    return x\n\ndef g():\n    pass\n', 'def $F($$$P):\n    return $R', ['def f(x):\n    return x']],
    ['python', 'a.py', 'print(a == a)\nprint(a == b)\n', '$X == $X', ['a == a']],
    ['rust', 'a.rs', 'fn main() {\n    let v = x.unwrap();\n    y.unwrap_or(1);\n}\n', '$E.unwrap()', ['x.unwrap()']],
    ['go', 'a.go', 'package p\n\nfunc f() error {\n\tif err != nil {\n\t\treturn err\n\t}\n\treturn nil\n}\n',
      'if err != nil { return err }', ['if err != nil {\n\t\treturn err\n\t}']],
    ['c', 'a.c', 'int main(void) {\n  char *p = malloc(10);\n  free(p);\n  return 0;\n}\n', 'free($P);', ['free(p);']],
    ['c', 'a.c', 'int f(int a) { return a + 1; }\nint g(void) { return 0; }\n', 'return $X + 1;', ['return a + 1;']],
  ];
  for (const [lang, name, code, pattern, want] of cases) {
    const root = makeTree({ [name]: code });
    const inferred = await addon.astGrep({ patterns: [pattern], path: root });
    assert.deepEqual(texts(inferred), want, `${lang}: ${pattern}`);
    assert.deepEqual(inferred.parseErrors, undefined, `${lang}: ${pattern}`);
    assert.deepEqual(texts(await addon.astGrep({ patterns: [pattern], path: root, lang })), want, `${lang} given`);
  }
});

test('results: order, columns in characters, captures, paging, problems', async () => {
  const root = makeTree({
    'a.js': 'foo(foo(x));\nconst s = "é"; foo(1);\n',
    'b.js': 'foo(2);\nfunction (\n',
    'c.py': 'foo(3)\n',
  });
  const grep = (extra) => addon.astGrep({ patterns: ['foo($A)'], path: root, ...extra });
  const all = await grep({ includeMeta: true });
  assert.deepEqual(where(all), ['a.js:1:1', 'a.js:1:5', 'a.js:2:16', 'b.js:1:1', 'c.py:1:1']);
  assert.deepEqual(all.matches[0], {
    path: 'a.js', text: 'foo(foo(x))', byteStart: 0, byteEnd: 11, startLine: 1, startColumn: 1, endLine: 1,
    endColumn: 12, metaVariables: { A: 'foo(x)' },
  });
  assert.equal(all.matches[2].byteStart, 29);  // "é" is two bytes, one column
  assert.deepEqual(all.parseErrors, ['b.js: parse error (syntax tree contains error nodes)']);
  assert.deepEqual([all.totalMatches, all.filesWithMatches, all.filesSearched, all.limitReached], [5, 3, 3, false]);
  assert.ok(!('metaVariables' in (await grep({})).matches[0]));

  // A page is a window of the whole ordering; the counts do not change with it.
  const pages = [[undefined, undefined, 5, false], [0, 2, 2, true], [3, 2, 2, false], [3, 1, 1, true], [9, 1, 0, false],
    [0, 0, 1, true]];
  for (const [offset, limit, n, reached] of pages) {
    const page = await grep({ offset, limit });
    assert.deepEqual(where(page), where(all).slice(offset ?? 0, (offset ?? 0) + n), `offset ${offset} limit ${limit}`);
    assert.equal(page.limitReached, reached, `offset ${offset} limit ${limit}`);
    assert.deepEqual([page.totalMatches, page.filesWithMatches], [5, 3]);
  }
  // A pattern given twice (once with blanks around it) is searched once; context changes nothing.
  assert.equal((await grep({ patterns: ['foo($A)', '  foo($A)\n'], context: 3 })).totalMatches, 5);
  // Two patterns matching one node give two records, side by side.
  assert.deepEqual(where(await grep({ patterns: ['foo($A)', 'foo(1)'], path: path.join(root, 'a.js') })),
    ['a.js:1:1', 'a.js:1:5', 'a.js:2:16', 'a.js:2:16']);

  for (const patterns of [undefined, [], ['  ', '']]) {
    await assert.rejects(grep({ patterns }),
      { code: 'GenericFailure', message: '`patterns` is required and must include at least one non-empty pattern' });
  }
  assert.throws(() => addon.astGrep({ patterns: ['x'], context: 'three' }), { message: /on AstFindOptions\.context$/ });
  await assert.rejects(addon.astGrep({}), { message: /^`patterns` is required/ });

  const cobol = await grep({ lang: 'cobol', limit: 1 });
  assert.equal(cobol.filesSearched, 3);
  assert.equal(cobol.parseErrors.length, 3);
  assert.match(cobol.parseErrors[0], /^foo\(\$A\): a\.js: GenericFailure, Unsupported language 'cobol'\. Supported: astro, bash, /);
  const badPattern = await grep({ patterns: ['a; b', 'foo($A)'] });
  assert.equal(badPattern.totalMatches, 5);
  assert.match(badPattern.parseErrors[0], /^a; b: a\.js: GenericFailure, Invalid pattern: /);
  // A language without a grammar answers with the unsupported-language text.
  const astro = await addon.astGrep({ patterns: ['x'], path: makeTree({ 'a.astro': 'x' }) });
  assert.match(astro.parseErrors[0], /Unsupported language 'astro': no tree-sitter grammar for it is built into this engine/);

  const empty = await addon.astGrep({ patterns: ['x'], path: makeTree({ 'notes.txt': 'x' }) });
  assert.deepEqual(empty, { matches: [], totalMatches: 0, filesWithMatches: 0, filesSearched: 0, limitReached: false });
  const notUtf8 = await addon.astGrep({ patterns: ['x'], path: makeTree({ 'a.js': Buffer.from([0x78, 0xff]) }) });
  assert.deepEqual(notUtf8.parseErrors, ['x: a.js: stream did not contain valid UTF-8']);
});

test('with a lang only files of that language are searched', async () => {
  const root = makeTree({ 'a.ts': 'f(1)', 'b.tsx': 'f(2)', 'package.json': '{"f": 1}', 'c.h': 'f(3);', 'd.c': 'f(4);' });
  assert.deepEqual(where(await addon.astGrep({ patterns: ['f($A)'], path: root, lang: 'typescript' })), ['a.ts:1:1']);
  // A header belongs to C, C++ and Objective-C alike.
  assert.deepEqual(where(await addon.astGrep({ patterns: ['f($A)'], path: root, lang: 'cpp' })), ['c.h:1:1']);
  // A file named by path is taken with the given language.
  assert.equal((await addon.astGrep({ patterns: ['f($A)'], path: path.join(root, 'a.ts'), lang: 'tsx' })).totalMatches, 1);
});

test('a large page of "$A" keeps only what it returns, and returns the right ones', async () => {
  const lines = [];
  for (let i = 0; i < 2000; i++) lines.push(`v${i} = [${i}, ${i + 1}];`);
  const root = makeTree({ 'a.js': lines.join('\n'), 'b.js': 'x' });
  const full = await addon.astGrep({ patterns: ['$A'], path: root, limit: 1000000 });
  assert.ok(full.totalMatches > 10000);
  assert.equal(full.matches.length, full.totalMatches);
  for (const [offset, limit] of [[0, 1], [5000, 3], [full.totalMatches - 2, 5]]) {
    const page = await addon.astGrep({ patterns: ['$A'], path: root, offset, limit });
    assert.deepEqual(page.matches, full.matches.slice(offset, offset + limit));
    assert.equal(page.totalMatches, full.totalMatches);
  }
});


// Many files are searched at once, the largest first and those with large trees apart: pages that cross files, the counts and
// the problems come out as a search file after file gives them.
test('many files: pages across files, counts and problems in file order', async () => {
  const files = {};
  const expected = [];
  const problems = [];
  for (let i = 0; i < 300; i++) {
    const name = `d${i % 7}/f${String(i).padStart(3, '0')}.js`;
    const calls = i % 4;  // 0 to 3 matches, some files none
    const broken = i % 23 === 0;
    files[name] = Array.from({ length: calls }, (_, k) => `g(${i}, ${k});`).join('\n') + (broken ? '\nlet = ;' : '');
    // Large files, broken ones among them, scattered through the list.
    if (i % 50 === 5 || i % 115 === 0) files[name] += `\n// ${'x'.repeat(300000)}`;
    // Files of some tens of kilobytes, minified ones (one long line) among them.
    if (i % 37 === 3) files[name] += '\n' + `h(${i});`.repeat(12000);
    if (i % 41 === 7) files[name] += `\n// ${'y'.repeat(60000)}`.repeat(2);
    // Minified files (one long line from their start), whose trees are large: searched a few
    // at a time, ahead of the files before them.
    if (i % 73 === 4) files[name] += `h(${i});`.repeat(10000);
    if (broken) problems.push(`${name}: parse error (syntax tree contains error nodes)`);
    if (i % 31 === 0) files[`d${i % 7}/bad${i}.js`] = Buffer.from([0x66, 0xff, 0x0a]);
  }
  const root = makeTree(files);
  const names = Object.keys(files).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const allProblems = [];
  for (const name of names) {
    if (name.includes('/bad')) {
      allProblems.push(`g($A, $B): ${name}: stream did not contain valid UTF-8`);
      continue;
    }
    if (problems.includes(name + ': parse error (syntax tree contains error nodes)')) {
      allProblems.push(`${name}: parse error (syntax tree contains error nodes)`);
    }
    const i = Number(name.slice(name.indexOf('/f') + 2, -3));
    for (let k = 0; k < i % 4; k++) expected.push(`${name}:${k + 1}:g(${i}, ${k})`);
  }
  const show = (r) => r.matches.map((m) => `${m.path}:${m.startLine}:${m.text}`);
  const full = await addon.astGrep({ patterns: ['g($A, $B)'], path: root, limit: 100000 });
  assert.deepEqual(show(full), expected);
  assert.deepEqual(full.parseErrors, allProblems);
  assert.equal(full.filesWithMatches, names.filter((n) => !n.includes('/bad') && Number(n.slice(-6, -3)) % 4).length);
  for (const [offset, limit] of [[0, 1], [7, 50], [expected.length - 3, 10], [expected.length, 5]]) {
    const page = await addon.astGrep({ patterns: ['g($A, $B)'], path: root, offset, limit });
    assert.deepEqual(show(page), expected.slice(offset, offset + limit));
    assert.equal(page.totalMatches, expected.length);
    assert.equal(page.limitReached, expected.length - offset > limit);
    assert.deepEqual(page.parseErrors, allProblems);
  }
});
test('files with errors are reported where no pattern can match, searched again, copied or changed', async () => {
  const root = makeTree({ 'a/x.js': 'let = ;\n', 'b/x.js': 'let = ;\n', 'c.js': 'f(1);\n', 'd.ts': 'let = ;\n' });
  const reported = (names) => names.map((n) => `${n}: parse error (syntax tree contains error nodes)`);
  // `zzz` occurs in no file, so none can match; `f($A)` can in c.js only.
  const steps = [
    ['first search', null, ['a/x.js', 'b/x.js', 'd.ts']],
    ['the same again', null, ['a/x.js', 'b/x.js', 'd.ts']],
    ['one copy fixed', ['a/x.js', 'let y = 1;\n'], ['b/x.js', 'd.ts']],
    ['a clean file broken', ['c.js', 'f(1);\nlet = ;\n'], ['b/x.js', 'c.js', 'd.ts']],
  ];
  for (const [step, change, want] of steps) {
    if (change) fs.writeFileSync(path.join(root, change[0]), change[1]);
    for (const pattern of ['zzz($A)', 'f($A)']) {
      const r = await addon.astGrep({ patterns: [pattern], path: root });
      assert.deepEqual(r.parseErrors, reported(want), `${step}: ${pattern}`);
      assert.equal(r.filesSearched, 4, `${step}: ${pattern}`);
    }
  }
});

test('minified code past 16 MiB is reported as too large, not parsed; the other files are searched', async () => {
  const size = 16 * 1024 * 1024 + 4;
  const root = makeTree({ 'min.js': 'f(1);'.repeat(size / 5), 'ok.js': 'f(2);\n' });
  const r = await addon.astGrep({ patterns: ['f($A)'], path: root });
  assert.deepEqual(r.matches.map((m) => `${m.path}:${m.text}`), ['ok.js:f(2)']);
  assert.deepEqual(r.parseErrors, [`f($A): min.js: File too large: ${size} bytes of code with hardly a line break, ` +
    'more than the limit of 16777216 bytes for such a file']);
});

// Literal code patterns match exactly where a fixed-string search finds the text, file by file.
test('literal patterns count as rg -c -F does', { skip: spawnSync('rg', ['--version']).status !== 0 && 'rg not installed' }, async () => {
  const cases = [
    [repo, '**/*.hpp', '#pragma once', 'cpp'],
    // (Written in two pieces so that this file does not hold the text a second time.)
    [repo, 'vorn-engine/test/*.mjs', "import assert from " + "'node:assert/strict';", undefined],
    [path.join(repo, 'node_modules'), '**/*.js', "'use strict'", 'javascript'],
  ];
  for (const [dir, glob, pattern, lang] of cases) {
    const r = await addon.astGrep({ patterns: [pattern], path: dir, glob, lang, limit: 1e9 });
    const ours = {};
    for (const m of r.matches) ours[m.path] = (ours[m.path] ?? 0) + 1;
    // The compiler package quotes the directive inside its own messages, which text search counts.
    for (const p of Object.keys(ours)) if (p.startsWith('typescript/')) delete ours[p];
    const rg = spawnSync('rg', ['-c', '-F', '-uu', '-g', glob, '-g', '!**/node_modules/**', '-g', '!build*/**',
      '-g', '!.git/**', '-g', '!typescript/**', '--', pattern, '.'], { cwd: dir, encoding: 'utf8' });
    const theirs = {};
    for (const line of rg.stdout.split('\n').filter(Boolean)) {
      const at = line.lastIndexOf(':');
      theirs[line.slice(2, at)] = Number(line.slice(at + 1));
    }
    assert.ok(Object.keys(theirs).length > 3, `${pattern}: rg found too little to compare`);
    assert.deepEqual(ours, theirs, pattern);
  }
});

test('astEdit: dry run, writing, re-indentation, limits, overlaps', async () => {
  const source = 'function f() {\n  if (a) {\n    g(1);\n  }\n}\nh(2);\n';
  const root = makeTree({ 'a.js': source, 'b.js': 'g(3);\nh(4);\n', 'package.json': '{"g": 1}' });
  const edit = (extra) => addon.astEdit({ rewrites: { 'g($A)': 'k($A)' }, path: root, lang: 'javascript', ...extra });

  const dry = await edit({});
  assert.equal(dry.applied, false);
  assert.deepEqual(dry.changes[0], {
    path: 'a.js', before: 'g(1)', after: 'k(1)', byteStart: 30, byteEnd: 34, deletedLength: 4, startLine: 3,
    startColumn: 5, endLine: 3, endColumn: 9,
  });
  assert.deepEqual(dry.fileChanges, [{ path: 'a.js', count: 1 }, { path: 'b.js', count: 1 }]);
  assert.deepEqual([dry.totalReplacements, dry.filesTouched, dry.filesSearched, dry.limitReached], [2, 2, 2, false]);
  assert.equal(fs.readFileSync(path.join(root, 'a.js'), 'utf8'), source);

  const cases = [
    // [rewrites, options, want a.js, want b.js, limitReached]
    [{ 'g($A)': 'k($A)' }, {}, source.replace('g(1)', 'k(1)'), 'k(3);\nh(4);\n', false],
    [{ 'g($A)': 'k($A)', 'h($A)': 'm($A)' }, { maxReplacements: 2 }, source.replace('g(1)', 'k(1)').replace('h(2)', 'm(2)'), 'g(3);\nh(4);\n', true],
    [{ 'g($A)': 'k($A)' }, { maxFiles: 1 }, source.replace('g(1)', 'k(1)'), 'g(3);\nh(4);\n', true],
    // A multi-line replacement takes the indentation of the place it lands.
    [{ 'if ($C) { $$$B }': 'if (!($C)) {\n  return;\n}\n$$$B' }, {},
      'function f() {\n  if (!(a)) {\n    return;\n  }\n  g(1);\n}\nh(2);\n', 'g(3);\nh(4);\n', false],
    // An empty replacement deletes the match.
    [{ 'h($A);': '' }, {}, 'function f() {\n  if (a) {\n    g(1);\n  }\n}\n\n', 'g(3);\n\n', false],
  ];
  for (const [rewrites, options, wantA, wantB, reached] of cases) {
    fs.writeFileSync(path.join(root, 'a.js'), source);
    fs.writeFileSync(path.join(root, 'b.js'), 'g(3);\nh(4);\n');
    const r = await addon.astEdit({ rewrites, path: root, lang: 'javascript', dryRun: false, ...options });
    const label = JSON.stringify([rewrites, options]);
    assert.equal(r.applied, true, label);
    assert.equal(r.limitReached, reached, label);
    assert.equal(fs.readFileSync(path.join(root, 'a.js'), 'utf8'), wantA, label);
    assert.equal(fs.readFileSync(path.join(root, 'b.js'), 'utf8'), wantB, label);
  }
  // Exactly as many matches as allowed is no limit reached.
  fs.writeFileSync(path.join(root, 'b.js'), 'g(3);\ng(4);\n');
  const exact = await addon.astEdit({ rewrites: { 'g($A)': 'k($A)' }, path: path.join(root, 'b.js'), maxReplacements: 2 });
  assert.deepEqual([exact.totalReplacements, exact.limitReached], [2, false]);

  // A match and a match inside it: listed in a dry run, refused when writing, nothing written.
  const nested = makeTree({ 'n.js': 'x = a + b + c;\n', 'o.js': 'y = d + e;\n' });
  const plus = { rewrites: { '$A + $B': 'add($A, $B)' }, path: nested, lang: 'javascript' };
  assert.equal((await addon.astEdit(plus)).totalReplacements, 3);
  await assert.rejects(addon.astEdit({ ...plus, dryRun: false }),
    { message: 'Overlapping replacements detected; refine pattern to avoid ambiguous edits' });
  assert.equal(fs.readFileSync(path.join(nested, 'o.js'), 'utf8'), 'y = d + e;\n');
  // Matches that only touch are both applied.
  const touch = makeTree({ 't.js': 'a;b;\n' });
  await addon.astEdit({ rewrites: { 'a;': 'x;', 'b;': 'y;' }, path: touch, dryRun: false });
  assert.equal(fs.readFileSync(path.join(touch, 't.js'), 'utf8'), 'x;y;\n');
});

test('astEdit: thousands of nested matches each carry their whole text, in the right characters', async () => {
  // Text before the matches and inside each level is not ASCII (two, three and four UTF-8 bytes),
  // so byte offsets, columns and the strings' characters all have to agree.
  const n = 3000;
  const open = (i) => `("é😀${i}" + `;
  // Each level's text, with its length in UTF-8 bytes and in characters (code points).
  const levels = ['"ü😀"'];
  const sizes = [[Buffer.byteLength(levels[0]), [...levels[0]].length]];
  for (let i = 1; i <= n; i++) {
    levels.push(`${open(i)}${levels[i - 1]})`);
    sizes.push([Buffer.byteLength(open(i)) + sizes[i - 1][0] + 1, [...open(i)].length + sizes[i - 1][1] + 1]);
  }
  const head = '// naïve ✓ 😀\n';
  const line = `let a = ${levels[n]};`;
  const source = `${head}${line}\nlet b = ${levels[2]};\n`;
  const root = makeTree({ 'n.js': source });

  const r = await addon.astEdit({ rewrites: { '($A)': '⟦$A|$A⟧' }, path: root, lang: 'javascript' });
  assert.equal(r.changes.length, n + 2);
  assert.deepEqual([r.totalReplacements, r.filesTouched, r.fileChanges], [n + 2, 1, [{ path: 'n.js', count: n + 2 }]]);
  // Pre-order: the outermost first, then each one inside it; then the two of the second line.
  let byte = Buffer.byteLength(head) + 8;
  let column = 9;
  for (let i = n, k = 0; i >= 1; i--, k++) {
    const text = levels[i];
    const inner = text.slice(1, -1);
    const [size, chars] = sizes[i];
    const want = {
      path: 'n.js', before: text, after: `⟦${inner}|${inner}⟧`, byteStart: byte, byteEnd: byte + size,
      deletedLength: size, startLine: 2, startColumn: column, endLine: 2, endColumn: column + chars,
    };
    const got = r.changes[k];
    // Compared field by field: a failure names the fields instead of printing the long texts.
    const wrong = Object.keys(want).filter((key) => got[key] !== want[key]);
    assert.deepEqual(wrong.map((key) => [key, typeof want[key] === 'string' ? '(text)' : got[key]]),
      wrong.map((key) => [key, typeof want[key] === 'string' ? '(another text)' : want[key]]), `change ${k}`);
    byte += Buffer.byteLength(open(i));
    column += [...open(i)].length;
  }
  for (let k = n; k < n + 2; k++) assert.equal(r.changes[k].startLine, 3);
  assert.deepEqual(r.changes.slice(n).map((c) => [c.before, c.after]),
    [[levels[2], `⟦${levels[2].slice(1, -1)}|${levels[2].slice(1, -1)}⟧`], [levels[1], `⟦${levels[1].slice(1, -1)}|${levels[1].slice(1, -1)}⟧`]]);

  // Writing nested matches is refused and leaves the file; matches side by side are written.
  await assert.rejects(addon.astEdit({ rewrites: { '($A)': '[$A]' }, path: root, lang: 'javascript', dryRun: false }),
    { message: 'Overlapping replacements detected; refine pattern to avoid ambiguous edits' });
  assert.equal(fs.readFileSync(path.join(root, 'n.js'), 'utf8'), source);
  const written = await addon.astEdit({ rewrites: { 'let $X = ($A);': 'let $X = [$A, "√"];' }, path: root, lang: 'javascript', dryRun: false });
  const inner = (i) => levels[i].slice(1, -1);
  assert.deepEqual(written.changes.map((c) => [c.before, c.after, c.startColumn]),
    [[line, `let a = [${inner(n)}, "√"];`, 1], [`let b = ${levels[2]};`, `let b = [${inner(2)}, "√"];`, 1]]);
  assert.equal(fs.readFileSync(path.join(root, 'n.js'), 'utf8'), `${head}let a = [${inner(n)}, "√"];\nlet b = [${inner(2)}, "√"];\n`);
});

test('astEdit: what it refuses, what it reports, and what it leaves alone', async () => {
  const root = makeTree({ 'a.ts': 'f(1);\n', 'package.json': '{"f": 1}\n', 'b.py': 'f(2)\n', 'broken.ts': 'f(3);\n}}\n' });
  const edit = (extra) => addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: root, ...extra });
  const failures = [
    [{ rewrites: undefined }, '`rewrites` is required and must include at least one pattern->rewrite mapping'],
    [{ rewrites: {} }, '`rewrites` is required and must include at least one pattern->rewrite mapping'],
    [{ rewrites: { '': 'x' } }, '`rewrites` keys must be non-empty pattern strings'],
    [{}, '`lang` is required for ast_edit when path/glob resolves to multiple languages: json, python, typescript'],
    [{ glob: '*.txt' }, '`lang` is required for ast_edit when no files match path/glob'],
    [{ lang: 'cobol' }, /^Unsupported language 'cobol'\. Supported: /],
    [{ lang: 'typescript', failOnParseError: true }, 'broken.ts: parse error (syntax tree contains error nodes)'],
    [{ lang: 'typescript', rewrites: { 'a; b': 'x' }, failOnParseError: true }, /^Invalid pattern: /],
  ];
  for (const [options, message] of failures) {
    await assert.rejects(edit(options), { code: 'GenericFailure', message }, JSON.stringify(options));
  }
  assert.deepEqual(await edit({ lang: 'typescript', glob: '*.txt' }), {
    changes: [], fileChanges: [], totalReplacements: 0, filesTouched: 0, filesSearched: 0, applied: false,
    limitReached: false,
  });

  // An edit for typescript never touches package.json; a file with a syntax error is skipped.
  const r = await edit({ lang: 'typescript', dryRun: false });
  assert.deepEqual(r.fileChanges, [{ path: 'a.ts', count: 1 }]);
  assert.deepEqual(r.parseErrors, ['broken.ts: parse error (syntax tree contains error nodes)']);
  assert.equal(fs.readFileSync(path.join(root, 'a.ts'), 'utf8'), 'g(1);\n');
  assert.equal(fs.readFileSync(path.join(root, 'package.json'), 'utf8'), '{"f": 1}\n');
  assert.equal(fs.readFileSync(path.join(root, 'broken.ts'), 'utf8'), 'f(3);\n}}\n');
  const badRewrite = await edit({ lang: 'typescript', rewrites: { 'a; b': 'x', 'g($A)': 'g($A)' } });
  assert.match(badRewrite.parseErrors[0], /^a; b: GenericFailure, Invalid pattern: /);

  // A rewrite that reproduces its match counts, but writes nothing.
  const ino = fs.statSync(path.join(root, 'a.ts')).ino;
  const same = await addon.astEdit({ rewrites: { 'g($A)': 'g($A)' }, path: root, lang: 'typescript', dryRun: false });
  assert.deepEqual([same.totalReplacements, same.filesTouched, same.applied], [1, 1, true]);
  assert.equal(fs.statSync(path.join(root, 'a.ts')).ino, ino);
});

test('astEdit writes atomically: the mode stays, links are not followed', async () => {
  const root = makeTree({ 'src/a.js': 'f(1);\n', 'outside/real.js': 'f(2);\n' });
  fs.chmodSync(path.join(root, 'src/a.js'), 0o640);
  fs.symlinkSync(path.join(root, 'outside/real.js'), path.join(root, 'src/link.js'));
  const ino = fs.statSync(path.join(root, 'src/a.js')).ino;
  const r = await addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: path.join(root, 'src'), dryRun: false });
  assert.deepEqual(r.fileChanges, [{ path: 'a.js', count: 1 }]);
  const st = fs.statSync(path.join(root, 'src/a.js'));
  assert.equal(st.mode & 0o777, 0o640);
  assert.notEqual(st.ino, ino);
  assert.equal(fs.readFileSync(path.join(root, 'src/a.js'), 'utf8'), 'g(1);\n');
  assert.equal(fs.readFileSync(path.join(root, 'outside/real.js'), 'utf8'), 'f(2);\n');
  assert.ok(fs.lstatSync(path.join(root, 'src/link.js')).isSymbolicLink());
  assert.deepEqual(fs.readdirSync(path.join(root, 'src')).sort(), ['a.js', 'link.js']);
});

// Run as a user other than root (who may write anywhere) so that a read-only directory refuses.
test('astEdit: a failure part-way names the files already written', async () => {
  const root = makeTree({ 'a.js': 'f(1);\n', 'ro/b.js': 'f(2);\n', 'z.js': 'f(3);\n' });
  fs.chmodSync(path.join(root, 'ro'), 0o555);
  const script = `const a = require(${JSON.stringify(addonPath)});
    a.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: ${JSON.stringify(root)}, dryRun: false })
      .then(() => console.log('resolved'), (e) => console.log(e.message));`;
  let out;
  if (process.getuid() === 0) {
    for (const dir of [scratch, root, path.join(root, 'ro')]) fs.chmodSync(dir, 0o755);
    fs.chmodSync(path.join(root, 'ro'), 0o555);
    for (const f of ['a.js', 'ro/b.js', 'z.js']) fs.chownSync(path.join(root, f), 65534, 65534);
    fs.chownSync(root, 65534, 65534);
    out = spawnSync(process.execPath, ['-e', script], { uid: 65534, gid: 65534, encoding: 'utf8', timeout: 120000 });
  } else {
    out = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  }
  assert.equal(out.stdout.trim(),
    `Failed to write ${path.join(root, 'ro/b.js')}: Permission denied (os error 13); files already written: a.js`, out.stderr);
  assert.equal(fs.readFileSync(path.join(root, 'a.js'), 'utf8'), 'g(1);\n');
  assert.equal(fs.readFileSync(path.join(root, 'ro/b.js'), 'utf8'), 'f(2);\n');
  assert.equal(fs.readFileSync(path.join(root, 'z.js'), 'utf8'), 'f(3);\n');
  fs.chmodSync(path.join(root, 'ro'), 0o755);
});

test('summarizeCode and blockRangeAt through the addon', () => {
  assert.throws(() => addon.summarizeCode({}), { code: 'InvalidArg', message: 'Missing field `code`' });
  assert.throws(() => addon.blockRangeAt({ code: 'x' }), { code: 'InvalidArg', message: 'Missing field `line`' });
  const code = 'import a\nimport b\nimport c\nimport d\n\ndef f():\n    x = 1\n    y = 2\n    z = 3\n    w = 4\n    return x\n';
  assert.deepEqual(addon.summarizeCode({ code, path: 'm.py' }), {
    parsed: true, elided: true, totalLines: 11,
    segments: [
      { kind: 'kept', startLine: 1, endLine: 1, text: 'import a' },
      { kind: 'elided', startLine: 2, endLine: 3 },
      { kind: 'kept', startLine: 4, endLine: 7, text: 'import d\n\ndef f():\n    x = 1' },
      { kind: 'elided', startLine: 8, endLine: 10 },
      { kind: 'kept', startLine: 11, endLine: 11, text: '    return x' },
    ],
    language: 'python',
  });
  const unknown = addon.summarizeCode({ code: 'a\nb', lang: 'cobol' });
  assert.deepEqual(unknown, { parsed: false, elided: false, totalLines: 2, segments: [{ kind: 'kept', startLine: 1, endLine: 2, text: 'a\nb' }] });
  assert.deepEqual(addon.blockRangeAt({ code, lang: 'py', line: 6 }), { startLine: 6, endLine: 11 });
  for (const options of [{ code, lang: 'py', line: 0 }, { code: '', lang: 'py', line: 1 }, { code, lang: 'cobol', line: 6 }]) {
    assert.equal(addon.blockRangeAt(options), null);
  }
});

test('deep nesting is searched, summarised and looked up without running out of stack', async () => {
  const depth = 100000;
  const json = `${'['.repeat(depth)}1${']'.repeat(depth)}\n`;
  const expr = `x = ${'('.repeat(20000)}y${')'.repeat(20000)};\n`;
  const root = makeTree({ 'deep.json': json, 'deep.js': expr });
  const r = await addon.astGrep({ patterns: ['1'], path: root, lang: 'json' });
  assert.equal(r.totalMatches, 1);
  assert.equal((await addon.astGrep({ patterns: ['y'], path: root, lang: 'javascript' })).totalMatches, 1);
  const edited = await addon.astEdit({ rewrites: { y: 'z' }, path: root, lang: 'javascript', dryRun: false });
  assert.equal(edited.totalReplacements, 1);
  assert.equal(addon.summarizeCode({ code: json, lang: 'json' }).totalLines, 1);
  assert.deepEqual(addon.blockRangeAt({ code: expr, lang: 'javascript', line: 1 }), { startLine: 1, endLine: 1 });
});

test('abort: before the call, by deadline, and no listener left on a shared signal', async () => {
  const root = makeTree({ 'a.js': 'f(1);\n' });
  const fired = new AbortController();
  fired.abort();
  await assert.rejects(addon.astGrep({ patterns: ['f($A)'], path: root, signal: fired.signal }), { name: 'AbortError' });
  await assert.rejects(addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: root, dryRun: false, signal: fired.signal }),
    { name: 'AbortError' });
  assert.equal(fs.readFileSync(path.join(root, 'a.js'), 'utf8'), 'f(1);\n');
  await assert.rejects(addon.astGrep({ patterns: ['f($A)'], path: root, timeoutMs: 0 }), { message: 'Aborted: Timeout' });

  const shared = new AbortController();
  setMaxListeners(100, shared.signal);
  const calls = [];
  for (let i = 0; i < 20; i++) {
    calls.push(addon.astGrep({ patterns: ['f($A)'], path: root, signal: shared.signal }));
    calls.push(addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: root, signal: shared.signal }));
  }
  assert.ok(getEventListeners(shared.signal, 'abort').length > 0);
  await Promise.all(calls);
  assert.equal(getEventListeners(shared.signal, 'abort').length, 0);
});

test('astEdit leaves a file whose rewrite would not parse, and keeps the code beside comments', async () => {
  const root = makeTree({ 'a.js': 'const m = a ?? /* @__PURE__ */ new Map();\nf(1);\n', 'b.js': 'f(2);\n' });
  const broken = { 'f($A)': 'g($A' };
  for (const dryRun of [true, false]) {
    const r = await addon.astEdit({ rewrites: broken, path: root, lang: 'javascript', dryRun });
    assert.deepEqual([r.totalReplacements, r.filesTouched, r.fileChanges, r.changes], [0, 0, [], []]);
    assert.deepEqual(r.parseErrors, ['a.js: the rewrite would add parse errors; file left unchanged',
      'b.js: the rewrite would add parse errors; file left unchanged']);
  }
  await assert.rejects(addon.astEdit({ rewrites: broken, path: root, lang: 'javascript', dryRun: false, failOnParseError: true }),
    { message: 'a.js: the rewrite would add parse errors; file left unchanged' });
  assert.equal(fs.readFileSync(path.join(root, 'b.js'), 'utf8'), 'f(2);\n');

  // A template that repeats a large capture would grow the file past what a file read for
  // matching may hold: the file is left as it was, and no replacement text was built.
  const arg = `"${'x'.repeat(1 << 20)}"`;
  const big = makeTree({ 'c.js': `f(${arg});\n`.repeat(2) });
  const grown = { 'f($A)': `g(${'$A, '.repeat(40)}$A)` };
  for (const dryRun of [true, false]) {
    const r = await addon.astEdit({ rewrites: grown, path: big, lang: 'javascript', dryRun });
    assert.deepEqual([r.totalReplacements, r.filesTouched, r.changes], [0, 0, []]);
    assert.equal(r.parseErrors.length, 1);
    const [, held] = r.parseErrors[0].match(/^c\.js: the rewritten file would hold (\d+) bytes, more than the limit of 67108864; file left unchanged$/);
    assert.ok(Number(held) > 80 * arg.length, held);
  }
  assert.equal(fs.readFileSync(path.join(big, 'c.js'), 'utf8'), `f(${arg});\n`.repeat(2));
  const many = makeTree({ 'c.js': 'f(1);\n'.repeat(1000) });
  // Each capture of each match is a part held until the run ends: a template of many captures
  // stops the run at a budget of parts, as the replacement limit would.
  const parts = await addon.astEdit({ rewrites: { 'f($A)': `g(${'$A'.repeat(20000)})` }, path: many, lang: 'javascript' });
  assert.equal(parts.limitReached, true);
  assert.ok(parts.totalReplacements > 0 && parts.totalReplacements < 1000, `${parts.totalReplacements}`);
  assert.equal(parts.changes[0].after, `g(${'1'.repeat(20000)})`);

  const r = await addon.astEdit({ rewrites: { '$X ?? $Y': '($X || $Y)' }, path: root, lang: 'javascript', dryRun: false });
  assert.equal(r.parseErrors, undefined);
  assert.equal(fs.readFileSync(path.join(root, 'a.js'), 'utf8'), 'const m = (a || new Map());\nf(1);\n');
  const calls = await addon.astGrep({ patterns: ['foo($A)'], path: makeTree({ 'c.js': 'foo(/* c */ x);\n' }), includeMeta: true });
  assert.deepEqual(calls.matches.map((m) => m.metaVariables), [{ A: 'x' }]);
});

test('deeply nested markup is summarised and looked up', () => {
  // The markup scanner keeps its open tags as runs of one tag, so a deep nest of one
  // tag restores in a few bytes at every token; each level closes where it should.
  // 20,000 levels already failed with the whole stack restored at every token; deeper nests
  // are the bench's, where a slow machine cannot turn the parse budget into a failure.
  for (const depth of [20000]) {
    const html = '<div>\n'.repeat(depth) + '</div>\n'.repeat(depth);
    for (const line of [1, 2, depth / 2, depth]) {
      assert.deepEqual(addon.blockRangeAt({ code: html, lang: 'html', line }), { startLine: line, endLine: 2 * depth + 1 - line }, `${depth}: ${line}`);
    }
    const summary = addon.summarizeCode({ code: html, lang: 'html' });
    assert.equal(summary.parsed, true);
    assert.equal(summary.totalLines, 2 * depth);
  }
  // The component grammars whose scanners copy the markup one's.
  const nest = '<div>\n'.repeat(20000) + '</div>\n'.repeat(20000);
  assert.deepEqual(addon.blockRangeAt({ code: nest, lang: 'svelte', line: 15000 }), { startLine: 15000, endLine: 25001 });
  const vue = `<template>\n${nest}</template>\n`;
  assert.deepEqual(addon.blockRangeAt({ code: vue, lang: 'vue', line: 15001 }), { startLine: 15001, endLine: 25002 });
  // Runs of standard and custom tags, thousands deep each.
  const runs = ['div', 'my-widget', 'section'];
  const depth = 6000;
  const tagAt = (i) => runs[Math.floor(i / 2000)];
  const open = Array.from({ length: depth }, (_, i) => `<${tagAt(i)}>\n`).join('');
  const close = Array.from({ length: depth }, (_, i) => `</${tagAt(depth - 1 - i)}>\n`).join('');
  for (const line of [1, 2000, 2001, 4500, depth]) {
    assert.deepEqual(addon.blockRangeAt({ code: open + close, lang: 'html', line }), { startLine: line, endLine: 2 * depth + 1 - line }, `runs: ${line}`);
  }
  // Distinct long custom names overflow the state: the parse still answers, and what lies
  // within the tags kept is still right.
  const names = Array.from({ length: 1200 }, (_, i) => `custom-element-number-${i}`);
  const overflow = names.map((n) => `<${n}>\n`).join('') + [...names].reverse().map((n) => `</${n}>\n`).join('');
  assert.deepEqual(addon.blockRangeAt({ code: overflow, lang: 'html', line: 1200 }), { startLine: 1200, endLine: 1201 });
  assert.equal(addon.summarizeCode({ code: overflow, lang: 'html' }).totalLines, 2400);
});

test('hostile nesting and size end in a clear error instead of holding the thread', async () => {
  const depth = 100000;
  const html = `${'<div>'.repeat(depth)}${'</div>'.repeat(depth)}\n`;
  const root = makeTree({ 'deep.html': html });
  await assert.rejects(addon.astGrep({ patterns: ['<div>$A</div>'], path: root, timeoutMs: 100 }), { message: 'Aborted: Timeout' });
  const signal = AbortSignal.timeout(100);
  await assert.rejects(addon.astEdit({ rewrites: { '<div>$A</div>': '$A' }, path: root, signal, dryRun: false }), { message: 'Aborted: Signal' });
  assert.equal(fs.readFileSync(path.join(root, 'deep.html'), 'utf8'), html);

  const big = 'x = 1\n'.repeat((4 << 20) / 6 + 1);
  const tooLarge = { message: `Code is too large: ${big.length} bytes, more than the 4194304 bytes a summary or block lookup accepts` };
  assert.throws(() => addon.summarizeCode({ code: big, lang: 'python' }), tooLarge);
  assert.throws(() => addon.blockRangeAt({ code: big, lang: 'python', line: 1 }), tooLarge);
});

// Two edits over the same files at once, many times: an edit reported as written must be on
// disk, and a file left alone must be reported. Before the check and the rename were taken
// together, a third of the reported files had lost their edit.
test('astEdit: concurrent edits of the same files never claim a lost edit', async () => {
  const files = {};
  for (let i = 0; i < 40; i++) files[`m${i}.js`] = 'f(1);\nh(2);\n';
  const root = makeTree(files);
  const run = (rewrites) => addon.astEdit({ rewrites, path: root, lang: 'javascript', dryRun: false });
  for (let round = 0; round < 25; round++) {
    for (const name of Object.keys(files)) fs.writeFileSync(path.join(root, name), files[name]);
    const [fg, hk, fg2] = await Promise.all([run({ 'f($A)': 'g($A)' }), run({ 'h($A)': 'k($A)' }), run({ 'f($A)': 'q($A)' })]);
    for (const name of Object.keys(files)) {
      const text = fs.readFileSync(path.join(root, name), 'utf8');
      const claims = (r) => r.fileChanges.some((c) => c.path === name);
      const skipped = (r) => (r.parseErrors ?? []).includes(`${name}: file changed since it was read; not written`);
      assert.equal(claims(fg), text.includes('g(1)'), `round ${round} ${name}: ${text}`);
      assert.equal(claims(hk), text.includes('k(2)'), `round ${round} ${name}: ${text}`);
      assert.equal(claims(fg2), text.includes('q(1)'), `round ${round} ${name}: ${text}`);
      // A file one edit did not claim was skipped as changed, or held no match when it was read.
      for (const r of [fg, hk, fg2]) assert.ok(!(claims(r) && skipped(r)), `round ${round} ${name}`);
      assert.ok(skipped(fg) || skipped(fg2) || claims(fg) || claims(fg2), `round ${round} ${name}`);
    }
    for (const r of [fg, hk, fg2]) {
      assert.equal(r.filesTouched, r.fileChanges.length);
      assert.equal(r.totalReplacements, r.changes.length);
      assert.ok(r.changes.every((c) => r.fileChanges.some((f) => f.path === c.path)));
    }
  }
});

test('astEdit keeps hard links and extended attributes, and leaves read-only files alone', async () => {
  const root = makeTree({ 'linked.js': 'f(1);\n', 'attrs.js': 'f(2);\n', 'ro.js': 'f(3);\n' });
  fs.linkSync(path.join(root, 'linked.js'), path.join(scratch, 'linked-elsewhere.js'));
  fs.chmodSync(path.join(root, 'ro.js'), 0o444);
  const xattr = (op, file) => spawnSync('python3', ['-c',
    op === 'set' ? 'import os,sys; os.setxattr(sys.argv[1], "user.origin", b"kept")'
      : 'import os,sys; print(os.getxattr(sys.argv[1], "user.origin").decode())', file], { encoding: 'utf8' });
  const withXattr = xattr('set', path.join(root, 'attrs.js')).status === 0;
  const r = await addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: root, dryRun: false });
  assert.deepEqual(r.fileChanges, [{ path: 'attrs.js', count: 1 }, { path: 'linked.js', count: 1 }]);
  assert.deepEqual(r.parseErrors, ['ro.js: file is not writable; not written']);
  assert.equal(fs.readFileSync(path.join(scratch, 'linked-elsewhere.js'), 'utf8'), 'g(1);\n');
  assert.equal(fs.statSync(path.join(root, 'linked.js')).nlink, 2);
  assert.equal(fs.readFileSync(path.join(root, 'ro.js'), 'utf8'), 'f(3);\n');
  assert.equal(fs.statSync(path.join(root, 'ro.js')).mode & 0o777, 0o444);
  if (withXattr) assert.equal(xattr('get', path.join(root, 'attrs.js')).stdout.trim(), 'kept');
  assert.equal(fs.readFileSync(path.join(root, 'attrs.js'), 'utf8'), 'g(2);\n');
});

// Files removed while the edit runs are reported and skipped; the others are written.
test('astEdit: files deleted while it runs never fail the call', async () => {
  const files = {};
  for (let i = 0; i < 60; i++) files[`d${i}.js`] = 'f(1);\n'.repeat(50);
  const root = makeTree(files);
  for (let round = 0; round < 10; round++) {
    for (const name of Object.keys(files)) fs.writeFileSync(path.join(root, name), files[name]);
    const pending = addon.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: root, lang: 'javascript', dryRun: false });
    const deleted = new Set();
    for (let i = 59; i >= 0; i -= 3) {
      await new Promise((resolve) => setImmediate(resolve));
      fs.rmSync(path.join(root, `d${i}.js`), { force: true });
      deleted.add(`d${i}.js`);
    }
    const r = await pending;
    for (const { path: name } of r.fileChanges) {
      if (deleted.has(name)) continue;
      assert.equal(fs.readFileSync(path.join(root, name), 'utf8'), 'g(1);\n'.repeat(50), name);
    }
    for (const problem of r.parseErrors ?? []) {
      assert.match(problem, /^d\d+\.js: (file vanished since it was read; not written|No such file or directory \(os error 2\))$/);
    }
  }
});

// A user who may not write a file (not theirs, no write bit for them) has it left alone,
// although the directory would let a new file be renamed over it.
test('astEdit: an unprivileged user never rewrites a file they could not write', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('skipped: needs root to act as another user');
    return;
  }
  const root = makeTree({ 'theirs.js': 'f(1);\n', 'mine.js': 'f(2);\n' });
  for (const dir of [scratch, root]) fs.chmodSync(dir, 0o777);
  fs.chownSync(path.join(root, 'mine.js'), 65534, 65534);
  const script = `const a = require(${JSON.stringify(addonPath)});
    a.astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: ${JSON.stringify(root)}, dryRun: false })
      .then((r) => console.log(JSON.stringify([r.fileChanges, r.parseErrors])), (e) => console.log(e.message));`;
  const out = spawnSync(process.execPath, ['-e', script], { uid: 65534, gid: 65534, encoding: 'utf8', timeout: 120000 });
  fs.chmodSync(scratch, 0o700);
  assert.deepEqual(JSON.parse(out.stdout), [[{ path: 'mine.js', count: 1 }], ['theirs.js: file is not writable; not written']],
    out.stderr);
  assert.equal(fs.readFileSync(path.join(root, 'theirs.js'), 'utf8'), 'f(1);\n');
  assert.equal(fs.readFileSync(path.join(root, 'mine.js'), 'utf8'), 'g(2);\n');
});
