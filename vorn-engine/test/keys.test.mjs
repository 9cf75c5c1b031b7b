import { test } from 'node:test';
import assert from 'node:assert/strict';
import addon from './addon.mjs';

const { parseKey, matchesKey, parseKittySequence, matchesKittySequence, matchesLegacySequence, KeyEventType } = addon;

const ESC = '\x1b';
const MODS = { shift: 1, alt: 2, ctrl: 4 };

// A key id as a comparable value: sorted modifiers and the key; a single capital letter is
// shift with the letter.
function normalise(id) {
  let key;
  let parts;
  if (id === '+') return '+';
  if (id.endsWith('++')) {
    key = '+';
    parts = id.slice(0, -2).split('+').filter(Boolean);
  } else {
    parts = id.split('+');
    key = parts.pop();
  }
  if (/^[A-Z]$/.test(key)) {
    key = key.toLowerCase();
    parts.push('shift');
  }
  return [...new Set(parts)].sort().concat(key).join('+');
}

function idFor(bits, key) {
  const mods = ['shift', 'ctrl', 'alt'].filter((m) => bits & MODS[m]);
  return [...mods, key].join('+');
}

// Encodings of one key with one modifier set, generated from the protocols' rules.
const LEGACY = {
  up: [`${ESC}[A`, `${ESC}OA`], down: [`${ESC}[B`, `${ESC}OB`], right: [`${ESC}[C`, `${ESC}OC`],
  left: [`${ESC}[D`, `${ESC}OD`], clear: [`${ESC}[E`, `${ESC}OE`],
  home: [`${ESC}[H`, `${ESC}OH`, `${ESC}[1~`, `${ESC}[7~`], end: [`${ESC}[F`, `${ESC}OF`, `${ESC}[4~`, `${ESC}[8~`],
  insert: [`${ESC}[2~`], delete: [`${ESC}[3~`], pageUp: [`${ESC}[5~`, `${ESC}[[5~`], pageDown: [`${ESC}[6~`, `${ESC}[[6~`],
  f1: [`${ESC}OP`, `${ESC}[11~`, `${ESC}[[A`], f2: [`${ESC}OQ`, `${ESC}[12~`, `${ESC}[[B`],
  f3: [`${ESC}OR`, `${ESC}[13~`, `${ESC}[[C`], f4: [`${ESC}OS`, `${ESC}[14~`, `${ESC}[[D`],
  f5: [`${ESC}[15~`, `${ESC}[[E`], f6: [`${ESC}[17~`], f7: [`${ESC}[18~`], f8: [`${ESC}[19~`], f9: [`${ESC}[20~`],
  f10: [`${ESC}[21~`], f11: [`${ESC}[23~`], f12: [`${ESC}[24~`],
};
const NAV_LETTER = { up: 'A', down: 'B', right: 'C', left: 'D', clear: 'E', end: 'F', home: 'H' };
const NAV_SUFFIX = { up: 'a', down: 'b', right: 'c', left: 'd', clear: 'e' };
const NAV_TILDE = { insert: 2, delete: 3, pageUp: 5, pageDown: 6, home: 7, end: 8 };
const FN_TILDE = { f5: 15, f6: 17, f7: 18, f8: 19, f9: 20, f10: 21, f11: 23, f12: 24 };
const FN_LETTER = { f1: 'P', f2: 'Q', f3: 'R', f4: 'S' };
const NAMED_CODE = { escape: 27, tab: 9, enter: 13, space: 32, backspace: 127 };

function legacyNav(name, bits) {
  const alt = bits & MODS.alt;
  const rest = bits & ~MODS.alt;
  let base = [];
  if (rest === 0) base = LEGACY[name];
  else if (rest === MODS.shift && NAV_SUFFIX[name]) base = [`${ESC}[${NAV_SUFFIX[name]}`];
  else if (rest === MODS.ctrl && NAV_SUFFIX[name]) base = [`${ESC}O${NAV_SUFFIX[name]}`];
  else if (rest === MODS.shift && NAV_TILDE[name]) base = [`${ESC}[${NAV_TILDE[name]}$`];
  else if (rest === MODS.ctrl && NAV_TILDE[name]) base = [`${ESC}[${NAV_TILDE[name]}^`];
  return alt ? base.map((s) => ESC + s) : base;
}

function encodings(key, bits, flag) {
  const out = [];
  const m = bits + 1;
  if (LEGACY[key] && !key.startsWith('f')) {
    out.push(...legacyNav(key, bits));
    if (NAV_LETTER[key]) out.push(`${ESC}[1;${m}${NAV_LETTER[key]}`);
    if (NAV_TILDE[key]) out.push(`${ESC}[${NAV_TILDE[key]};${m}~`);
  } else if (LEGACY[key]) {
    if (bits === 0) out.push(...LEGACY[key]);
    if (bits === MODS.alt) out.push(...LEGACY[key].map((s) => ESC + s));
    if (bits !== 0) out.push(FN_LETTER[key] ? `${ESC}[1;${m}${FN_LETTER[key]}` : `${ESC}[${FN_TILDE[key]};${m}~`);
  } else if (key in NAMED_CODE) {
    const code = NAMED_CODE[key];
    if (key === 'escape' && bits !== 0) return out;  // escape takes no modifiers
    out.push(bits === 0 ? `${ESC}[${code}u` : `${ESC}[${code};${m}u`);
    if (bits !== 0) out.push(`${ESC}[27;${m};${code}~`);
    const raw = { escape: ['\x1b'], tab: ['\t'], enter: ['\r', '\n'], space: [' '], backspace: ['\x7f', '\x08'] }[key];
    if (bits === 0) out.push(...raw);
    if (bits === MODS.alt && !(key === 'space' && flag) && key !== 'escape') out.push(...raw.map((r) => ESC + r));
    if (bits === MODS.shift && key === 'tab') out.push(`${ESC}[Z`);
    if (bits === MODS.ctrl && key === 'space') out.push('\0');
  } else {
    const code = key.codePointAt(0);
    const letter = /^[a-z]$/.test(key);
    out.push(bits === 0 ? `${ESC}[${code}u` : `${ESC}[${code};${m}u`);
    if (bits !== 0) out.push(`${ESC}[27;${m};${code}~`);
    const control = letter && !'hijm'.includes(key) ? String.fromCharCode(code - 96) : null;
    const punctControl = { '\\': '\x1c', ']': '\x1d', '^': '\x1e', _: '\x1f' }[key];
    if (bits === 0) out.push(key);
    if (bits === MODS.shift && letter) out.push(key.toUpperCase());
    if (bits === MODS.ctrl && (control || punctControl)) out.push(control || punctControl);
    if (bits === MODS.alt && letter) out.push(ESC + key);
    if (bits === (MODS.alt | MODS.shift) && letter && (flag || !'bf'.includes(key))) out.push(ESC + key.toUpperCase());
    if (bits === (MODS.alt | MODS.ctrl) && control) out.push(ESC + control);
  }
  return out;
}

const KEYS = [
  ...'abcdefghijklmnopqrstuvwxyz0123456789',
  ...'!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~',
  'escape', 'tab', 'enter', 'space', 'backspace',
  'up', 'down', 'left', 'right', 'home', 'end', 'clear', 'insert', 'delete', 'pageUp', 'pageDown',
  'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f11', 'f12',
];

test('every encoding of every key and modifier set parses and matches as that key', () => {
  const show = (s) => JSON.stringify(s);
  for (const flag of [false, true]) {
    for (const key of KEYS) {
      for (let bits = 0; bits < 8; bits++) {
        const id = idFor(bits, key === '+' ? '+' : key);
        for (const input of encodings(key, bits, flag)) {
          const got = parseKey(input, flag);
          assert.ok(got !== null, `${show(input)} should parse as ${id}`);
          assert.equal(normalise(got), normalise(id), `${show(input)} parsed as ${got}`);
          assert.ok(matchesKey(input, id, flag), `${show(input)} should match ${id} (flag ${flag})`);
        }
      }
    }
  }
});

test('a key encoding does not match a different modifier set', () => {
  for (const key of ['a', 'up', 'enter', 'f5', '/']) {
    for (let bits = 0; bits < 8; bits++) {
      for (const input of encodings(key, bits, true)) {
        for (let other = 0; other < 8; other++) {
          if (other === bits) continue;
          assert.equal(matchesKey(input, idFor(other, key), true), false, `${JSON.stringify(input)} vs ${idFor(other, key)}`);
        }
      }
    }
  }
});

test('parseKittySequence builds the event object', () => {
  assert.deepEqual(parseKittySequence(`${ESC}[1;5D`), { codepoint: -4, modifier: 4 });
  assert.deepEqual(parseKittySequence(`${ESC}[97:65:98;2:3u`), {
    codepoint: 97, modifier: 1, shiftedKey: 65, baseLayoutKey: 98, eventType: KeyEventType.Release,
  });
  assert.deepEqual(Object.keys(parseKittySequence(`${ESC}[97::98;5:2u`)), ['codepoint', 'modifier', 'baseLayoutKey', 'eventType']);
  assert.deepEqual(parseKittySequence(`${ESC}[97;5:7u`), { codepoint: 97, modifier: 4 });
  assert.equal(parseKittySequence(`${ESC}[A`), null);
  assert.equal(parseKittySequence('a'), null);
  assert.deepEqual([KeyEventType.Press, KeyEventType.Repeat, KeyEventType.Release], [1, 2, 3]);
});

test('key exports: results and argument conversion', () => {
  assert.equal(parseKey('\x03', false), 'ctrl+c');
  assert.equal(parseKey('é', false), null);
  assert.equal(parseKey(`${ESC}[97;5:3u`, true), null);
  assert.throws(() => parseKey('a'), { code: 'BooleanExpected' });
  assert.throws(() => parseKey('a', 1), { code: 'BooleanExpected' });
  assert.throws(() => parseKey(1, true), { code: 'StringExpected' });
  assert.throws(() => matchesKey('a', 'a'), { code: 'BooleanExpected' });
  assert.equal(matchesKey('\x03', ' Ctrl + C ', false), true);
  assert.equal(matchesKittySequence(`${ESC}[1089::99;5u`, 99, 4), true);
  assert.equal(matchesKittySequence(`${ESC}[120::99;5u`, 99, 4), false);
  assert.equal(matchesKittySequence(`${ESC}[97;5u`, 97, 4 | 0x40), true);
  assert.equal(matchesKittySequence(`${ESC}[97;5:3u`, 97, 4), true);
  assert.throws(() => matchesKittySequence(`${ESC}[97u`, 'x', 0), { code: 'NumberExpected' });
  assert.equal(matchesLegacySequence(`${ESC}OP`, 'f1'), true);
  assert.equal(matchesLegacySequence(`${ESC}OP`, 'F1'), false);
  assert.equal(matchesLegacySequence('\x03', 'ctrl+c'), false);
});
