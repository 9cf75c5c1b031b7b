// glob, fuzzyFind, listWorkspace and invalidateFsScanCache end to end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import addon, { addonPath } from './addon.mjs';

function makeTree(files) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-files-')));
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
  return root;
}

// Collects callback calls until the queue has drained.
function collector() {
  const calls = [];
  const fn = (...args) => calls.push(args);
  return { calls, fn, settle: () => new Promise((r) => setTimeout(r, 50)) };
}

let root;
before(() => {
  root = makeTree({
    'a.rs': 'x',
    'src/b.rs': 'x',
    'src/c.md': 'x',
    'src/AGENTS.md': 'x',
    'node_modules/m/x.rs': 'x',
    '.hidden.rs': 'x',
    'dist/out.js': 'x',
  });
  fs.symlinkSync('a.rs', path.join(root, 'link.rs'));
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

describe('glob', () => {
  test('finds matches below the path with the default switches', async () => {
    const r = await addon.glob({ pattern: '*.rs', path: root });
    assert.deepEqual(r, {
      matches: [
        { path: 'a.rs', fileType: 1 },
        { path: 'link.rs', fileType: 3 },
        { path: 'src/b.rs', fileType: 1 },
      ],
      totalMatches: 3,
    });
    const trimmed = await addon.glob({ pattern: ' \n*.rs\t', path: root, recursive: false, hidden: true });
    assert.deepEqual(trimmed.matches.map((m) => m.path), ['.hidden.rs', 'a.rs', 'link.rs']);
    const blank = await addon.glob({ pattern: '   ', path: root, recursive: false, fileType: 2 });
    assert.deepEqual(blank.matches.map((m) => m.path), ['dist', 'src']);
    const inside = await addon.glob({ pattern: 'node_modules/**/*.rs', path: root });
    assert.deepEqual(inside.matches.map((m) => m.path), ['node_modules/m/x.rs']);
  });

  test('reports each accepted match to the callback, also past the cut when sorting by time', async () => {
    const times = { 'a.rs': 1, 'src/b.rs': 3, 'src/c.md': 2, 'src/AGENTS.md': 5, 'dist/out.js': 4 };
    for (const [rel, s] of Object.entries(times)) fs.utimesSync(path.join(root, rel), s * 1000, s * 1000);
    fs.lutimesSync(path.join(root, 'link.rs'), 0.5, 0.5);  // a link listed as a file keeps its own time
    const c = collector();
    const r = await addon.glob({ pattern: '*.*', path: root, fileType: 1, sortByMtime: true, maxResults: 2 }, c.fn);
    await c.settle();
    assert.deepEqual(r.matches.map((m) => [m.path, m.mtime]), [['src/AGENTS.md', 5e6], ['dist/out.js', 4e6]]);
    assert.equal(r.matches[0].size, 1);
    assert.equal(r.totalMatches, 2);
    assert.equal(c.calls.length, 6);
    assert.deepEqual(c.calls[0], [null, { path: 'a.rs', fileType: 1, mtime: 1e6, size: 1 }]);

    const none = collector();
    const empty = await addon.glob({ pattern: '*', path: root, maxResults: 0 }, none.fn);
    await none.settle();
    assert.deepEqual(empty, { matches: [], totalMatches: 0 });
    assert.equal(none.calls.length, 0);
  });

  test('rejects bad input and throws on bad arguments', async () => {
    await assert.rejects(addon.glob({ pattern: '}{', path: root }), /^Error: Invalid glob pattern: /);
    await assert.rejects(addon.glob({ pattern: '*', path: path.join(root, 'a.rs') }), {
      message: 'Search path must be a directory',
    });
    await assert.rejects(addon.glob({ pattern: '*', path: path.join(root, 'nope') }), {
      message: 'Path not found: No such file or directory (os error 2)',
    });
    assert.throws(() => addon.glob({ path: root }), { message: 'Missing field `pattern`' });
    assert.throws(() => addon.glob({ pattern: '*', path: root }, 42));
  });
});

describe('fuzzyFind', () => {
  test('ranks names and paths', async () => {
    const r = await addon.fuzzyFind({ query: 'B.rs', path: root });
    assert.deepEqual(r, { matches: [{ path: 'src/b.rs', isDirectory: false, score: 120 }], totalMatches: 1 });
    const all = await addon.fuzzyFind({ query: '', path: root, maxResults: 2 });
    assert.deepEqual(all.matches, [
      { path: 'dist/', isDirectory: true, score: 11 },
      { path: 'src/', isDirectory: true, score: 11 },
    ]);
    assert.equal(all.totalMatches, 8);  // node_modules and hidden entries left out
  });

  test('checks its options before queueing anything', () => {
    assert.throws(() => addon.fuzzyFind({}), { message: 'Missing field `query`', code: 'InvalidArg' });
  });

  test('a signal that has already fired cancels the work before it starts', async () => {
    // Aborting after the call would race with a walk this small finishing first.
    const ac = new AbortController();
    ac.abort();
    await assert.rejects(addon.fuzzyFind({ query: 'x', path: root, signal: ac.signal }), { name: 'AbortError' });
  });
});

describe('listWorkspace', () => {
  test('lists to a depth, leaves heavy folders out and finds agent files', async () => {
    const r = await addon.listWorkspace({ path: root, maxDepth: 1, collectAgentsMd: true });
    assert.deepEqual(r.entries.map((e) => [e.path, e.fileType]), [['a.rs', 1], ['link.rs', 3], ['src', 2]]);
    assert.ok(r.entries.every((e) => typeof e.mtime === 'number'));
    assert.equal(r.entries[0].size, 1);
    assert.deepEqual(r.agentsMdFiles, ['src/AGENTS.md']);
    assert.equal(r.truncated, false);
    assert.throws(() => addon.listWorkspace({ path: root }), { message: 'Missing field `maxDepth`' });
  });

  test('entries hold their members in record order and leave absent ones out', async () => {
    const dir = makeTree({ 'new.txt': 'abc', 'old.txt': '', 'sub/ü.txt': 'x' });
    try {
      const before = new Date(-86400e3);  // before the epoch: no time
      fs.utimesSync(path.join(dir, 'old.txt'), before, before);
      const r = await addon.listWorkspace({ path: dir, maxDepth: 2 });
      const mtime = Number(fs.lstatSync(path.join(dir, 'new.txt'), { bigint: true }).mtimeNs / 1000000n);
      assert.deepEqual(r.entries.map((e) => Object.entries(e)), [
        [['path', 'new.txt'], ['fileType', 1], ['mtime', mtime], ['size', 3]],
        [['path', 'old.txt'], ['fileType', 1], ['size', 0]],
        [['path', 'sub'], ['fileType', 2], ['mtime', r.entries[2].mtime]],
        [['path', 'sub/ü.txt'], ['fileType', 1], ['mtime', r.entries[3].mtime], ['size', 1]],
      ]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('paths in any script come back whole, each beside its own type and size', async () => {
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-names-')));
    try {
      // One-, two-, three- and four-byte characters, a byte that is no UTF-8
      // (listed as U+FFFD), and neighbours of every length between them.
      const names = ['a', 'ü', 'zü-日本語', '😀', 'x😀y', 'é😀日', 'plain-name-longer-than-sixteen.txt'];
      for (const [i, name] of names.entries()) fs.writeFileSync(path.join(dir, name), 'x'.repeat(i));
      fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/bad-`), Buffer.from([0xff]), Buffer.from('.txt')]), 'xyz');
      fs.mkdirSync(path.join(dir, 'ü-dir'));
      fs.writeFileSync(path.join(dir, 'ü-dir', '😀.md'), 'ab');
      const r = await addon.listWorkspace({ path: dir, maxDepth: 2 });
      const expected = [
        ...names.map((name, i) => [name, 1, i]),
        ['bad-\ufffd.txt', 1, 3],
        ['ü-dir', 2, undefined],
        ['ü-dir/😀.md', 1, 2],
      ].sort((a, b) => Buffer.compare(Buffer.from(a[0]), Buffer.from(b[0])));
      assert.deepEqual(r.entries.map((e) => [e.path, e.fileType, e.size]), expected);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a listing of many directories matches the tree read entry by entry', async () => {
    // Thousands of entries, short and long names, made in many pieces while
    // the walk runs: each record must keep its own path beside its own metadata.
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-wide-')));
    try {
      for (let d = 0; d < 40; d++) {
        const sub = path.join(dir, d % 3 ? `d${d}` : `a-rather-long-directory-name-${d}`, 'inner');
        fs.mkdirSync(sub, { recursive: true });
        for (let f = 0; f < 70; f++) fs.writeFileSync(path.join(sub, f % 2 ? `f${f}` : `file-with-a-long-name-${f}.txt`), 'x'.repeat(f));
      }
      const expected = [];
      const read = (rel, depth) => {
        for (const name of fs.readdirSync(path.join(dir, rel))) {
          const p = rel ? `${rel}/${name}` : name;
          const st = fs.lstatSync(path.join(dir, p), { bigint: true });
          const file = st.isFile();
          expected.push([p, file ? 1 : 2, Number(st.mtimeNs / 1000000n), file ? Number(st.size) : undefined]);
          if (!file && depth < 3) read(p, depth + 1);
        }
      };
      read('', 1);
      expected.sort((a, b) => Buffer.compare(Buffer.from(a[0]), Buffer.from(b[0])));
      const r = await addon.listWorkspace({ path: dir, maxDepth: 3 });
      // Fresh objects between the answer and its check: the paths must outlive any collection.
      const noise = Array.from({ length: 200000 }, (_, i) => ({ i, s: `n${i}` }));
      assert.equal(noise.length, 200000);
      assert.deepEqual(r.entries.map((e) => [e.path, e.fileType, e.mtime, e.size]), expected);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('time-outs', () => {
  test('a deadline that has passed fails each walk', async () => {
    for (const call of [
      () => addon.glob({ pattern: '*', path: root, timeoutMs: 0 }),
      () => addon.fuzzyFind({ query: 'a', path: root, timeoutMs: 0 }),
      () => addon.listWorkspace({ path: root, maxDepth: 3, timeoutMs: 0 }),
    ]) {
      await assert.rejects(call(), { message: 'Aborted: Timeout' });
    }
  });

  test('a deadline that passes during a long walk stops it', async () => {
    const big = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-big-')));
    try {
      for (let d = 0; d < 50; d++) {
        const dir = path.join(big, `d${d}`);
        fs.mkdirSync(dir);
        for (let f = 0; f < 60; f++) fs.writeFileSync(path.join(dir, `f${f}`), '');
      }
      const started = Date.now();
      await assert.rejects(addon.listWorkspace({ path: big, maxDepth: 5, timeoutMs: 1 }), {
        message: 'Aborted: Timeout',
      });
      assert.ok(Date.now() - started < 60_000);
    } finally {
      fs.rmSync(big, { recursive: true, force: true });
    }
  });
});

// The cache settings are read once per process, so each setting runs in a child.
function runChild(env, body) {
  const script = `
    import { createRequire } from 'node:module';
    import fs from 'node:fs';
    import path from 'node:path';
    const addon = createRequire(import.meta.url)(${JSON.stringify(addonPath)});
    const root = ${JSON.stringify(root)};
    const names = async (o) => (await addon.glob({ path: root, cache: true, ...o })).matches.map((m) => m.path);
    const out = {};
    ${body}
    console.log(JSON.stringify(out));`;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

describe('scan cache', () => {
  test('serves cached scans until invalidated', () => {
    const out = runChild({ FS_SCAN_CACHE_TTL_MS: '600000', FS_SCAN_EMPTY_RECHECK_MS: '600000' }, `
      out.first = await names({ pattern: 'fresh*' });
      fs.writeFileSync(path.join(root, 'fresh1'), '');
      out.cached = await names({ pattern: '*' , recursive: false });
      out.sameKey = await names({ pattern: 'fresh*' });
      addon.invalidateFsScanCache(path.join(root, 'src', 'whatever.rs'));  // a path inside drops the root's scans
      out.afterInvalidate = await names({ pattern: 'fresh*' });
      fs.writeFileSync(path.join(root, 'fresh2'), '');
      out.beforeClear = await names({ pattern: 'fresh*' });
      addon.invalidateFsScanCache(null);
      out.afterClear = await names({ pattern: 'fresh*' });
      fs.writeFileSync(path.join(root, 'fresh3'), '');
      await addon.glob({ path: root, pattern: 'x', cache: false });  // a bypassing search drops its key
      out.afterBypass = await names({ pattern: 'fresh*' });
      try { addon.invalidateFsScanCache(42); } catch (e) { out.thrown = e.message; }
      fs.rmSync(path.join(root, 'fresh1')); fs.rmSync(path.join(root, 'fresh2')); fs.rmSync(path.join(root, 'fresh3'));
    `);
    assert.deepEqual(out.first, []);
    assert.ok(!out.cached.includes('fresh1'));
    assert.deepEqual(out.sameKey, []);  // an empty result over a scan this young is not rechecked
    assert.deepEqual(out.afterInvalidate, ['fresh1']);
    assert.deepEqual(out.beforeClear, ['fresh1']);
    assert.deepEqual(out.afterClear, ['fresh1', 'fresh2']);
    assert.deepEqual(out.afterBypass, ['fresh1', 'fresh2', 'fresh3']);
    assert.ok(out.thrown);
  });

  test('a zero lifetime never serves, and a zero recheck age rescans empty results', () => {
    const noTtl = runChild({ FS_SCAN_CACHE_TTL_MS: '0' }, `
      out.before = await names({ pattern: '*', recursive: false });
      fs.writeFileSync(path.join(root, 'late'), '');
      out.after = await names({ pattern: '*', recursive: false });
      fs.rmSync(path.join(root, 'late'));
    `);
    assert.ok(!noTtl.before.includes('late'));
    assert.ok(noTtl.after.includes('late'));

    const recheck = runChild({ FS_SCAN_CACHE_TTL_MS: '600000', FS_SCAN_EMPTY_RECHECK_MS: '0' }, `
      out.before = await names({ pattern: 'late' });
      fs.writeFileSync(path.join(root, 'late'), '');
      out.after = await names({ pattern: 'late' });
      out.fuzzy = (await addon.fuzzyFind({ query: 'late', path: root, cache: true })).matches.map((m) => m.path);
      fs.rmSync(path.join(root, 'late'));
    `);
    assert.deepEqual(recheck, { before: [], after: ['late'], fuzzy: ['late'] });
  });
});
