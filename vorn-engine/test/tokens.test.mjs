// countTokens against the published encodings: the same counts as the npm
// tokenizers on a multilingual corpus made from files on this machine and
// generated Unicode text, plus the export's argument handling.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { getEncoding } from 'js-tiktoken';
import { get_encoding } from 'tiktoken';
import { addon } from './addon.mjs';
import { buildCorpus } from './token-corpus.mjs';

const ENCODINGS = [
  ['O200kBase', 'o200k_base'],
  ['Cl100kBase', 'cl100k_base'],
];

test('argument handling', () => {
  assert.equal(addon.countTokens(''), 0);
  assert.equal(addon.countTokens([]), 0);
  const text = 'Hello, world! The quick brown fox.';
  assert.equal(addon.countTokens(text), addon.countTokens(text, 'O200kBase'));
  assert.equal(addon.countTokens(text, null), addon.countTokens(text));
  assert.equal(addon.countTokens(text, undefined), addon.countTokens(text));
  const parts = ['one text', 'another, longer text with numbers 12345', '日本語のテキスト'];
  const sum = parts.reduce((n, p) => n + addon.countTokens(p, 'Cl100kBase'), 0);
  assert.equal(addon.countTokens(parts, 'Cl100kBase'), sum);
  assert.equal(addon.countTokens([...parts].reverse(), 'Cl100kBase'), sum);
  assert.throws(() => addon.countTokens(5), { code: 'InvalidArg', message: 'Value is none of these types `String`, `Array<T>`, on argument `input` of `countTokens`' });
  assert.throws(() => addon.countTokens({}), { code: 'InvalidArg' });
  assert.throws(() => addon.countTokens(['a', 5]), { code: 'StringExpected' });
  assert.throws(() => addon.countTokens('a', 'P50k'), /Encoding/);
});

test('special-token markers count as ordinary text', () => {
  for (const [name, published] of ENCODINGS) {
    const wasm = get_encoding(published);
    const text = 'before <|endoftext|> after <|endofprompt|><|fim_prefix|>';
    assert.equal(addon.countTokens(text, name), wasm.encode_ordinary(text).length, name);
    wasm.free();
  }
});

// Pieces longer than the short-piece merge handles. The published merge loop
// is quadratic in a piece's length, so the reference counts the shorter ones
// and the 20,000-letter run has its count written down.
const LONG_PIECES = [
  'ab'.repeat(1500),
  'Supercalifragilisticexpialidocious'.repeat(40),
  'ThisIsAVeryLongCamelCaseIdentifierThatKeepsGoing'.repeat(20),
  '!@#$%^&*()_+-=[]{}|;:,.<>?'.repeat(50),
  ' '.repeat(3000) + 'x',
  '\n \n\t\r\n'.repeat(300),
  'é'.repeat(1500),
  '日本語'.repeat(800),
  '🎉'.repeat(700),
];

test('long pieces count like the published merge', () => {
  for (const [name, published] of ENCODINGS) {
    const wasm = get_encoding(published);
    try {
      for (const piece of LONG_PIECES) {
        assert.equal(addon.countTokens(piece, name), wasm.encode_ordinary(piece).length, `${name}: ${JSON.stringify(piece.slice(0, 20))}…`);
      }
    } finally {
      wasm.free();
    }
    assert.equal(addon.countTokens('a'.repeat(20000), name), 2500, name);
  }
});

test('the same counts as the published tokenizers on a 5 MB multilingual corpus', () => {
  const chunks = buildCorpus(5 * 1024 * 1024);
  for (const [name, published] of ENCODINGS) {
    const js = getEncoding(published);
    const wasm = get_encoding(published);
    try {
      const mismatches = [];
      for (const chunk of chunks) {
        const ours = addon.countTokens(chunk.text, name);
        const reference = wasm.encode_ordinary(chunk.text).length;
        if (ours !== reference) mismatches.push({ source: chunk.source, ours, reference, text: chunk.text.slice(0, 80) });
      }
      assert.deepEqual(mismatches.slice(0, 5), [], `${name}: ${mismatches.length} of ${chunks.length} chunks differ`);
      // The array form sums the same counts, counted in parallel.
      const total = chunks.reduce((n, c) => n + wasm.encode_ordinary(c.text).length, 0);
      assert.equal(addon.countTokens(chunks.map((c) => c.text), name), total);
      // The pure-JavaScript tokenizer agrees wherever its white-space class
      // does (it has no U+0085 and adds U+FEFF); a sample keeps the test short.
      let jsDiffers = 0;
      for (const chunk of chunks.filter((c, i) => c.source !== 'unicode' && i % 4 === 0)) {
        if (js.encode(chunk.text, [], []).length !== addon.countTokens(chunk.text, name)) jsDiffers++;
      }
      assert.equal(jsDiffers, 0, `${name}: chunks where the JavaScript tokenizer differs`);
    } finally {
      wasm.free();
    }
  }
});
