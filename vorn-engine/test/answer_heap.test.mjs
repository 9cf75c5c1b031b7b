// Answers whose records would not fit in the JavaScript heap: the call fails
// with an error before the records are made, and the host goes on. Each case
// runs in a child process with a small heap.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { addonPath } from './addon.mjs';

let root;

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'answer-heap-'));
  // A million short matching lines: their records take far more than 32 MB of heap.
  fs.mkdirSync(path.join(root, 'many'));
  for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(root, 'many', `f${i}.txt`), 'ab\n'.repeat(250000));
  fs.mkdirSync(path.join(root, 'few'));
  fs.writeFileSync(path.join(root, 'few', 'a.txt'), 'ab\ncd\n');
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

// Runs `calls` (name → expression over `addon` and `root`) in a child node; each
// call settles with 'ok <records>' or its error's message.
function runChild(calls, { heapMb, env = {} }) {
  const script = `
    const addon = require(${JSON.stringify(addonPath)});
    const root = ${JSON.stringify(root)};
    const calls = { ${Object.entries(calls).map(([k, v]) => `${JSON.stringify(k)}: () => ${v}`).join(',\n')} };
    (async () => {
      const out = {};
      for (const [name, call] of Object.entries(calls)) {
        try {
          const r = await call();
          out[name] = 'ok ' + (r.matches ?? r.entries).length;
        } catch (e) {
          out[name] = e.message;
        }
      }
      console.log(JSON.stringify(out));
    })();`;
  const r = spawnSync(process.execPath, [`--max-old-space-size=${heapMb}`, '-e', script], {
    encoding: 'utf8',
    env: { ...process.env, ...env },
    timeout: 120000,
  });
  assert.equal(r.signal, null, `the child ended with ${r.signal}: ${r.stderr.slice(-400)}`);
  assert.equal(r.status, 0, r.stderr.slice(-400));
  return JSON.parse(r.stdout);
}

const refused = (what) =>
  new RegExp(`^The answer has (more than )?\\d+ ${what}, about \\d+ MiB of JavaScript heap, ` +
    `more than the heap has room for \\(\\d+ MiB of \\d+ MiB\\); narrow the call or give it a limit$`);

test('grep answers too large for the heap fail; bounded ones over the same tree work', () => {
  const out = runChild({
    all: `addon.grep({ pattern: 'a', path: root + '/many' })`,
    offset: `addon.grep({ pattern: 'a', path: root + '/many', offset: 1 })`,
    context: `addon.grep({ pattern: 'a', path: root + '/many', contextAfter: 1 })`,
    maxCount: `addon.grep({ pattern: 'a', path: root + '/many', maxCount: 1000 })`,
    files: `addon.grep({ pattern: 'a', path: root + '/many', mode: 'filesWithMatches' })`,
    small: `addon.grep({ pattern: 'a', path: root + '/few' })`,
  }, { heapMb: 32 });
  for (const name of ['all', 'offset', 'context']) assert.match(out[name], refused('matched lines'), name);
  assert.deepEqual({ maxCount: out.maxCount, files: out.files, small: out.small },
    { maxCount: 'ok 1000', files: 'ok 4', small: 'ok 1' });
});

test('VORN_ANSWER_HEAP_LIMIT lowers the room of every answer; an empty answer always fits', () => {
  const calls = {
    grep: `addon.grep({ pattern: 'a', path: root + '/few' })`,
    grepFiles: `addon.grep({ pattern: 'a', path: root + '/few', mode: 'count' })`,
    none: `addon.grep({ pattern: 'zz', path: root + '/few' })`,
    glob: `addon.glob({ pattern: '*', path: root + '/few' })`,
    listing: `addon.listWorkspace({ path: root + '/few', maxDepth: 2 })`,
    // search never throws: the refusal is its answer's error.
    search: `(() => { const r = addon.search('a\\nb\\na\\n', { pattern: 'a' }); return { matches: { length: r.error ?? r.matches.length } }; })()`,
  };
  // The limit is below what the child's heap already holds: no room at all.
  const out = runChild(calls, { heapMb: 256, env: { VORN_ANSWER_HEAP_LIMIT: '1M' } });
  assert.match(out.grep, refused('matched lines'));
  assert.match(out.grepFiles, refused('matched files'));
  assert.match(out.glob, refused('matched paths'));
  assert.match(out.listing, refused('entries'));
  assert.match(out.search, /^ok GenericFailure, The answer has 2 matched lines/);
  assert.equal(out.none, 'ok 0');
  // Malformed values are ignored.
  const plain = runChild(calls, { heapMb: 256, env: { VORN_ANSWER_HEAP_LIMIT: '1X' } });
  assert.deepEqual(plain, { grep: 'ok 1', grepFiles: 'ok 1', none: 'ok 0', glob: 'ok 1', listing: 'ok 1', search: 'ok 2' });
});
