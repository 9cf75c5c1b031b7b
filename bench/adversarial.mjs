// Inputs a hostile caller would send, beside the tools a user would otherwise reach for:
//  - countTokens on 1, 10 and 100 MB of one repeated letter and of real text, beside the WASM
//    (`tiktoken`) and pure-JavaScript (`js-tiktoken`) tokenizers; both merge a long piece in
//    time quadratic in its length, so each of their runs is bounded (PEER_SECONDS, default 30)
//    and reported as "did not finish" past it. Counts must be identical where both finish.
//  - highlightCode on deep nesting, one level a line, beside shiki (bounded the same way);
//  - summarizeCode and blockRangeAt on deeply nested markup (no peer);
//  - astEdit's peak memory on nested matches and on templates that repeat a capture many times
//    (a child process's peak RSS; no peer);
//  - search patterns whose compiled program grows faster than their text (runs of optional
//    letters, counted repetitions, dots), beside ripgrep on the same pattern;
//  - applyBashFixups on a long list of commands: time and a child's peak RSS (no peer);
//  - ${x//?/yy} over a long value, tolv beside bash (bounded like the other peers);
//  - extended-glob and bracket patterns (`${x//@(a|b)/y}`, removals, `[[ == ]]`, `=~`) matched
//    many times over one long value, tolv beside bash;
//  - glob with long patterns (hundreds of `*/` or `*a` steps) over a deep and a wide tree,
//    beside fdfind (--glob --full-path) on the same tree.
//
//   scripts/build && node bench/adversarial.mjs [tokens|highlight|markup|edit|regex|fixups|subst|extglob|glob ...]
//   SIZES=1,10 (megabytes for the token rows)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { createRequire } from 'node:module';
import { addon, build } from './common.mjs';
import { buildCorpus } from '../vorn-engine/test/token-corpus.mjs';

const require = createRequire(import.meta.url);
const sections = process.argv.slice(2);
const want = (s) => sections.length === 0 || sections.includes(s);
const peerSeconds = Number(process.env.PEER_SECONDS ?? 30);
const ms = (t) => `${t.toFixed(0)} ms`;
const time = (fn) => {
  const t0 = process.hrtime.bigint();
  const out = fn();
  return [Number(process.hrtime.bigint() - t0) / 1e6, out];
};

// Runs `body` (a function source taking `data`) in a worker, ended after the bound.
function peer(body, data) {
  return new Promise((resolve) => {
    const w = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const fn = ${body};
       const t0 = process.hrtime.bigint();
       const out = fn(workerData);
       parentPort.postMessage({ ms: Number(process.hrtime.bigint() - t0) / 1e6, out });`,
      { eval: true, workerData: data, resourceLimits: { maxOldGenerationSizeMb: 8192 } },
    );
    // Resolved only once the worker is gone, so that the next row runs on a quiet process.
    const timer = setTimeout(() => w.terminate().then(() => resolve(null)), peerSeconds * 1000);
    w.once('message', (m) => {
      clearTimeout(timer);
      w.terminate().then(() => resolve(m));
    });
    w.once('error', (e) => {
      clearTimeout(timer);
      w.terminate().then(() => resolve({ error: e.message }));
    });
  });
}
const peerText = (r) => (r === null ? `did not finish in ${peerSeconds} s` : r.error ? `failed: ${r.error}` : `${ms(r.ms)} (${r.out})`);

if (want('tokens')) {
  const sizes = (process.env.SIZES ?? '1,10,100').split(',').map(Number);
  const corpus = buildCorpus(4 << 20)
    .map((c) => c.text)
    .join('\n');
  const wasm = `(d) => { const { get_encoding } = require(${JSON.stringify(require.resolve('tiktoken'))}); const e = get_encoding(d.enc); return e.encode_ordinary(d.text).length; }`;
  const js = `(d) => { const { getEncoding } = require(${JSON.stringify(require.resolve('js-tiktoken'))}); return getEncoding(d.enc).encode(d.text, [], []).length; }`;
  addon.countTokens('warm up');
  for (const mb of sizes) {
    for (const [kind, make] of [
      ['one letter', (n) => 'a'.repeat(n)],
      ['real text', (n) => corpus.repeat(Math.ceil(n / corpus.length)).slice(0, n)],
    ]) {
      const text = make(mb << 20);
      const [t, count] = time(() => addon.countTokens(text));
      const w = await peer(wasm, { enc: 'o200k_base', text });
      const j = await peer(js, { enc: 'o200k_base', text });
      const agree = [w, j].every((r) => !r || r.error || r.out === count) ? 'counts identical' : 'COUNTS DIFFER';
      console.log(`countTokens ${mb} MB ${kind}: ours ${ms(t)} (${count}); tiktoken ${peerText(w)}; js-tiktoken ${peerText(j)}; ${agree}`);
    }
  }
}

if (want('highlight')) {
  const colors = { comment: '1', keyword: '2', function: '3', variable: '4', string: '5', number: '6', type: '7', operator: '8', punctuation: '9' };
  for (const [name, lang, make] of [
    ['{ one a line', 'javascript', (n) => '{\n'.repeat(n) + '}\n'.repeat(n)],
    ['function f(){ one a line', 'javascript', (n) => 'function f(){\n'.repeat(n) + '}\n'.repeat(n)],
  ]) {
    addon.highlightCode('x', lang, colors);
    for (const n of [20000, 50000]) {
      const code = make(n);
      const [t] = time(() => addon.highlightCode(code, lang, colors));
      const s = await shikiPeer(code, lang);
      console.log(`highlightCode ${n} levels, ${name}: ours ${ms(t)}; shiki ${s}`);
    }
  }
}

// shiki is an ES module with an async setup: it runs in a child process, bounded like the peers.
async function shikiPeer(code, lang) {
  const file = path.join(os.tmpdir(), `vorn-bench-${process.pid}.txt`);
  fs.writeFileSync(file, code);
  const script = `import fs from 'node:fs'; import { createHighlighter } from 'shiki';
    const h = await createHighlighter({ themes: ['github-dark'], langs: [${JSON.stringify(lang)}] });
    const code = fs.readFileSync(${JSON.stringify(file)}, 'utf8');
    const t0 = process.hrtime.bigint();
    h.codeToTokensBase(code, { lang: ${JSON.stringify(lang)}, theme: 'github-dark', tokenizeMaxLineLength: 0, tokenizeTimeLimit: 0 });
    console.log(Number(process.hrtime.bigint() - t0) / 1e6);`;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    cwd: path.dirname(new URL(import.meta.url).pathname),
    timeout: peerSeconds * 1000,
    encoding: 'utf8',
  });
  fs.rmSync(file, { force: true });
  if (r.error || r.status !== 0) return r.error?.code === 'ETIMEDOUT' || r.signal ? `did not finish in ${peerSeconds} s` : `failed: ${r.stderr.slice(0, 200)}`;
  return ms(Number(r.stdout.trim()));
}

if (want('markup')) {
  for (const n of [20000, 100000]) {
    const code = '<div>\n'.repeat(n) + '</div>\n'.repeat(n);
    const [ts] = time(() => addon.summarizeCode({ code, lang: 'html' }));
    const [tb, range] = time(() => addon.blockRangeAt({ code, lang: 'html', line: n }));
    console.log(`markup ${n} nested <div>: summarizeCode ${ms(ts)}, blockRangeAt ${ms(tb)} ${JSON.stringify(range)}`);
  }
}

if (want('edit')) {
  // Peak resident memory of a child that runs one dry-run astEdit over the nest.
  for (const n of [2000, 20000, 100000]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-edit-'));
    fs.writeFileSync(path.join(dir, 'nest.js'), `let a = ${'('.repeat(n)}1${')'.repeat(n)};\n`);
    const script = `const a = require(${JSON.stringify(path.join(build, 'vorn_engine.node'))});
      const t0 = Date.now();
      a.astEdit({ rewrites: { '($A)': '[$A]' }, path: ${JSON.stringify(dir)}, lang: 'javascript', timeoutMs: 120000 })
        .then((r) => console.log('changes', r.changes.length, Date.now() - t0, 'ms'), (e) => console.log('failed', e.message, Date.now() - t0, 'ms'));`;
    const r = spawnSync('/usr/bin/time', ['-f', 'peak %M KB', process.execPath, '-e', script], { encoding: 'utf8', timeout: 240000 });
    console.log(`astEdit ${n} nested matches (${(2 * n + 12) >> 10} KB): ${r.stdout.trim()}; ${r.stderr.trim().split('\n').pop()}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // A template that repeats its capture k times over 10,000 matches: the replacement texts
  // grow as the product, and are held to a budget of parts (the run stops as at its limit).
  for (const k of [10, 100, 1000, 10000]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-edit-'));
    fs.writeFileSync(path.join(dir, 'a.js'), 'foo(x);\n'.repeat(10000));
    const template = `bar(${'$A, '.repeat(k)}$A)`;
    const script = `const a = require(${JSON.stringify(path.join(build, 'vorn_engine.node'))});
      const t0 = Date.now();
      a.astEdit({ rewrites: { 'foo($A)': ${JSON.stringify(template)} }, path: ${JSON.stringify(dir)}, lang: 'javascript', timeoutMs: 120000 })
        .then((r) => console.log('changes', r.changes.length, r.limitReached ? '(limit reached)' : '', Date.now() - t0, 'ms'), (e) => console.log('failed', e.message, Date.now() - t0, 'ms'));`;
    const r = spawnSync('/usr/bin/time', ['-f', 'peak %M KB', process.execPath, '-e', script], { encoding: 'utf8', timeout: 240000 });
    console.log(`astEdit 10000 matches, template of ${k + 1} captures: ${r.stdout.trim()}; ${r.stderr.trim().split('\n').pop()}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs a command with the peer bound; its wall time, or why it gave no answer.
function timed(cmd, args, input) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { input, encoding: 'utf8', timeout: peerSeconds * 1000, maxBuffer: 1 << 26 });
  const t = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.error?.code === 'ETIMEDOUT' || r.signal) return { text: `did not finish in ${peerSeconds} s` };
  if (r.error) return { text: `failed: ${r.error.message}` };
  return { text: ms(t), out: r.stdout.trim(), status: r.status, stderr: r.stderr };
}

if (want('regex')) {
  // The pattern is compiled once per call: a short text shows what compiling costs.
  const file = path.join(os.tmpdir(), `vorn-bench-regex-${process.pid}.txt`);
  const text = 'abc\n'.repeat(100);
  fs.writeFileSync(file, text);
  const rg = spawnSync('rg', ['--version']).status === 0;
  for (const [name, unit, counts] of [
    ['a?', 'a?', [16384, 65536]],
    ['a{0,1000}', 'a{0,1000}', [64, 256]],
    ['a{1000}', 'a{1000}', [1000, 4000]],
    ['.', '.', [100000, 300000]],
  ]) {
    for (const n of counts) {
      const pattern = unit.repeat(n);
      let result;
      const [t] = time(() => {
        try {
          result = `${addon.search(text, { pattern, mode: 'count' }).matchCount} lines`;
        } catch (e) {
          result = e.message.replace(/^.*Regex error: /, '');
        }
      });
      fs.writeFileSync(`${file}.pattern`, pattern);
      const peerRow = rg ? timed('rg', ['-c', '-f', `${file}.pattern`, file]) : { text: 'not installed' };
      const peerOut = peerRow.out !== undefined ? ` (${peerRow.status === 0 ? `${peerRow.out} lines` : peerRow.stderr.trim().split('\n').pop()?.slice(0, 60)})` : '';
      console.log(`search ${name} x ${n} (${pattern.length >> 10} KB pattern): ours ${ms(t)} (${result}); ripgrep ${peerRow.text}${peerOut}`);
    }
  }
  fs.rmSync(file, { force: true });
  fs.rmSync(`${file}.pattern`, { force: true });
}

if (want('fixups')) {
  for (const mb of [0.25, 1, 4]) {
    const n = Math.round((mb * (1 << 20)) / 4);
    const script = `const a = require(${JSON.stringify(path.join(build, 'vorn_engine.node'))});
      const text = 'ls; '.repeat(${n}) + 'ls | head';
      const t0 = process.hrtime.bigint();
      const r = a.applyBashFixups(text);
      console.log(Number(process.hrtime.bigint() - t0) / 1e6, r.stripped.length);`;
    const r = spawnSync('/usr/bin/time', ['-f', 'peak %M KB', process.execPath, '-e', script], { encoding: 'utf8', timeout: 240000 });
    const [t, stripped] = r.stdout.trim().split(' ');
    console.log(`applyBashFixups ${mb} MB of 'ls; ': ${ms(Number(t))}, ${stripped} stripped; ${r.stderr.trim().split('\n').pop()}`);
  }
}

if (want('subst')) {
  const tolv = path.join(build, 'tolv');
  for (const n of [100000, 400000, 1600000]) {
    const script = `x=$(head -c ${n} /dev/zero | tr '\\0' a); y=\${x//?/yy}; echo \${#y}`;
    const ours = timed(tolv, ['-c', script]);
    const bash = timed('/bin/bash', ['-c', script]);
    const agree = ours.out === undefined || bash.out === undefined ? '' : ours.out === bash.out ? '; outputs identical' : '; OUTPUTS DIFFER';
    console.log(`\${x//?/yy} on ${n >> 10} KB: tolv ${ours.text}; bash ${bash.text}${agree}`);
  }
}

if (want('extglob')) {
  const tolv = path.join(build, 'tolv');
  // Half the value matches, half not, with characters of two bytes in it.
  for (const [name, body] of [
    ['${x//@(a|b)/y}', 'y=${x//@(a|b)/y}; echo ${#y}'],
    ['${x//+(a)/y}', 'y=${x//+(a)/y}; echo ${#y}'],
    ['${x//[ab]/y}', 'y=${x//[ab]/y}; echo ${#y}'],
    ['${x%@(a|c)*}', 'y=${x%@(a|c)*}; echo ${#y}'],
    ['[[ $x == *@(c|d) ]]', '[[ $x == *@(c|d) ]]; echo $?'],
  ]) {
    for (const n of [10000, 40000, 160000]) {
      const script = `shopt -s extglob\nx=$(head -c ${n / 2} /dev/zero | tr '\\0' a); x=\${x//a/a\u00e9}\n${body}`;
      const env = { ...process.env, LC_ALL: 'C.UTF-8' };
      const run = (cmd) => {
        const t0 = process.hrtime.bigint();
        const r = spawnSync(cmd, ['-c', script], { encoding: 'utf8', env, timeout: peerSeconds * 1000 });
        if (r.error?.code === 'ETIMEDOUT' || r.signal) return { text: `did not finish in ${peerSeconds} s` };
        return { text: ms(Number(process.hrtime.bigint() - t0) / 1e6), out: r.stdout.trim() };
      };
      const ours = run(tolv);
      const bash = run('/bin/bash');
      const agree = ours.out === undefined || bash.out === undefined ? '' : ours.out === bash.out ? '; outputs identical' : '; OUTPUTS DIFFER';
      console.log(`${name} on ${n} characters: tolv ${ours.text}; bash ${bash.text}${agree}`);
    }
  }
}

if (want('glob')) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-glob-'));
  // Deep: a binary tree ten levels down, a file in each leaf. Wide: 2000 names of 200 letters.
  const grow = (dir, depth) => {
    if (depth === 0) return fs.writeFileSync(path.join(dir, 'x.txt'), '');
    for (const c of 'ab') {
      fs.mkdirSync(path.join(dir, c));
      grow(path.join(dir, c), depth - 1);
    }
  };
  fs.mkdirSync(path.join(root, 'deep'));
  grow(path.join(root, 'deep'), 10);
  fs.mkdirSync(path.join(root, 'wide'));
  for (let i = 0; i < 2000; i++) fs.writeFileSync(path.join(root, 'wide', `${'a'.repeat(200)}${i}.txt`), '');
  const fd = spawnSync('fdfind', ['--version']).status === 0;
  for (const [name, tree, unit, tail, counts] of [
    ['*/', 'deep', '*/', 'x.txt', [100, 400, 1600]],
    ['*a', 'wide', '*a', '*.txt', [80, 320, 1280]],
  ]) {
    for (const k of counts) {
      const pattern = unit.repeat(k) + tail;
      const dir = path.join(root, tree);
      const t0 = process.hrtime.bigint();
      let ours;
      try {
        ours = `${(await addon.glob({ pattern, path: dir, cache: false })).matches.length} matches`;
      } catch (e) {
        ours = `failed: ${e.message.slice(0, 80)}`;
      }
      const t = Number(process.hrtime.bigint() - t0) / 1e6;
      const peerRow = fd ? timed('fdfind', ['--glob', '--full-path', '--no-ignore', `**/${pattern}`, dir]) : { text: 'not installed' };
      const peerOut = peerRow.out !== undefined ? ` (${peerRow.out ? peerRow.out.split('\n').length : 0} matches)` : '';
      console.log(`glob ${name} x ${k} over the ${tree} tree: ours ${ms(t)} (${ours}); fdfind ${peerRow.text}${peerOut}`);
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
}
