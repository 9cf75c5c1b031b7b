// A deterministic multilingual text corpus for the token-count test and
// benchmark: source code and documentation found on this machine, generated
// text over every Unicode letter, mark, number and space class, white-space
// runs, and random bytes decoded lossily. Returns chunks of about 16 KiB.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function listFiles(dir, accept, limit) {
  const out = [];
  const walk = (d) => {
    let entries;
    try {
      entries = fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
    } catch {
      return;
    }
    for (const e of entries) {
      if (out.length >= limit) return;
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && accept(e.name)) out.push(p);
    }
  };
  walk(dir);
  return out;
}

function readBudget(files, budget) {
  let text = '';
  for (const f of files) {
    if (text.length >= budget) break;
    try {
      text += fs.readFileSync(f, 'utf8');
    } catch {}
  }
  return text.slice(0, budget);
}

// Code points of UnicodeData.txt grouped by general category (ranges given
// as First/Last pairs are sampled at their ends and a few points between).
function unicodeClasses() {
  const classes = {};
  let data;
  try {
    data = fs.readFileSync('/usr/share/unicode/UnicodeData.txt', 'utf8');
  } catch {
    return null;
  }
  let first = null;
  for (const line of data.split('\n')) {
    const f = line.split(';');
    if (f.length < 3) continue;
    const cp = parseInt(f[0], 16);
    const cat = f[2];
    if (cat === 'Cs' || cat === 'Co' || cat === 'Cn') continue;
    if (f[1].endsWith('First>')) {
      first = cp;
      continue;
    }
    const add = (c) => (classes[cat] ||= []).push(c);
    if (first !== null && f[1].endsWith('Last>')) {
      for (let c = first; c <= cp; c += Math.max(1, Math.floor((cp - first) / 64))) add(c);
      first = null;
    } else {
      add(cp);
    }
  }
  return classes;
}

function generatedUnicode(size, rand) {
  const classes = unicodeClasses();
  if (!classes) return '';
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const cat = (c) => String.fromCodePoint(pick(classes[c] || [0x20]));
  const spaces = [' ', ' ', ' ', '\t', '\n', '\r\n', '\u00a0', '\u3000', '\u2003', '\u0085', '\u2028', '\u000b', '\u000c'];
  const parts = [];
  let n = 0;
  while (n < size) {
    let word = '';
    const shape = rand();
    const len = 1 + Math.floor(rand() * 8);
    for (let i = 0; i < len; i++) {
      if (shape < 0.25) word += cat(pick(['Lu', 'Ll', 'Ll', 'Lt', 'Lm', 'Lo', 'Mn', 'Mc', 'Me']));
      else if (shape < 0.4) word += cat(pick(['Nd', 'Nl', 'No']));
      else if (shape < 0.55) word += cat(pick(['Po', 'Ps', 'Pe', 'Sm', 'Sc', 'Sk', 'So', 'Pd', 'Pc', 'Pi', 'Pf']));
      else if (shape < 0.7) word += pick(['e\u0301', 'A\u030a', 'n\u0303', 'ﬁ', 'ǅ', 'ſ', 'K', 'İ', 'ß', 'ϐ']);
      else if (shape < 0.8) word += String.fromCodePoint(0x1f300 + Math.floor(rand() * 0x2ff));
      else if (shape < 0.9) word += String.fromCodePoint(0x4e00 + Math.floor(rand() * 0x5000));
      else word += pick(["'s", "'S", "'ſ", "'re", "'VE", "'ll", "'D", "'m", "'t", "'x", '/', '//', '\\']);
    }
    parts.push(word, pick(spaces));
    n += word.length + 1;
  }
  return parts.join('');
}

function whitespaceRuns(size, rand) {
  const atoms = [' ', '  ', '\t', '\n', '\r', '\r\n', '\n\n', 'word', 'Word', '123', '.', '!', '\u00a0', 'x'];
  let s = '';
  while (s.length < size) s += atoms[Math.floor(rand() * atoms.length)];
  return s;
}

function lossyBytes(size, rand) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    const r = rand();
    // Mostly ASCII with stretches of high bytes, so that valid sequences occur too.
    bytes[i] = r < 0.6 ? 0x20 + Math.floor(rand() * 0x5f) : Math.floor(rand() * 256);
  }
  return bytes.toString('utf8');
}

function cut(text, source, chunkSize, out) {
  for (let i = 0; i < text.length;) {
    let end = Math.min(text.length, i + chunkSize);
    // Never split a surrogate pair.
    if (end < text.length && (text.charCodeAt(end) & 0xfc00) === 0xdc00) end++;
    out.push({ source, text: text.slice(i, end) });
    i = end;
  }
}

export function buildCorpus(totalBytes = 5 * 1024 * 1024, chunkSize = 16 * 1024) {
  const rand = mulberry32(20261214);
  const share = Math.floor(totalBytes / 8);
  const out = [];
  const code = readBudget(
    [
      ...listFiles(path.join(repo, 'tolv-core'), (n) => /\.(cpp|hpp)$/.test(n), 200),
      ...listFiles(path.join(repo, 'vorn-engine'), (n) => /\.(cpp|hpp|mjs)$/.test(n), 200),
    ],
    share,
  );
  cut(code, 'code', chunkSize, out);
  cut(readBudget(listFiles('/usr/lib/python3.11', (n) => n.endsWith('.py'), 400), share), 'python', chunkSize, out);
  cut(readBudget(listFiles('/usr/include', (n) => n.endsWith('.h'), 400), share), 'headers', chunkSize, out);
  cut(
    readBudget(listFiles('/usr/share/doc', (n) => n === 'copyright' || /^README/.test(n) && !n.endsWith('.gz'), 2000), share),
    'docs',
    chunkSize,
    out,
  );
  cut(generatedUnicode(share * 2, rand), 'unicode', chunkSize, out);
  cut(whitespaceRuns(share / 2, rand), 'spaces', chunkSize, out);
  cut(lossyBytes(share, rand), 'bytes', chunkSize, out);
  return out;
}
