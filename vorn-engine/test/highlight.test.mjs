// highlightCode, supportsLanguage and getSupportedLanguages: the language
// vocabulary, the output form, a sample per syntax, bounded work on hostile
// input, and agreement with a reference TextMate highlighter on real files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { addon } from './addon.mjs';

// Each slot gets a marker so that the colouring can be read back per character.
const SLOTS = ['comment', 'keyword', 'function', 'variable', 'string', 'number', 'type', 'operator', 'punctuation', 'inserted', 'deleted'];
const MARKS = SLOTS.map((_, i) => String.fromCharCode(0xe000 + i));
const markColors = Object.fromEntries(SLOTS.map((s, i) => [s, MARKS[i]]));
const RESET = '\x1b[39m';

// The slot of every character of `code` (-1 uncoloured), read from the output.
function slots(code, lang) {
  const out = addon.highlightCode(code, lang, markColors);
  const result = [];
  let current = -1;
  for (let i = 0; i < out.length; i++) {
    const mark = MARKS.indexOf(out[i]);
    if (mark >= 0) current = mark;
    else if (out.startsWith(RESET, i)) {
      current = -1;
      i += RESET.length - 1;
    } else result.push(current);
  }
  assert.equal(result.length, code.length, 'the output carries the code unchanged');
  return result;
}

const slotsOfWord = (code, lang, word) => {
  const s = slots(code, lang);
  const at = code.indexOf(word);
  assert.ok(at >= 0, word);
  return new Set(s.slice(at, at + word.length));
};

test('language lookup: extensions, names, aliases', () => {
  const names = addon.getSupportedLanguages();
  assert.equal(names.length, 75);
  assert.equal(names[0], 'Plain Text');
  assert.equal(names[74], 'YAML');
  for (const lang of ['toml', 'ts', 'TSX', 'swift', 'kt', 'ex', 'h', 'c', 'PYTHON', 'Bourne Again Shell (bash)', 'dockerfile', 'bash']) {
    assert.equal(addon.supportsLanguage(lang), true, lang);
  }
  for (const lang of ['', 'nope', 'py ', 'C+']) assert.equal(addon.supportsLanguage(lang), false, lang);
  // "h" resolves by extension to the last syntax listing it (Objective-C), whose
  // grammar knows @interface; "c" resolves to C, which does not.
  assert.ok(slotsOfWord('@interface X\n@end\n', 'h', 'interface').has(1));
  assert.ok(!slotsOfWord('@interface X\n@end\n', 'c', 'interface').has(1));
  // "ts" is highlighted as JavaScript; an alias without a grammar gives plain text.
  assert.ok(slotsOfWord('const x = 1;\n', 'ts', 'const').has(1));
  assert.equal(addon.highlightCode('a = "b" # c\n', 'toml', markColors), 'a = "b" # c\n');
  assert.equal(addon.highlightCode('const x = 1;\n', 'nope', markColors), 'const x = 1;\n');
  assert.equal(addon.highlightCode('const x = 1;\n', undefined, markColors), 'const x = 1;\n');
  assert.equal(addon.highlightCode('const x = 1;\n', null, markColors), 'const x = 1;\n');
});

test('output form: runs, resets, newlines and empty colours', () => {
  const colors = { ...markColors, keyword: '\x1b[35m' };
  assert.equal(addon.highlightCode('', 'js', colors), '');
  assert.equal(addon.highlightCode('return\n', 'js', colors), `\x1b[35mreturn${RESET}\n`);
  // A newline inside a coloured run stays inside its colour.
  // (The delimiters' innermost scope is punctuation, which wins over comment.)
  assert.equal(addon.highlightCode('/* a\nb */', 'js', colors), `${MARKS[8]}/*${RESET}${MARKS[0]} a\n${RESET}${MARKS[0]}b ${RESET}${MARKS[8]}*/${RESET}`);
  // Empty colours: no escape sequence at all.
  const none = Object.fromEntries(SLOTS.slice(0, 9).map((s) => [s, '']));
  assert.equal(addon.highlightCode('const x = "y"; // z\n', 'js', none), 'const x = "y"; // z\n');
  // Diff: inserted and deleted are optional; the range header takes the keyword colour.
  const diff = '@@ -1 +1 @@\n-old\n+new\n';
  const { inserted, deleted, ...withoutMarkup } = markColors;
  const plainOut = addon.highlightCode(diff, 'diff', withoutMarkup);
  const plain = [];
  for (let i = 0, cur = -1; i < plainOut.length; i++) {
    const mark = MARKS.indexOf(plainOut[i]);
    if (mark >= 0) cur = mark;
    else if (plainOut.startsWith(RESET, i)) (cur = -1), (i += RESET.length - 1);
    else plain.push(cur);
  }
  assert.ok(plain.slice(diff.indexOf('old'), diff.indexOf('old') + 3).every((s) => s === -1));
  assert.ok(plain.slice(3, 5).includes(1));
  const withMarkup = slots(diff, 'patch');
  assert.ok(withMarkup.slice(diff.indexOf('old'), diff.indexOf('old') + 3).every((s) => s === 10));
  assert.ok(withMarkup.slice(diff.indexOf('new'), diff.indexOf('new') + 3).every((s) => s === 9));
  assert.throws(() => addon.highlightCode('x', 'js', { comment: '' }), /Missing field `keyword`/);
});

// One sample per grammar behind the 75 names; each names the slots that must
// appear in it (keywords, strings, comments, numbers where the language has them).
const SAMPLES = [
  [['JavaScript', 'js', 'ts', 'JavaScript (Rails)'], 'const x = "s" + 42; // c\n', [0, 1, 4, 5]],
  [['Python', 'py'], 'def f(x):\n    return "s" + 42  # c\n', [0, 1, 2, 4, 5]],
  [['Ruby', 'rb', 'Ruby on Rails', 'ex'], 'def f\n  return "s" + 42 # c\nend\n', [0, 1, 4, 5]],
  [['Rust', 'rs'], 'fn main() { let x = "s"; 42 } // c\n', [0, 1, 4, 5]],
  [['Go', 'go'], 'func main() { x := "s" + 42 } // c\n', [0, 1, 4, 5]],
  [['Java', 'kt'], 'class A { int x = 42; String s = "s"; } // c\n', [0, 1, 4, 5]],
  [['C', 'C++', 'Objective-C', 'Objective-C++', 'h'], 'int main() { return 42; } /* "s" */ char *s = "s";\n', [0, 1, 4, 5]],
  [['C#', 'cs'], 'class A { int x = 42; string s = "s"; } // c\n', [0, 1, 4, 5]],
  [['PHP', 'PHP Source'], '<?php\n$x = "s" + 42; // c\nif ($x) { echo $x; }\n', [0, 1, 4, 5]],
  [['Bourne Again Shell (bash)', 'bash', 'Shell-Unix-Generic', 'commands-builtin-shell-bash'], 'if [ -n "s $x" ]; then echo 42; fi # c\n', [0, 1, 4, 5]],
  [['HTML', 'HTML (ASP)', 'HTML (Erlang)', 'Java Server Page (JSP)', 'HTML (Tcl)'], '<!-- c --><a href="s">x</a>\n', [0, 4, 8]],
  [['HTML (Rails)'], '<% if x %><a href="s"><%= 42 %></a><% end %>\n', [1, 4, 5]],
  [['CSS'], 'a { color: red; width: 42px; } /* c */\n', [0, 5]],
  [['JSON'], '{"a": [42, true, "s"]}\n', [4, 5]],
  [['YAML'], 'a: "s"\nb: 42 # c\n', [0, 4, 5]],
  [['XML', 'NAnt Build File'], '<?xml version="1.0"?>\n<a b="s"><!-- c --></a>\n', [0, 4]],
  [['Markdown', 'MultiMarkdown'], '# Title\n\nSome `code` and **bold**.\n', [3, 8]],
  [['SQL', 'SQL (Rails)'], "SELECT a FROM t WHERE b = 'x' AND c = 42; -- c\n", [0, 1, 4, 5]],
  [['Lua'], 'local x = "s" .. 42 -- c\n', [0, 1, 4, 5]],
  [['Perl', 'pl'], 'my $x = "s" . 42; # c\n', [0, 1, 4]],
  [['R', 'R Console'], 'f <- function(x) { "s"; 42 } # c\n', [0, 1, 4, 5]],
  [['Scala'], 'object A { val x = "s" + 42 } // c\n', [0, 1, 4, 5]],
  [['Clojure'], '(defn f [x] (str "s" 42)) ; c\n', [0, 4, 5]],
  [['Erlang'], 'f(X) -> "s", 42. % c\n', [0, 4, 5]],
  [['Haskell', 'Literate Haskell'], 'main = print ("s", 42) -- c\n', [0, 4, 5]],
  [['OCaml', 'OCamllex', 'OCamlyacc', 'camlp4'], 'let x = "s" ^ string_of_int 42 (* c *)\n', [1, 4, 5]],
  [['Diff'], '--- a\n+++ b\n@@ -1 +1 @@\n', [1]],
  [['Makefile'], 'all: x # c\n\techo "s"\n', [0]],
  [['LaTeX', 'TeX'], '\\section{Title} % c\n', [0, 2]],
  [['BibTeX'], '@article{key, title = "s"}\n', [1]],
  [['Lisp'], '(defun f (x) "s" 42) ; c\n', [0, 4, 5]],
  [['MATLAB'], 'function y = f(x)\n  y = "s" + 42; % c\nend\n', [0, 1, 4, 5]],
  [['Pascal'], 'begin x := 42; end. { c }\n', [0, 1, 5]],
  [['Tcl'], 'set x "s" ;# c\nif {$x} { puts 42 }\n', [0, 1, 4]],
  [['Groovy'], 'def x = "s" + 42 // c\n', [0, 1, 4, 5]],
  [['D'], 'int main() { return 42; } // c "s"\nstring s = "s";\n', [0, 1, 4, 5]],
  [['ActionScript'], 'var x:int = 42; // c\nvar s = "s";\n', [0, 1, 4, 5]],
  [['AppleScript'], 'set x to "s" -- c\nif x is 42 then\nend if\n', [0, 1, 4, 5]],
  [['Batch File'], 'REM c\nset x="s"\nif %x%==42 echo on\n', [0, 1]],
  [['Java Properties'], '; c\na = 42\n', [0]],
  [['Regular Expression', 'Regular Expressions (Python)', 'Regular Expressions (Javascript)'], '(a|b)+[0-9]{2}\\d\n', [4, 7, 8]],
  [['reStructuredText'], 'Title\n=====\n\n``code`` and *em*\n', [4]],
  [['Ruby Haml'], '%p= "s"\n-# c\n', [0]],
];

test('every syntax with a grammar colours a sample of its language', () => {
  const covered = new Set();
  for (const [langs, code, expected] of SAMPLES) {
    for (const lang of langs) {
      covered.add(lang);
      const seen = new Set(slots(code, lang));
      for (const slot of expected) assert.ok(seen.has(slot), `${lang}: slot ${SLOTS[slot]} in ${JSON.stringify(code)}`);
    }
  }
  // The names without a grammar here give plain text; every other name is covered above.
  const plain = new Set(['Plain Text', 'ASP', 'Graphviz (DOT)', 'JavaDoc', 'LaTeX Log', 'Make Output', 'Rd (R Documentation)', 'Cargo Build Results', 'Textile']);
  for (const name of addon.getSupportedLanguages()) {
    if (plain.has(name)) assert.equal(addon.highlightCode('if x then "y" 42\n', name, markColors), 'if x then "y" 42\n', name);
    else assert.ok(covered.has(name), `no sample for ${name}`);
  }
});

test('hostile input ends in bounded time and keeps the text', () => {
  const lone = 'const s = "\ud800" + "\udfff";\n';
  assert.equal(slots(lone, 'js').length, lone.length);
  // A line far beyond the scanning limit comes back whole.
  const long = 'x = "' + 'a'.repeat(200_000) + '"\n';
  assert.equal(addon.highlightCode(long, 'js', { ...markColors, string: '' }).replace(/[\ue000-\ue00a]|\x1b\[39m/g, ''), long);
  // Deep nesting and many lines.
  const nested = '['.repeat(20000) + ']'.repeat(20000) + '\n';
  assert.equal(slots(nested, 'json').length, nested.length);
  const big = 'function f(a, b) { return a + b * 2; } // c\n'.repeat(50_000);
  assert.equal(slots(big, 'js').length, big.length);
});

// Real files compared with a reference TextMate highlighter on the same
// grammars: the slot of every character must agree on at least 98%.
test('the same colours as a reference highlighter on real files', async () => {
  let createHighlighter;
  try {
    ({ createHighlighter } = await import('shiki'));
  } catch {
    return;
  }
  const RULES = [
    [['comment'], 0], [['markup.inserted'], 9], [['markup.deleted'], 10], [['meta.diff.header', 'meta.diff.range'], 1],
    [['string', 'constant.character', 'meta.string'], 4], [['constant.numeric', 'constant.integer'], 5], [['keyword.operator'], 7],
    [['keyword', 'storage.type', 'storage.modifier'], 1],
    [['entity.name.function', 'support.function', 'meta.function-call', 'variable.function'], 2],
    [['entity.name.type', 'support.type', 'support.class', 'entity.name.class', 'entity.name.struct', 'entity.name.enum', 'entity.name.interface', 'entity.name.trait'], 6],
    [['punctuation.accessor'], 7], [['punctuation'], 8], [['variable', 'entity.name', 'meta.path'], 3], [['constant'], 5],
  ];
  const slotOf = (scope) => {
    for (const [selectors, slot] of RULES) for (const s of selectors) if (scope === s || scope.startsWith(s + '.')) return slot;
    return -1;
  };
  const repo = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..');
  const corpus = [
    ['cpp', 'cpp', path.join(repo, 'tolv-core'), '.cpp'],
    ['js', 'javascript', path.join(repo, 'vorn-engine', 'test'), '.mjs'],
    ['python', 'python', '/usr/lib/python3.11', '.py'],
    ['c', 'c', '/usr/include', '.h'],
    ['perl', 'perl', '/usr/share/perl/5.36.0', '.pm'],
    ['html', 'html', '/usr/share/doc/nodejs/api', '.html'],
    ['xml', 'xml', '/usr/share/mime/text', '.xml'],
    ['sql', 'sql', '/usr/share/postgresql/15/extension', '.sql'],
    ['json', 'json', repo, '.json'],
    ['bash', 'shellscript', path.join(repo, 'scripts'), ''],
  ];
  const langs = corpus.filter(([, , dir]) => fs.existsSync(dir));
  const hl = await createHighlighter({ themes: ['github-dark'], langs: langs.map((c) => c[1]) });
  const report = [];
  for (const [ours, theirs, dir, ext] of langs) {
    const files = fs.readdirSync(dir).filter((f) => f.endsWith(ext) && fs.statSync(path.join(dir, f)).isFile()).sort().slice(0, 12);
    let total = 0;
    let same = 0;
    for (const f of files) {
      // The head of each file: the C++ grammar takes ~20 ms per KiB on both
      // sides, and a call that outlives our time budget on a loaded machine
      // leaves its tail uncoloured.
      const code = fs.readFileSync(path.join(dir, f), 'utf8').slice(0, 16_000).replace(/\r/g, '');
      let lines;
      try {
        // No time limit per line: by default the reference leaves the rest
        // of a line uncoloured after half a second, which a loaded machine
        // reaches on long lines.
        lines = hl.codeToTokens(code, { lang: theirs, theme: 'github-dark', includeExplanation: 'scopeName',
          tokenizeTimeLimit: 0 }).tokens;
      } catch {
        continue;
      }
      const mine = slots(code, ours);
      const reference = [];
      for (const line of lines) {
        for (const t of line) {
          for (const e of t.explanation ?? []) {
            const scopes = e.scopes.map((s) => s.scopeName);
            let slot = -1;
            for (let k = scopes.length - 1; k >= 0 && slot < 0; k--) slot = slotOf(scopes[k]);
            for (let u = 0; u < e.content.length; u++) reference.push(slot);
          }
        }
        reference.push(null);  // the newline, which the reference leaves out
      }
      for (let i = 0; i < code.length && i < reference.length; i++) {
        if (reference[i] === null) continue;
        total++;
        if (mine[i] === reference[i]) same++;
      }
    }
    if (total) report.push([ours, same / total]);
  }
  hl.dispose();
  for (const [lang, share] of report) assert.ok(share >= 0.98, `${lang}: ${(share * 100).toFixed(2)}% of characters agree`);
});

test('a region that runs to the end of the text stays open over the lines after it', () => {
  // Perl's __END__ and __DATA__ sections are documentation to the end of the file.
  for (const marker of ['__END__', '__DATA__']) {
    const code = `print 1;\n${marker}\nraw data\nline two\n`;
    const s = slots(code, 'perl');
    const tail = code.indexOf('raw data');
    for (let i = tail; i < code.length; i++) {
      if (code[i] !== '\n') assert.equal(s[i], 0, `${marker}: ${JSON.stringify(code.slice(i))}`);
    }
  }
});

test('deep nesting, one level a line: every level is coloured like the first', () => {
  // A state carried from line to line must not drift with depth.
  // Deep enough to show drift, small enough to stay well inside the per-call time budget on a
  // loaded machine or under the sanitizers, where a cut-off would read as uncoloured text.
  const depth = 2000;
  for (const [lang, open, close] of [
    ['js', 'function f(a, b) { let x = "s" + 1;', '}'],
    ['ts', 'class C<T> { m(a: number): void {', '} }'],
    ['c', 'if (x) { y = 2; {', '} }'],
    ['python', 'f(x, [', '])'],
  ]) {
    const code = `${open}\n`.repeat(depth) + `${close}\n`.repeat(depth);
    const s = slots(code, lang);
    const opening = s.slice(0, open.length + 1).join();
    const closingAt = depth * (open.length + 1);
    const closing = s.slice(closingAt, closingAt + close.length + 1).join();
    for (const k of [1, 2, depth / 2, depth - 2]) {
      const at = k * (open.length + 1);
      assert.equal(s.slice(at, at + open.length + 1).join(), opening, `${lang}: opening line ${k}`);
      const c = closingAt + k * (close.length + 1);
      assert.equal(s.slice(c, c + close.length + 1).join(), closing, `${lang}: closing line ${k}`);
    }
  }
});
