import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import addon, { addonPath } from './addon.mjs';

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
  fs.writeFileSync(path.join(dir, '.env'), 'API_KEY=sk_test_abcdefghij123456\nDB_PASSWORD="hunter2hunter2"\nPORT=8080\n');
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
  assert.equal((await run('sed -n 1,2p .env')).text, 'API_KEY=sk[redacted]56\nDB_PASSWORD="[redacted]"\n');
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

// Both ways a front end runs a command, each case in a fresh session.
const runners = {
  executeShell: (command, options) => executeShell({ command, ...options, minimizer: { enabled: true, ...options.minimizer } }),
  'Shell.run': (command, options) => new Shell({ minimizer: { enabled: true, ...options.minimizer } }).run({ command, cwd: options.cwd }),
};

test('a secret is masked in text and originalText whatever held it during the run and whatever its shape', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-leaks-'));
  const write = (name, text) => fs.writeFileSync(path.join(dir, name), text);
  const pem = ['MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7', 'VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDu', 'Zw=='];
  write('key.pem', `-----BEGIN RSA PRIVATE KEY-----\n${pem.join('\n')}\n-----END RSA PRIVATE KEY-----\n`);
  write('m.env', 'MULTI_SECRET="first-Aa1-line-value\nsecond-Bb2-line-value\nthird-Cc3-line-value"\nPLAIN=1\n');
  write('git.config', 'user.name=Ada Lovelace\nuser.password=hunter2pass\n' +
    'remote.origin.url=https://oauth2:glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn@gitlab.com/g/p.git\n' +
    'remote.up.url=https://ghp_Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0Pp9Oo8@github.com/o/r.git\n');
  write('settings.ini', '[db]\npassword = s3cr3t-Pa55\nhost = db.internal\n');
  write('credentials', '[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n');
  write('app.yaml', 'service:\n  api_key: 9f8e7d6c5b4a39281706\n  password: "yaml-Pa55-w0rd"\n');
  write('app.toml', '[auth]\ntoken = "tok-123abc456def789"\n');
  write('app.json', '{"user": "ada", "password": "hunter2!x", "secret": "s-1a2b3c4d5e", "token": "t0k3n-abcdef", "api_key": "k-1234567890abcdef"}\n');
  write('.netrc', 'machine api.example.com login ada password n3tRcPa55word\n');
  write('docker.json', '{"auths": {"ghcr.io": {"auth": "dXNlcjpwYXNzd29yZDEyMw=="}}}\n');
  write('dsn.txt', 'SENTRY_DSN=https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/1\nDB=postgres://app:pa55w0rdDB@db:5432/app\n');
  write('curl.log', '> GET / HTTP/1.1\n> Authorization: Bearer abcdef0123456789xyz\n> Accept: */*\n');
  const keys = {
    'sk-ant-api03-Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv': 'sk-ant-', 'sk-proj-Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9': 'sk-proj-',
    'sk-Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2Yz3Ab4Cd5Ef6': 'sk-', 'glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn': 'glpat-',
    'AIzaSyAb1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uvw': 'AIza', 'xoxp-123456789012-123456789012-Ab1Cd2Ef3Gh4': 'xoxp-',
    'npm_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2': 'npm_',
    [`pypi-AgEIcHlwaS5vcmc${'Ab1Cd2Ef3Gh4'.repeat(5)}`]: 'pypi-',
    'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U': 'JWT',
  };
  write('keys.txt', Object.keys(keys).map((k) => `${keys[k]} key: ${k}\n`).join(''));
  const big = 4 * 1024 * 1024;
  const T = (n) => `Zq8xW3vR1tY6uP0s-${n}`;
  // What each command must not show (the value's middle: the masked form keeps two characters at each end).
  const cases = [
    ['f(){ local API_KEY=' + T(1) + '; echo $API_KEY; }; f', [T(1)]],
    ['( export API_KEY=' + T(2) + '; echo $API_KEY )', [T(2)]],
    ['API_KEY=' + T(3) + '; echo $API_KEY; unset API_KEY', [T(3)]],
    ['API_KEY=' + T(4) + " sh -c 'echo $API_KEY'", [T(4)]],
    ['API_KEY=' + T(5) + '; echo $API_KEY; API_KEY=later-' + T(5), [T(5)]],
    ['for API_KEY in ' + T(6) + '; do echo $API_KEY; done; unset API_KEY', [T(6)]],
    ["printf -v API_KEY %s '" + T(7) + "'; echo $API_KEY; unset API_KEY", [T(7)]],
    ['mapfile -t API_KEY <<< ' + T(8) + '; echo "${API_KEY[0]}"; unset API_KEY', [T(8)]],
    ['read API_KEY <<< ' + T(9) + '; echo $API_KEY; unset API_KEY', [T(9)]],
    ["eval 'API_KEY=" + T(10) + "'; echo $API_KEY; unset API_KEY", [T(10)]],
    ['echo $(API_KEY=' + T(11) + '; echo $API_KEY)', [T(11)]],
    ['declare -x API_KEY=' + T(12) + '; env | grep ' + T(12) + '; unset API_KEY', [T(12)]],
    ['echo "$(API_KEY=' + T(13) + "; echo $API_KEY)\" | sed 's/^/> /'", [T(13)]],
    // At the capture limit the captured part is masked.
    ['GITHUB_TOKEN=' + T(14) + `; echo "token: $GITHUB_TOKEN"; unset GITHUB_TOKEN; head -c ${big} /dev/zero | tr '\\0' a`, [T(14)]],
    // Each line of a multi-line value, in any order.
    ['. ./m.env; unset MULTI_SECRET; tail -n +2 m.env | sort', ['second-Bb2', 'third-Cc3']],
    ['sort m.env', ['first-Aa1', 'second-Bb2', 'third-Cc3']],
    ['cat key.pem', [pem[0].slice(4, 40), pem[1].slice(4, 40)]],
    ['tac key.pem', [pem[0].slice(4, 40), pem[1].slice(4, 40)]],
    ['cat keys.txt', Object.keys(keys).map((k) => k.slice(6, -4))],
    ['cat git.config', ['hunter2pass', 'Ab1Cd2Ef3Gh4Ij5', 'Zz9Yy8Xx7Ww6']],
    ['cat settings.ini credentials', ['s3cr3t-Pa55', 'FODNN7EXAMP', 'wJalrXUtnFEMI']],
    ['cat app.yaml app.toml', ['9f8e7d6c5b4a39', 'yaml-Pa55', 'tok-123abc']],
    ['cat app.json', ['hunter2!x', 's-1a2b3c4d5e', 't0k3n-abcdef', 'k-1234567890']],
    ['cat .netrc docker.json', ['n3tRcPa55word', 'dXNlcjpwYXNz']],
    ['cat dsn.txt curl.log', ['0123456789abcdef0123', 'pa55w0rdDB', 'abcdef0123456789xyz']],
  ];
  for (const [runner, run] of Object.entries(runners)) {
    for (const [command, hidden] of cases) {
      const r = await run(command, { cwd: dir });
      assert.ok(r.minimized, `${runner}: ${command}: masked`);
      for (const text of [r.minimized.text, r.minimized.originalText]) {
        for (const secret of hidden) assert.ok(!text.includes(secret), `${runner}: ${command} shows ${secret}:\n${text.slice(0, 2000)}`);
      }
    }
  }
  // The key, the scheme and the line around a value stay.
  const r = await executeShell({ command: 'cat git.config settings.ini curl.log keys.txt', cwd: dir, minimizer: { enabled: true } });
  for (const kept of ['user.name=Ada Lovelace', 'user.password=', 'remote.origin.url=https://', '@gitlab.com/g/p.git',
    'password = ', 'host = db.internal', 'Authorization: Bearer ', 'sk-ant- key: ', 'JWT key: ']) {
    assert.ok(r.minimized.text.includes(kept), `keeps ${kept}:\n${r.minimized.text}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('ordinary text that only looks near a secret stays as it is', async () => {
  const cases = [
    // Names with secret-looking words inside other words, and their listing.
    "env -i KEYBOARD_LAYOUT=english-intl XKB_DEFAULT_KEYMAP=us,dvorak TOX_TESTENV_PASSENV='OPENBLAS_*' COMPASS_URL=https://example.com/path env",
    // Values of secret names that cannot be credentials, printed anywhere.
    'API_TOKEN=documentation; SECRET_MODE=production; echo see the documentation for production',
    'MAX_TOKENS=4096000000; PASSWORD_MIN_LENGTH=12345678; echo 4096000000 12345678',
    'GIT_AUTHOR_NAME="Ada Lovelace"; export GIT_AUTHOR_NAME; echo "Author: Ada Lovelace <ada@example.com>"',
    'COMPASS_URL=https://example.com/path; AUTH_URL=https://example.com/login; echo $COMPASS_URL $AUTH_URL',
    // Words that hold a key prefix, settings named like npm's, code, prose.
    'echo task-list sk-learn-2024-release-notes disk-usage npm_config_cache=/tmp/npm npm_config_registry=https://registry.npmjs.org/',
    "printf '%s\\n' 'const token = getToken();' 'password = request.form[\"password\"]' 'auth: basic' 'token: expired' 'if (password == confirm) {'",
    "printf '%s\\n' 'ssh://git@github.com/o/r.git' 'https://user@example.com/x' 'Authorization: required'",
  ];
  for (const [runner, run] of Object.entries(runners)) {
    for (const command of cases) {
      const r = await run(command, {});
      assert.equal(r.exitCode, 0, `${runner}: ${command}`);
      assert.equal(r.minimized, undefined, `${runner}: ${command}: ${r.minimized?.text}`);
    }
  }
});

test('a settings file that cannot be used is reported in each result, never on the host\'s streams', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-minimizer-bad-settings-'));
  const badHash = settingsFile('enabled = true\n');
  const cases = [
    [{ settingsPath: dir }, /^settings file .*not a regular file.*; ignoring file$/],
    [{ settingsPath: badHash, settingsHash: '0' }, /^settings_hash mismatch for .* \(expected 0, got [0-9a-f]{16}\); ignoring file$/],
  ];
  // A child host, so that what it writes to its standard error can be read.
  for (const [options, message] of cases) {
    const script = `const a = require(${JSON.stringify(addonPath)});
      (async () => {
        const r = await a.executeShell({ command: 'echo hi', minimizer: { enabled: true, ...${JSON.stringify(options)} } });
        const s = await new a.Shell({ minimizer: { enabled: true, ...${JSON.stringify(options)} } }).run({ command: 'echo hi' });
        console.log(JSON.stringify([r.minimizerWarnings, s.minimizerWarnings]));
      })();`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(child.stderr, '', `${JSON.stringify(options)} writes to the host's standard error`);
    const [one, session] = JSON.parse(child.stdout);
    for (const warnings of [one, session]) {
      assert.equal(warnings?.length, 1, child.stdout);
      assert.match(warnings[0], message);
    }
  }
  const clean = await executeShell({ command: 'echo hi', minimizer: { enabled: true } });
  assert.equal(clean.minimizerWarnings, undefined);
  fs.rmSync(dir, { recursive: true, force: true });
});
