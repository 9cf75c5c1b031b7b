// Every export that streams to a callback delivers every item before its
// promise settles: code that awaits the call and then reads what its
// callback collected sees all of it. The counts are taken in the promise's
// first reaction, the earliest point a caller could look.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';

const { grep, glob, executeShell, Shell, PtySession } = addon;

// Calls `start(onItem)` and reports the items seen when the promise settled
// and after the queue had drained, with the promise's value.
async function countAtSettlement(start) {
  const items = [];
  let atSettlement = -1;
  const promise = start((err, item) => {
    assert.equal(err, null);
    items.push(item);
  });
  promise.then(() => { atSettlement = items.length; }, () => { atSettlement = items.length; });
  const value = await promise;
  // Anything still queued would arrive within a few turns of the loop.
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
  return { value, items, atSettlement };
}

let tree;
test.before(() => {
  // Enough files and lines that the items outnumber one delivery batch many times over.
  tree = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-streams-'));
  const line = 'needle in a line\n';
  for (let d = 0; d < 20; d++) {
    const dir = path.join(tree, `d${d}`);
    fs.mkdirSync(dir);
    for (let f = 0; f < 100; f++) fs.writeFileSync(path.join(dir, `f${f}.txt`), line.repeat(10));
  }
});
test.after(() => fs.rmSync(tree, { recursive: true, force: true }));

test('grep and glob: every match callback has run when the promise settles', async () => {
  for (let round = 0; round < 3; round++) {
    const g = await countAtSettlement((cb) => grep({ pattern: 'needle', path: tree }, cb));
    assert.equal(g.value.matches.length, 20_000);
    assert.equal(g.atSettlement, g.value.matches.length, `grep round ${round}`);
    assert.equal(g.items.length, g.value.matches.length);

    const l = await countAtSettlement((cb) => glob({ pattern: '**/*.txt', path: tree }, cb));
    assert.equal(l.value.matches.length, 2_000);
    assert.equal(l.atSettlement, l.value.matches.length, `glob round ${round}`);
    assert.equal(l.items.length, l.value.matches.length);
  }
});

test('shell runs and terminal sessions: every output chunk has arrived when the promise settles', async () => {
  const command = 'i=0; while [ $i -lt 3000 ]; do echo "line $i"; i=$((i+1)); done';
  const lines = Array.from({ length: 3000 }, (_, i) => `line ${i}\n`).join('');
  const shell = new Shell();
  const starts = [
    ['executeShell', (cb) => executeShell({ command }, cb)],
    ['Shell.run', (cb) => shell.run({ command }, cb)],
    ['PtySession.start', (cb) => new PtySession().start({ command: 'seq 1 20000', env: { TERM: 'dumb' } }, cb)],
  ];
  const want = {
    executeShell: lines,
    'Shell.run': lines,
    'PtySession.start': Array.from({ length: 20000 }, (_, i) => `${i + 1}\n`).join(''),
  };
  for (const [name, start] of starts) {
    const r = await countAtSettlement(start);
    assert.equal(r.value.exitCode, 0, name);
    assert.equal(r.atSettlement, r.items.length, name);
    assert.equal(r.items.join('').replace(/\r/g, ''), want[name], name);
  }
});
