import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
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

test('environment listings and env files never show a secret, and every line keeps its name', async () => {
  const secrets = {
    GITHUB_TOKEN: `ghp_${'a1'.repeat(18)}`,
    DB_PASSWORD: 'correct horse battery staple',
    my_token: 'abcdefghijklmnopq',
    Mixed_Secret: 'abcdefghijklmnopq',
    // Credentials by their shape, under names that say nothing.
    DATABASE_URL: 'postgres://admin:hunter2hunter2@db:5432/app',
    NOTIFY_URL: 'https://hooks.slack.com/services/T0000/B0000/XXXXXXXXXXXXXXXXXXXXXXXX',
    PAT_PLAIN: `github_pat_${'B'.repeat(30)}`,
    STRIPE_LIVE: `sk_live_${'c'.repeat(24)}`,
    AWS_ID: 'AKIAABCDEFGHIJKLMNOP',
  };
  const hidden = ['a1a1a1a1a1a1a1a1', 'correct horse', 'cdefghijklmno', 'hunter2', 'XXXXXXXXXXXX', 'BBBBBBBBBBBB',
    'cccccccccccc', 'ABCDEFGHIJKLMNOP'];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-env-'));
  const envFile = Object.entries(secrets).map(([k, v]) => `${k}="${v}"`).join('\n') + '\n# a comment stays\nPLAIN=kept\n';
  fs.writeFileSync(path.join(dir, '.env'), envFile);
  fs.writeFileSync(path.join(dir, 'prod.env'), Object.entries(secrets).map(([k, v]) => `export ${k}='${v}'\n`).join(''));
  const shell = new Shell({ minimizer: { enabled: true } });
  // A long listing is summarised, and how long it is depends on what the
  // host was started with (`npm test` adds dozens of names): the session
  // keeps only what the commands need, so every secret's line is shown.
  await shell.run({ command: 'unset $(compgen -e | grep -vx -e PATH -e HOME)' });
  const listings = ['env', 'env | sort', 'printenv', 'export -p', 'declare -x', 'declare -p', 'set', 'cat .env',
    'head -n 20 prod.env', 'tail -n 20 .env', 'cat .env | grep -v comment'];
  for (const command of listings) {
    const r = await shell.run({ command, cwd: dir, env: secrets });
    assert.equal(r.exitCode, 0, command);
    assert.ok(r.minimized, `${command}: masked`);
    for (const text of [r.minimized.text, r.minimized.originalText]) {
      for (const secret of hidden) assert.ok(!text.includes(secret), `${command} shows ${secret}:\n${text}`);
      for (const name of Object.keys(secrets)) assert.match(text, new RegExp(`(^|[ \\n])${name}=`), `${command} keeps ${name}`);
      assert.ok(!/^\[redacted\]$/m.test(text), `${command}: a bare [redacted] line:\n${text}`);
    }
  }
  const run = async (command) => (await shell.run({ command, cwd: dir, env: secrets })).minimized;
  assert.equal((await run('printenv GITHUB_TOKEN')).text, 'gh[redacted]a1\n');
  // A name that is not set prints nothing, so a value may stand in an earlier
  // name's line: each line that may hold the secret is masked.
  const values = await shell.run({ command: 'printenv SITE GITHUB_TOKEN SITE', env: { ...secrets, SITE: '/srv/site' } });
  assert.equal(values.minimized.text, '[redacted]\ngh[redacted]a1\n/srv/site\n');
  const mixed = await run('env -i my_token=abcdefghijklmnopq Mixed_Secret=abcdefghijklmnopq env');
  assert.equal(mixed.text, 'my_token=ab[redacted]pq\nMixed_Secret=ab[redacted]pq\n');
  assert.equal((await run('declare -p GITHUB_TOKEN')).text, 'declare -x GITHUB_TOKEN="gh[redacted]a1"\n');
  // What a user acts on stays: an error line, a comment, a count.
  const missing = await run('cat .env missing.env');
  assert.match(missing.text, /missing\.env: No such file or directory/);
  assert.match(missing.text, /^# a comment stays$/m);
  assert.match(missing.text, /^PLAIN=kept$/m);
  const counted = await shell.run({ command: 'env | grep -c TOKEN; printenv GITHUB_TOKEN | wc -c', env: secrets });
  assert.equal(counted.minimized, undefined, 'nothing to mask in counts');
});

test('a secret value never shows, whatever command or pipeline prints it', async () => {
  const pemBody = ['MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7', 'VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDu'];
  const env = {
    GITHUB_TOKEN: `ghp_${'a1'.repeat(18)}`,
    AWS_SECRET_ACCESS_KEY: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY',
    DATABASE_URL: 'postgres://u:pw@h/db',
    PRIVATE_KEY: `-----BEGIN PRIVATE KEY-----\n${pemBody.join('\n')}\n-----END PRIVATE KEY-----`,
    // The sanitized suites preload a runtime into Node, which `cat -n` trips over.
    LD_PRELOAD: '',
  };
  // Pieces of every secret: of the variables, of the env files, of a value exported by the run.
  const hidden = ['a1a1a1a1a1a1', 'wJalrXUtnFEMI', 'u:pw@', 'MIIEvQIBADANBgkq', 'VJTUt9Us8cKjM', 'abcdefghij1234',
    'hunter2', 'local-secret-value', 'exported-in-run'];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-values-'));
  fs.writeFileSync(path.join(dir, '.env'), 'API_KEY=sk_test_abcdefghij123456\nDB_PASS="hunter2hunter2"\nPORT=8080\n');
  fs.writeFileSync(path.join(dir, '.env.local'), 'SESSION_SECRET=local-secret-value-xyz\n');
  fs.writeFileSync(path.join(dir, 'report.sh'),
    'printf \'{"token": "%s", "key": "%s"}\\n\' "$GITHUB_TOKEN" "$(printf %s "$PRIVATE_KEY" | sed -n 2p)"\n');
  const has = (program) => spawnSync(program, ['--version']).status === 0;
  const shell = new Shell({ minimizer: { enabled: true } });
  const commands = [
    'env | sort', 'printenv PRIVATE_KEY', 'set', 'declare -p', 'export', 'env | sort | cat -n', 'env | sed s/=/:/',
    "env -0 | tr '\\0' '\\n'", "cat /proc/self/environ | tr '\\0' '\\n'", 'echo GITHUB_TOKEN=$GITHUB_TOKEN',
    'cat < .env', 'grep -r . .env', 'head .env.local', 'sed -n p .env', 'grep -rn . . | sort', 'sh report.sh',
    'export MY_TOKEN=exported-in-run-123; echo "$MY_TOKEN"',
    ...(has('jq') ? ['jq -R . <<<"$(env)"', 'jq -n env'] : []),
    ...(has('node') ? ["node -e 'console.log(process.env)'"] : []),
    ...(has('python3') ? ["python3 -c 'import os; print(os.environ)'"] : []),
  ];
  for (const command of commands) {
    const r = await shell.run({ command, cwd: dir, env });
    assert.equal(r.exitCode, 0, command);
    assert.ok(r.minimized, `${command}: masked`);
    for (const text of [r.minimized.text, r.minimized.originalText]) {
      for (const secret of hidden) assert.ok(!text.includes(secret), `${command} shows ${secret}:\n${text}`);
    }
  }
  // The masked forms keep the names and the shape of what was printed.
  const run = async (command) => (await shell.run({ command, cwd: dir, env })).minimized;
  assert.equal((await run('echo "token: $GITHUB_TOKEN"')).text, 'token: gh[redacted]a1\n');
  assert.equal((await run('printenv PRIVATE_KEY | sed -n 2,3p')).text, 'MI[redacted]C7\nVJ[redacted]Du\n');
  assert.equal((await run('sed -n 1,2p .env')).text, 'API_KEY=sk[redacted]56\nDB_PASS="[redacted]"\n');
  // Nothing secret printed: nothing minimized, whatever the command.
  for (const command of ['echo $HOME', 'printenv PRIVATE_KEY | wc -l', 'echo short=abc; grep -c . .env']) {
    const r = await shell.run({ command, cwd: dir, env });
    assert.equal(r.minimized, undefined, command);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a capture of megabytes comes back whole as originalText, ASCII or not, past the reserve point', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-big-'));
  const settingsPath = settingsFile('[filters.big]\nmatch_command = "^big"\nstrip_lines_matching = ["^noise"]\n');
  for (const [name, line] of [['ascii', 'noise line of plain text 0123456789'], ['wide', 'noise ligne accentu\u00e9e \u2713 \u{1F600}']]) {
    const lines = Array.from({ length: 60000 }, (_, i) => `${line} ${i}`);
    const text = lines.join('\n') + '\nkept\n';
    assert.ok(Buffer.byteLength(text) > 2 * 1024 * 1024);
    fs.writeFileSync(path.join(dir, name), text);
    const big = tool('big', `exec cat '${path.join(dir, name)}'`);
    const r = await executeShell({ command: big, minimizer: { enabled: true, settingsPath, maxCaptureBytes: 64 << 20 } });
    assert.equal(r.minimized.text, 'kept\n', name);
    assert.equal(r.minimized.originalText, text, name);
    assert.equal(r.minimized.inputBytes, Buffer.byteLength(text), name);
  }
});

test('captures that JavaScript still holds keep their text while later runs reuse captures given back', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-reuse-'));
  const settingsPath = settingsFile('[filters.big]\nmatch_command = "^big"\nstrip_lines_matching = ["^noise"]\n');
  const minimizer = { enabled: true, settingsPath, maxCaptureBytes: 64 << 20 };
  const held = [];
  const pad = 'x'.repeat(48);
  for (let run = 0; run < 6; run++) {
    // Sizes (1 to 2.5 MB) that shrink and grow, so that a reused capture is longer or shorter than the text.
    const count = [25000, 17000, 40000][run % 3];
    const text = Array.from({ length: count }, (_, i) => `noise ${run} ${i} ${pad}`).join('\n') + `\nkept ${run}\n`;
    const file = path.join(dir, `out${run}`);
    fs.writeFileSync(file, text);
    const big = tool('big', `exec cat '${file}'`);
    const r = await executeShell({ command: big, minimizer });
    assert.equal(r.minimized.text, `kept ${run}\n`);
    // Every other result is kept; the rest may be collected and their captures reused.
    if (run % 2 === 0) held.push([r.minimized.originalText, text]);
    else assert.equal(r.minimized.originalText, text);
  }
  globalThis.gc?.();
  for (const [original, text] of held) assert.equal(original, text);
  fs.rmSync(dir, { recursive: true, force: true });
});
