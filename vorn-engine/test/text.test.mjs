import { test } from 'node:test';
import assert from 'node:assert/strict';
import stringWidth from 'string-width';
import sliceAnsi from 'slice-ansi';
import cliTruncate from 'cli-truncate';
import wrapAnsi from 'wrap-ansi';
import addon from './addon.mjs';

const { visibleWidth, extractSegments, sliceWithWidth, truncateToWidth, wrapTextWithAnsi, Ellipsis } = addon;

const ESC = '\x1b';
// Visible text: escape sequences removed, compared in composed form.
const stripAnsi = (s) => s.replace(/\x1b\[[0-?]*[ -/]*[@-~]|\x1b\]8;;[^\x07\x1b]*(?:\x07|\x1b\\)/g, '').normalize('NFC');

// Generated inputs over the text both sides treat alike: printable ASCII, CJK, combining marks,
// SGR colours and OSC 8 hyperlinks.
let seed = 1234567;
const rand = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 8) % n;
const pick = (a) => a[rand(a.length)];
const WORDS = ['a', 'to', 'the', 'word', 'layout', 'terminal', 'x1', '(ok)', '[done]', 'a-b'];
const WIDE = ['日本', '語', '中文字', 'テスト'];
const MARKED = ['e\u0301', 'a\u0308', 'n\u0303o'];
const STYLES = [`${ESC}[31m`, `${ESC}[1m`, `${ESC}[0m`, `${ESC}[39m`, `${ESC}[22m`, `${ESC}[38;5;208m`, `${ESC}[42m`, `${ESC}[49m`];
const LINK_OPEN = `${ESC}]8;;https://example.com/x\x07`;
const LINK_CLOSE = `${ESC}]8;;\x07`;

function generate({ wide = true, marks = true, styles = true, links = true, words = 8 } = {}) {
  let s = '';
  for (let i = 0, n = 1 + rand(words); i < n; i++) {
    if (i) s += ' ';
    if (styles && rand(4) === 0) s += pick(STYLES);
    const kind = rand(10);
    if (kind < 2 && wide) s += pick(WIDE);
    else if (kind < 3 && marks) s += pick(MARKED);
    else if (kind < 4 && links) s += `${LINK_OPEN}${pick(WORDS)}${LINK_CLOSE}`;
    else s += pick(WORDS);
    if (styles && rand(5) === 0) s += pick(STYLES);
  }
  return s;
}

// Start columns of each cluster of the visible text, with its width.
function clusterColumns(text) {
  const seg = new Intl.Segmenter('en', { granularity: 'grapheme' });
  let col = 0;
  const out = [];
  for (const { segment } of seg.segment(stripAnsi(text))) {
    const w = stringWidth(segment);
    out.push({ col, w });
    col += w;
  }
  return out;
}
// Whether a wide cluster straddles one of the columns (the packages and this engine place it
// differently).
const straddles = (text, ...cols) =>
  clusterColumns(text).some((c) => c.w > 1 && cols.some((col) => c.col < col && col < c.col + c.w));

test('visibleWidth agrees with string-width', () => {
  for (let i = 0; i < 400; i++) {
    const s = generate();
    assert.equal(visibleWidth(s, 4), stringWidth(s), JSON.stringify(s));
  }
});

test('sliceWithWidth keeps the same visible text as slice-ansi', () => {
  let compared = 0;
  for (let i = 0; i < 600; i++) {
    const s = generate();
    const total = stringWidth(s);
    const start = rand(total + 2);
    const width = 1 + rand(12);
    if (straddles(s, start, start + width)) continue;
    const ours = sliceWithWidth(s, start, width, false, 4);
    const theirs = sliceAnsi(s, start, start + width);
    assert.equal(stripAnsi(ours.text), stripAnsi(theirs), `${JSON.stringify(s)} ${start}+${width}`);
    assert.equal(ours.width, stringWidth(theirs), `${JSON.stringify(s)} ${start}+${width}`);
    compared++;
  }
  assert.ok(compared > 100);
});

// Combining marks and hyperlinks are left out: the package counts a cut before a base letter and
// its mark differently, and it measures OSC sequences as text.
test('truncateToWidth keeps the same visible text as cli-truncate', () => {
  let compared = 0;
  for (let i = 0; i < 600; i++) {
    const s = generate({ marks: false, links: false });
    const max = 2 + rand(20);
    if (straddles(s, max - 1)) continue;
    const ours = truncateToWidth(s, max, Ellipsis.Unicode, false, 4);
    const theirs = cliTruncate(s, max);
    assert.equal(stripAnsi(ours), stripAnsi(theirs), `${JSON.stringify(s)} max ${max}`);
    assert.equal(visibleWidth(ours, 4), stringWidth(theirs), `${JSON.stringify(s)} max ${max}`);
    compared++;
  }
  assert.ok(compared > 100);
});

// At widths where every word fits: a word wider than the line starts a line of its own here,
// while the package fills the current line with its first part.
test('wrapTextWithAnsi breaks into the same visible lines as wrap-ansi', () => {
  for (let i = 0; i < 600; i++) {
    const s = generate({ words: 14 });
    const width = 8 + rand(20);
    const ours = wrapTextWithAnsi(s, width, 4).map(stripAnsi);
    const theirs = wrapAnsi(s, width, { hard: true }).split('\n').map(stripAnsi);
    assert.deepEqual(ours, theirs, `${JSON.stringify(s)} width ${width}`);
  }
});

test('text exports: results, defaults and argument conversion', () => {
  assert.equal(visibleWidth('ab\tc', 4), 7);
  assert.equal(visibleWidth('ab\tc', 0), 4);
  assert.equal(visibleWidth('ab\tc', 100), 19);
  assert.equal(visibleWidth('\ud800x', 4), 2);

  const sliced = sliceWithWidth(`${ESC}[31mabc${ESC}[0m`, 1, 1, undefined, 4);
  assert.deepEqual(Object.keys(sliced), ['text', 'width']);
  assert.deepEqual(sliced, { text: `${ESC}[31mb${ESC}[0m`, width: 1 });
  assert.deepEqual(sliceWithWidth('a\tb', 0, 2, null, 4), { text: 'a\t', width: 5 });
  assert.deepEqual(sliceWithWidth('a\tb', 0, 2, true, 4), { text: 'a', width: 1 });

  const segments = extractSegments(`${ESC}[1mabcdef`, 2, 4, 2, false, 4);
  assert.deepEqual(Object.keys(segments), ['before', 'beforeWidth', 'after', 'afterWidth']);
  assert.deepEqual(segments, { before: `${ESC}[1mab`, beforeWidth: 2, after: `${ESC}[1mef`, afterWidth: 2 });
  assert.throws(() => extractSegments('abc', 1, 1, 1, undefined, 4), { code: 'BooleanExpected' });

  assert.deepEqual([Ellipsis.Unicode, Ellipsis.Ascii, Ellipsis.Omit], [0, 1, 2]);
  assert.equal(truncateToWidth('hello world', 8, undefined, undefined, 4), 'hello w\u2026');
  assert.equal(truncateToWidth('hello world', 8, Ellipsis.Ascii, false, 4), 'hello...');
  assert.equal(truncateToWidth('hello world', 8, null, null, 4), 'hello w\u2026');
  assert.equal(truncateToWidth('hello world', 13, Ellipsis.Omit, true, 4), 'hello world  ');
  assert.equal(truncateToWidth('ab\0\0cdef', 4, Ellipsis.Omit, false, 4), 'ab\0\0cd');
  assert.equal(truncateToWidth('a\0\0\0zz', 1, Ellipsis.Omit, false, 4), 'a');
  assert.throws(() => truncateToWidth('abc', 2, 3, false, 4), { message: 'value `3` does not match any variant of enum `Ellipsis` on argument `ellipsis` of `truncateToWidth`' });
  assert.throws(() => truncateToWidth('abc', 2, 'x', false, 4), /^Error: Failed to convert napi value into enum `Ellipsis`\. /);
  assert.throws(() => truncateToWidth('x', 4294967295, 0, true, 4), /maximum string length/);

  assert.deepEqual(wrapTextWithAnsi('hello world', 5, 4), ['hello', 'world']);
  assert.deepEqual(wrapTextWithAnsi('', 5, 4), ['']);
  assert.deepEqual(wrapTextWithAnsi(`${ESC}[31mred\nstill`, 80, 4), [`${ESC}[31mred`, `${ESC}[31mstill`]);
  assert.deepEqual(wrapTextWithAnsi('ab\0 cd\0', 2, 4), ['ab', 'cd']);

  // Numbers and flags are read before the text.
  assert.throws(() => visibleWidth(1, 'x'), { code: 'NumberExpected' });
  assert.throws(() => visibleWidth(1, 4), { code: 'StringExpected' });
  assert.throws(() => wrapTextWithAnsi({}, 4, 4), { code: 'StringExpected' });
});
