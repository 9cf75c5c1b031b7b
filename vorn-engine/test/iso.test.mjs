// Workspace isolation through the addon: copies of git repositories and plain
// trees made, diffed and removed; probe and resolve tables; refusal texts.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';

const { isoStart, isoStop, isoDiff, isoProbe, isoResolve, isoBackend, isoIsUnavailableError } = addon;
const K = addon.IsoBackendKind;
const ZFS_TEXT = 'zfs CLI is unavailable or cannot list datasets';

const scratchDirs = [];
after(() => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-iso-node-'));
  scratchDirs.push(dir);
  return dir;
}

function git(cwd, ...args) {
  return execFileSync('git', args, { cwd, encoding: 'utf8' });
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

// Runs `fn` with PATH pointing at a directory that holds a working `zfs`, or none.
async function withZfs(available, fn) {
  const bin = scratch();
  if (available) {
    write(path.join(bin, 'zfs'), '#!/bin/sh\nexit 0\n');
    fs.chmodSync(path.join(bin, 'zfs'), 0o755);
  }
  const saved = process.env.PATH;
  process.env.PATH = available ? `${bin}:${saved}` : bin;
  try {
    return await fn();
  } finally {
    process.env.PATH = saved;
  }
}

function dirtyRepo(dir) {
  git(path.dirname(dir), 'init', '-q', dir);
  git(dir, 'config', 'user.email', 't@example.com');
  git(dir, 'config', 'user.name', 't');
  write(path.join(dir, 'tracked.txt'), 'a\n');
  write(path.join(dir, 'staged.txt'), 'b\n');
  write(path.join(dir, 'both.txt'), 'c\n');
  write(path.join(dir, 'removed.txt'), 'd\n');
  write(path.join(dir, '.gitignore'), 'ignored.log\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-qm', 'init');
  write(path.join(dir, 'tracked.txt'), 'a2\n');
  write(path.join(dir, 'staged.txt'), 'b2\n');
  git(dir, 'add', 'staged.txt');
  write(path.join(dir, 'both.txt'), 'c2\n');
  git(dir, 'add', 'both.txt');
  write(path.join(dir, 'both.txt'), 'c3\n');
  git(dir, 'rm', '-q', 'removed.txt');
  write(path.join(dir, 'untracked.txt'), 'u\n');
  write(path.join(dir, 'sub/deep.txt'), 'v\n');
  write(path.join(dir, 'ignored.log'), 'ignore me\n');
}

test('enumerations and the default backend', () => {
  const values = (obj) => Object.fromEntries(Object.getOwnPropertyNames(obj).map((name) => [name, obj[name]]));
  assert.deepEqual(values(K), {
    Apfs: 0, Btrfs: 1, Zfs: 2, LinuxReflink: 3, Overlayfs: 4, WindowsBlockClone: 5, Projfs: 6, Rcopy: 7,
  });
  assert.deepEqual(values(addon.IsoChangeKind), { Added: 0, Modified: 1, Removed: 2 });
  assert.equal(isoBackend(), 0);
});

// The default kind is offered only where the current directory's file system
// can share blocks; the tables hold on either kind of machine.
const CLONE = isoProbe();

test('isoProbe table', async () => {
  assert.equal(CLONE.kind, 0);
  if (!CLONE.available) assert.match(CLONE.reason, /^APFS clonefile unsupported on this volume \(/);
  await withZfs(false, () => {
    const cases = [
      [[null], CLONE],
      [[0], CLONE],
      [[7], { available: true, kind: 7 }],
      [[4], { available: false, kind: 4, reason: 'overlayfs isolation is only available on Linux' }],
      [[5], { available: false, kind: 5, reason: 'Windows block-clone isolation is only available on Windows' }],
      [[2], { available: false, kind: 2, reason: ZFS_TEXT }],
    ];
    for (const [args, expected] of cases) assert.deepEqual(isoProbe(...args), expected, JSON.stringify(args));
  });
  await withZfs(true, () => assert.deepEqual(isoProbe(2), { available: true, kind: 2 }));
});

test('isoResolve table', async () => {
  const clone = CLONE.available ? [0] : [];
  const first = (list, reason) => ({
    kind: list[0], candidates: list, ...(reason ? { reason } : {}),
  });
  const cases = [
    [false, undefined, { ...first([...clone, 7], CLONE.reason ?? ZFS_TEXT), fellBack: !CLONE.available }],
    [true, undefined, { ...first([...clone, 2, 7], CLONE.reason), fellBack: !CLONE.available }],
    [true, 2, { ...first([2, ...clone, 7], CLONE.reason), fellBack: false }],
    [false, 2, { ...first([...clone, 7], ZFS_TEXT), fellBack: true }],
    [false, 7, { ...first([7, ...clone], CLONE.reason ?? ZFS_TEXT), fellBack: false }],
    [true, 6, { ...first([...clone, 2, 7], 'ProjFS isolation is only available on Windows'), fellBack: true }],
    [false, 1, { ...first([...clone, 7], 'btrfs snapshot isolation is only available on Linux'), fellBack: true }],
  ];
  for (const [zfs, preferred, expected] of cases) {
    await withZfs(zfs, () => assert.deepEqual(isoResolve(preferred), expected, `${zfs} ${preferred}`));
  }
});

test('a copy path that holds the current directory is refused before anything is removed', async () => {
  const dir = scratch();
  write(path.join(dir, 'src/a.txt'), 'a\n');
  write(path.join(dir, 'work/keep'), 'k');
  const saved = process.cwd();
  process.chdir(path.join(dir, 'work'));
  try {
    for (const kind of [null, K.Rcopy]) {
      await assert.rejects(isoStart(kind, path.join(dir, 'src'), ''), { message: 'refusing an empty copy path' });
      await assert.rejects(isoStop(kind, ''), { message: 'refusing an empty copy path' });
      await assert.rejects(isoStart(kind, path.join(dir, 'src'), '.'), { message: /^refusing copy path \.: it is the current directory / });
      await assert.rejects(isoStop(kind, dir), { message: new RegExp(`^refusing copy path ${dir}: it is the current directory `) });
      await assert.rejects(isoStart(kind, path.join(dir, 'src'), '/'), { message: 'refusing copy path /: it is the root directory' });
    }
  } finally {
    process.chdir(saved);
  }
  assert.equal(fs.readFileSync(path.join(dir, 'work/keep'), 'utf8'), 'k');
});

test('isoIsUnavailableError table', () => {
  const cases = [
    ['ISO_UNAVAILABLE: zfs CLI is unavailable', true],
    ['ISO_UNAVAILABLE:x', true],
    ['Error: ISO_UNAVAILABLE: nope', true],
    ['xISO_UNAVAILABLE: glued', false],
    ['iso_unavailable: lower', false],
    ['ISO_UNAVAILABLE', false],
  ];
  for (const [message, expected] of cases) assert.equal(isoIsUnavailableError(message), expected, message);
});

test('refusals leave the copy path alone', async () => {
  const dir = scratch();
  write(path.join(dir, 'src/a.txt'), 'a\n');
  write(path.join(dir, 'copy/keep'), 'k');
  const stubs = [
    [1, 'btrfs snapshot isolation is only available on Linux'],
    [3, 'Linux FICLONE reflink isolation is only available on Linux'],
    [4, 'overlayfs isolation is only available on Linux'],
    [5, 'Windows block-clone isolation is only available on Windows'],
    [6, 'ProjFS isolation is only available on Windows'],
  ];
  for (const [kind, text] of stubs) {
    await assert.rejects(isoStart(kind, path.join(dir, 'src'), path.join(dir, 'copy')), { message: `ISO_UNAVAILABLE: ${text}` });
    await isoStop(kind, path.join(dir, 'copy'));
    assert.equal(fs.readFileSync(path.join(dir, 'copy/keep'), 'utf8'), 'k');
  }
  for (const copy of ['src', 'src/inner', '.']) {
    const err = await isoStart(7, path.join(dir, 'src'), path.join(dir, copy)).then(() => null, (e) => e);
    assert.match(err.message, /^refusing copy path /);
    assert.equal(isoIsUnavailableError(err.message), false);
  }
  assert.equal(fs.readFileSync(path.join(dir, 'src/a.txt'), 'utf8'), 'a\n');
  assert.equal(fs.existsSync(path.join(dir, 'src/inner')), false);
});

test('copy backend on a git repository: start, diff, stop', async () => {
  const dir = scratch();
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copies', 'one');
  dirtyRepo(src);
  await isoStart(K.Rcopy, src, copy);
  for (const args of [['status', '--porcelain'], ['diff'], ['diff', '--cached']]) {
    assert.equal(git(copy, ...args), git(src, ...args), args.join(' '));
  }
  assert.equal(fs.existsSync(path.join(copy, 'ignored.log')), false);

  write(path.join(copy, 'tracked.txt'), 'edited in copy\n');
  const { files } = await isoDiff(src, copy);
  assert.deepEqual(files.map((f) => [f.path, f.op]), [
    ['both.txt', 1], ['removed.txt', 2], ['staged.txt', 1], ['sub/deep.txt', 0], ['tracked.txt', 1], ['untracked.txt', 0],
  ]);
  const tracked = files.find((f) => f.path === 'tracked.txt');
  assert.match(tracked.diff, /^diff --git a\/tracked.txt b\/tracked.txt\n/);
  assert.match(tracked.diff, /\n-a\n\+edited in copy\n/);

  await isoStop(K.Rcopy, copy);
  assert.equal(fs.existsSync(copy), false);
  assert.doesNotMatch(git(src, 'worktree', 'list'), /copies/);
});

test('copy backend on a plain tree: start, diff, stop', async () => {
  const dir = scratch();
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copy');
  write(path.join(src, 'keep.txt'), 'keep\n');
  write(path.join(src, 'edit.txt'), 'one\ntwo\nthree\n');
  write(path.join(src, 'gone.txt'), 'bye\n');
  write(path.join(src, 'bin.dat'), Buffer.from([1, 0, 2]));
  fs.chmodSync(path.join(src, 'keep.txt'), 0o640);
  await isoStart(K.Rcopy, src, copy);
  assert.equal(fs.statSync(path.join(copy, 'keep.txt')).mode & 0o777, 0o640);
  assert.deepEqual((await isoDiff(src, copy)).files, []);

  write(path.join(copy, 'edit.txt'), 'one\n2\nthree\n');
  fs.utimesSync(path.join(copy, 'edit.txt'), 2000000000, 2000000000);
  fs.rmSync(path.join(copy, 'gone.txt'));
  write(path.join(copy, 'new/file.txt'), 'fresh');
  write(path.join(copy, 'bin.dat'), Buffer.from([1, 0, 2, 3]));
  write(path.join(copy, Buffer.from('odd\xff.txt', 'latin1').toString('latin1')), 'x\n');
  fs.writeFileSync(Buffer.concat([Buffer.from(copy + '/bad'), Buffer.from([0xff]), Buffer.from('.txt')]), 'y\n');
  const { files } = await isoDiff(src, copy);
  assert.deepEqual(files.map((f) => [f.path, f.op, f.diff !== undefined]), [
    ['bad\uFFFD.txt', 0, true],
    ['bin.dat', 1, false],
    ['edit.txt', 1, true],
    ['gone.txt', 2, true],
    ['new/file.txt', 0, true],
    ['odd\u00ff.txt', 0, true],
  ]);
  assert.equal(files[2].diff, 'diff --git a/edit.txt b/edit.txt\n--- a/edit.txt\n+++ b/edit.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n');
  assert.equal(files[4].diff,
    'diff --git a/new/file.txt b/new/file.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new/file.txt\n' +
    '@@ -0,0 +1 @@\n+fresh\n\\ No newline at end of file\n');
  // The text patches apply to the source as they stand.
  const patch = files.filter((f) => f.diff && !f.path.includes('\uFFFD')).map((f) => f.diff).join('');
  fs.writeFileSync(path.join(dir, 'all.patch'), patch);
  execFileSync('git', ['apply', '--check', path.join(dir, 'all.patch')], { cwd: src });

  await isoStop(K.Rcopy, copy);
  assert.equal(fs.existsSync(copy), false);
  await isoStop(K.Rcopy, copy);
});

test('a change with more than 16Mi lines on its two sides gets no text diff; a small one beside it does', async () => {
  const dir = scratch();
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copy');
  const lines = 8 * 1024 * 1024 + 1;
  write(path.join(src, 'big.txt'), 'a\n'.repeat(lines));
  write(path.join(copy, 'big.txt'), 'b\n' + 'a\n'.repeat(lines - 1));
  write(path.join(src, 'small.txt'), 'a\n');
  write(path.join(copy, 'small.txt'), 'b\n');
  // Same sizes: a different time tells the copies changed.
  for (const name of ['big.txt', 'small.txt']) fs.utimesSync(path.join(copy, name), 2000000000, 2000000000);
  const { files } = await isoDiff(src, copy);
  assert.deepEqual(files.map((f) => [f.path, f.op, f.diff]), [
    ['big.txt', 1, undefined],
    ['small.txt', 1, 'diff --git a/small.txt b/small.txt\n--- a/small.txt\n+++ b/small.txt\n@@ -1 +1 @@\n-a\n+b\n'],
  ]);
});

test('the default kind answers unavailable where blocks cannot be shared', async (t) => {
  const dir = scratch();
  const fsType = execFileSync('stat', ['-f', '-c', '%T', dir], { encoding: 'utf8' }).trim();
  if (fsType !== 'ext2/ext3') {
    t.skip(`skipped: ${dir} is on ${fsType}, not ext4`);
    return;
  }
  write(path.join(dir, 'src/a.txt'), 'a\n');
  const err = await isoStart(null, path.join(dir, 'src'), path.join(dir, 'copy')).then(() => null, (e) => e);
  assert.ok(err);
  assert.match(err.message, /^ISO_UNAVAILABLE: APFS clonefile unsupported on this volume \(Operation not supported \(os error 95\)\); /);
  assert.equal(isoIsUnavailableError(err.message), true);
  assert.equal(fs.existsSync(path.join(dir, 'copy')), false);
  await isoStop(undefined, path.join(dir, 'copy'));
});

test('isoDiff of a large rewrite settles with the abort error once its signal fires', async () => {
  const dir = scratch();
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copy');
  // Every line kept but moved: the line diff of such a rewrite runs for long.
  const lines = Array.from({ length: 200000 }, (_, i) => `line ${i}\n`);
  write(path.join(src, 'big.txt'), lines.join(''));
  for (let i = lines.length - 1; i > 0; i--) {
    const j = (i * 7919) % (i + 1);
    [lines[i], lines[j]] = [lines[j], lines[i]];
  }
  write(path.join(copy, 'big.txt'), `${lines.join('')}tail\n`);
  const controller = new AbortController();
  const pending = isoDiff(src, copy, { signal: controller.signal });
  setTimeout(() => controller.abort(), 50);
  await assert.rejects(pending, { code: 'GenericFailure', message: 'Aborted: Signal' });
  // A signal fired before the call and a time-out reject the same way; no options change nothing.
  await assert.rejects(isoDiff(src, copy, { signal: AbortSignal.abort() }), { message: 'Aborted: Signal' });
  await assert.rejects(isoDiff(src, copy, { timeoutMs: 0 }), { message: 'Aborted: Timeout' });
  write(path.join(dir, 'small', 'added.txt'), 'new\n');
  const { files } = await isoDiff(path.join(dir, 'none'), path.join(dir, 'small'), {});
  assert.deepEqual(files.map((f) => [f.path, f.op]), [['added.txt', 0]]);
});

// Every file of a tree with its content, as a sorted listing.
function snapshot(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p);
      if (st.isDirectory()) walk(p);
      else out.push(`${path.relative(root, p)} ${st.mode.toString(8)} ${st.isSymbolicLink() ? fs.readlinkSync(p) : fs.readFileSync(p, 'latin1')}`);
    }
  };
  walk(root);
  return out;
}

// Arguments given by mistake never cost a file: a repository no copy was made from, the
// source (arguments swapped), a relative or linked spelling of it, a copy stopped with
// another kind. Each refusal names the path and comes before anything is removed.
test('isoStop removes only a copy isoStart made, and isoStart never replaces a link or a directory with content', async () => {
  const dir = scratch();
  const repo = path.join(dir, 'repo');
  dirtyRepo(repo);
  const plain = path.join(dir, 'plain');
  write(path.join(plain, 'important.txt'), 'mine\n');
  fs.symlinkSync(plain, path.join(dir, 'plain-link'));
  fs.mkdirSync(path.join(dir, 'real-parent'));
  fs.symlinkSync(path.join(dir, 'real-parent'), path.join(dir, 'linked-parent'));
  fs.symlinkSync(plain, path.join(dir, 'real-parent', 'inner'));
  const before = [snapshot(repo), snapshot(plain)];

  const copy = path.join(dir, 'copy');
  await isoStart(K.Rcopy, plain, copy);
  const saved = process.cwd();
  process.chdir(dir);
  try {
    const refused = [
      [undefined, repo], [K.Rcopy, repo], [K.Rcopy, plain], [null, plain], [K.Rcopy, `${plain}/.`],
      [K.Rcopy, 'plain'], [K.Rcopy, './plain/'], [K.Rcopy, 'copy/../plain'], [K.Rcopy, 'plain-link'],
      [K.Rcopy, path.join(dir, 'linked-parent', 'inner')], [undefined, copy], [K.Apfs, copy],
    ];
    for (const [kind, target] of refused) {
      const err = await isoStop(kind, target).then(() => null, (e) => e);
      assert.ok(err, `${kind} ${target}`);
      assert.ok(err.message.includes(target.replace(/\/+$/, '')) || err.message.includes(target), err.message);
    }
    // Without a zfs program nothing can be told about the path: refused too.
    await assert.rejects(isoStop(K.Zfs, plain));
  } finally {
    process.chdir(saved);
  }
  assert.deepEqual([snapshot(repo), snapshot(plain)], before);
  assert.deepEqual(snapshot(copy).filter((l) => !l.startsWith('.vorn-iso-copy ')), snapshot(plain));
  assert.match(git(repo, 'status', '--porcelain'), /untracked\.txt/);

  // A directory with content at the copy path is refused, for every kind that makes copies.
  const existing = path.join(dir, 'existing');
  write(path.join(existing, 'important.txt'), 'keep me\n');
  await assert.rejects(isoStart(K.Rcopy, plain, existing),
    { message: `refusing copy path ${existing}: it is a directory that is not empty` });
  // The default kind refuses it the same way, or first finds it cannot clone here.
  await assert.rejects(isoStart(null, plain, existing),
    { message: new RegExp(`^(refusing copy path ${existing}: it is a directory that is not empty|ISO_UNAVAILABLE: )`) });
  assert.equal(fs.readFileSync(path.join(existing, 'important.txt'), 'utf8'), 'keep me\n');
  // A symbolic link at the copy path is refused as isoStop refuses it, whatever it leads to; the
  // link and its target stay as they were.
  fs.mkdirSync(path.join(dir, 'empty-target'));
  const links = [['to-content', existing], ['to-empty', path.join(dir, 'empty-target')], ['dangling', path.join(dir, 'nowhere')]];
  for (const [name, target] of links) fs.symlinkSync(target, path.join(dir, name));
  for (const [name, target] of links) {
    for (const [kind, spelling] of [[K.Rcopy, name], [K.Rcopy, `${name}/`], [null, name]]) {
      const link = path.join(dir, spelling);
      await assert.rejects(isoStart(kind, plain, link), {
        message: kind === K.Rcopy ? `refusing copy path ${link}: it is a symbolic link`
          : new RegExp(`^(refusing copy path ${link}: it is a symbolic link|ISO_UNAVAILABLE: )`),
      });
      assert.equal(fs.readlinkSync(path.join(dir, name)), target, `${kind} ${spelling}`);
    }
  }
  assert.deepEqual(fs.readdirSync(path.join(dir, 'empty-target')), []);
  assert.equal(fs.existsSync(path.join(dir, 'nowhere')), false);
  assert.deepEqual(fs.readdirSync(existing), ['important.txt']);
  // An empty one takes the copy.
  fs.mkdirSync(path.join(dir, 'empty'));
  await isoStart(K.Rcopy, plain, path.join(dir, 'empty'));
  await isoStop(K.Rcopy, path.join(dir, 'empty/.'));
  assert.equal(fs.existsSync(path.join(dir, 'empty')), false);

  // The real copy goes, and so does a repository's worktree copy, under the kind that made them.
  await isoStop(K.Rcopy, copy);
  assert.equal(fs.existsSync(copy), false);
  const wt = path.join(dir, 'wt');
  await isoStart(K.Rcopy, repo, wt);
  assert.doesNotMatch(git(wt, 'status', '--porcelain'), /vorn/);
  await assert.rejects(isoStop(null, wt), { message: new RegExp(`^refusing to remove ${wt}: `) });
  await isoStop(K.Rcopy, wt);
  assert.equal(fs.existsSync(wt), false);
  assert.deepEqual(snapshot(repo), before[0]);
});

// The patches of a plain copy, applied with git to a copy of the source, give the edited tree:
// contents, modes and links, names git has to quote included.
test('isoDiff patches of a plain copy rebuild the edited tree with git apply', async () => {
  const dir = scratch();
  const src = path.join(dir, 'src');
  const copy = path.join(dir, 'copy');
  write(path.join(src, 'keep.txt'), 'keep\n');
  write(path.join(src, 'run.sh'), 'echo hi\n');
  write(path.join(src, 'text.txt'), 'a\nb\nc\n');
  write(path.join(src, 'gone.txt'), 'bye\n');
  fs.symlinkSync('keep.txt', path.join(src, 'link'));
  await isoStart(K.Rcopy, src, copy);
  fs.chmodSync(path.join(copy, 'run.sh'), 0o755);
  write(path.join(copy, 'text.txt'), 'a\nB\nc\n');
  fs.rmSync(path.join(copy, 'gone.txt'));
  for (const name of ['tab\there', 'new\nline', 'quo"te', 'back\\slash']) write(path.join(copy, name), `${name}\n`);
  fs.rmSync(path.join(copy, 'link'));
  fs.symlinkSync('text.txt', path.join(copy, 'link'));
  fs.symlinkSync('nowhere', path.join(copy, 'new-link'));
  const { files } = await isoDiff(src, copy);
  assert.ok(files.every((f) => f.diff !== undefined), JSON.stringify(files));
  assert.equal(files.find((f) => f.path === 'run.sh').diff, 'diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n');
  const applied = path.join(dir, 'applied');
  fs.cpSync(src, applied, { recursive: true, verbatimSymlinks: true });
  fs.writeFileSync(path.join(dir, 'all.patch'), files.map((f) => f.diff).join(''));
  execFileSync('git', ['apply', path.join(dir, 'all.patch')], { cwd: applied });
  assert.deepEqual(snapshot(applied), snapshot(copy).filter((l) => !l.startsWith('.vorn-iso-copy ')));
  await isoStop(K.Rcopy, copy);
});
