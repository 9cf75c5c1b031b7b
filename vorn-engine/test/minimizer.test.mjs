import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import addon from './addon.mjs';

const { Shell, executeShell } = addon;

function settingsFile(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-'));
  const file = path.join(dir, 'settings.toml');
  fs.writeFileSync(file, text);
  return file;
}

// A stand-in tool: a script named like a program whose output a filter shrinks.
function tool(name, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-bin-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

test('a session with a minimizer shrinks what a filter covers and keeps failures visible', async () => {
  const settingsPath = settingsFile(`
[filters.chatty]
match_command = "^chatty$"
strip_lines_matching = ["^progress"]
on_empty = "chatty: ok"
`);
  const chatty = tool('chatty', 'for i in 1 2 3; do echo "progress $i"; done; [ "$1" = fail ] && { echo "error: broke"; exit 3; }; exit 0');
  const shell = new Shell({ minimizer: { enabled: true, settingsPath } });

  const ok = await shell.run({ command: `${chatty}` });
  assert.equal(ok.exitCode, 0);
  assert.deepEqual(ok.minimized, {
    filter: 'pipeline',
    text: 'chatty: ok',
    originalText: 'progress 1\nprogress 2\nprogress 3\n',
    inputBytes: 33,
    outputBytes: 10,
  });

  const failed = await shell.run({ command: `${chatty} fail` });
  assert.equal(failed.exitCode, 3);
  assert.equal(failed.minimized.text, 'error: broke\n');

  const piped = await shell.run({ command: `${chatty} | cat` });
  assert.equal(piped.minimized, undefined);
  const unknown = await shell.run({ command: 'echo plain' });
  assert.equal('minimized' in unknown, false);
});

test('executeShell loads the minimizer for its one call; without options nothing is minimized', async () => {
  const chatty = tool('chatty', 'echo progress; echo result');
  const settingsPath = settingsFile('[filters.c]\nmatch_command = "^chatty$"\nstrip_lines_matching = ["^progress"]\n');
  const r = await executeShell({ command: chatty, minimizer: { enabled: true, settingsPath } });
  assert.equal(r.minimized.text, 'result\n');
  const off = await executeShell({ command: chatty, minimizer: { settingsPath } });
  assert.equal(off.minimized, undefined);
  const none = await executeShell({ command: chatty });
  assert.equal(none.minimized, undefined);
});

test('make through a session: directory chatter goes, a compile error stays', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-make-'));
  fs.writeFileSync(path.join(dir, 'Makefile'), 'all:\n\t@echo built\nbroken:\n\tcc -c broken.c -o broken.o\n');
  fs.writeFileSync(path.join(dir, 'broken.c'), 'int main(void) { return nope; }\n');
  const shell = new Shell({ minimizer: { enabled: true } });
  const ok = await shell.run({ command: 'make -w', cwd: dir });
  assert.equal(ok.exitCode, 0);
  assert.equal(ok.minimized.filter, 'pipeline');
  assert.equal(ok.minimized.text, 'built\n');
  assert.match(ok.minimized.originalText, /^make: Entering directory/);

  const failed = await shell.run({ command: 'make -w broken 2>&1', cwd: dir });
  assert.notEqual(failed.exitCode, 0);
  assert.match(failed.minimized.text, /error: .nope. undeclared/);
  assert.match(failed.minimized.text, /make: \*\*\* \[Makefile:4: broken\] Error 1/);
  assert.doesNotMatch(failed.minimized.text, /Entering directory/);
  fs.rmSync(dir, { recursive: true, force: true });
});
