// astGrep beside the structural search CLI of npm (`@ast-grep/cli`, a dev dependency, run as a
// black box) over a corpus of JavaScript files: every .js file below DIR. Each round runs
// astGrep in-process (every match returned) and the CLI (`--json=stream`), one after the other,
// so both meet the same machine load; prints the median of each and the ratio (ours / CLI).
// The two sides must find the same matches (file, byte range): a difference fails the bench.
//
//   scripts/build && node bench/ast_grep_cli.mjs [DIR] [rounds]
//
// BEFORE_ADDON=path/to/an/older/vorn_engine.node adds that build to every round, for a before
// and after in one run. DIR defaults to npm's own sources (/usr/lib/node_modules/npm), about
// 1,100 files; seven copies of them make a corpus of about 8,000:
//   mkdir -p /tmp/ast8k; for i in 1 2 3 4 5 6 7; do cp -r /usr/lib/node_modules/npm /tmp/ast8k/c$i; done
// `taskset -c LIST node bench/ast_grep_cli.mjs` pins both sides to the same cores.
// astGrep keeps, for the process, whether each text it parsed held errors, and parses a file
// that no pattern can match in only for that: so the later copies of the corpus within a
// round, and the rounds after the first, parse only the files holding the texts a pattern
// needs (for `console.log($$$)` about 440 of 7,945). A fresh process with one call shows the
// first round alone (see docs/benchmarks.md).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { addon, root } from './common.mjs';

const dir = fs.realpathSync(process.argv[2] ?? '/usr/lib/node_modules/npm');
const rounds = Number(process.argv[3] ?? 5);
const before = process.env.BEFORE_ADDON ? createRequire(import.meta.url)(path.resolve(process.env.BEFORE_ADDON)) : null;

// The platform package holds the program itself; the wrapper package's copy is put in place by
// an install script, which the bootstrap does not run.
const cli = ['@ast-grep/cli-linux-x64-gnu/ast-grep', '@ast-grep/cli/ast-grep']
  .map((p) => path.join(root, 'node_modules', p))
  .find((p) => fs.existsSync(p));
if (!cli) throw new Error('@ast-grep/cli is not installed (npm ci)');

// Naming node_modules in the glob takes it in; hidden files are searched on both sides.
const glob = '{**/*.js,node_modules/**/*.js}';
const all = 4294967295;

function runCli(pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(cli, ['run', '-p', pattern, '-l', 'js', '--globs', '*.js', '--no-ignore', 'hidden',
      '--json=stream', '.'], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
    const parts = [];
    child.stdout.on('data', (d) => parts.push(d));
    child.on('error', reject);
    child.on('close', () => {
      const keys = [];
      for (const line of Buffer.concat(parts).toString('utf8').split('\n')) {
        if (!line) continue;
        const m = JSON.parse(line);
        keys.push(`${m.file.replace(/^\.\//, '')}:${m.range.byteOffset.start}-${m.range.byteOffset.end}`);
      }
      resolve(keys);
    });
  });
}

async function runOurs(engine, pattern) {
  const r = await engine.astGrep({ patterns: [pattern], path: dir, glob, limit: all });
  if (r.matches.length !== r.totalMatches) throw new Error('astGrep returned a partial page');
  return r.matches.map((m) => `${m.path}:${m.byteStart}-${m.byteEnd}`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function timed(fn) {
  const t0 = process.hrtime.bigint();
  const out = await fn();
  return [Number(process.hrtime.bigint() - t0) / 1e6, out];
}

function compare(name, ours, theirs) {
  const a = new Set(ours);
  const b = new Set(theirs);
  const onlyOurs = [...a].filter((k) => !b.has(k));
  const onlyTheirs = [...b].filter((k) => !a.has(k));
  if (onlyOurs.length || onlyTheirs.length) {
    console.log(`  ${name}: ${onlyOurs.length} matches only ours (${onlyOurs.slice(0, 3).join(' ')}),` +
      ` ${onlyTheirs.length} only the CLI's (${onlyTheirs.slice(0, 3).join(' ')})`);
    process.exitCode = 1;
  }
}

const listed = await addon.glob({ pattern: '**/*.js', path: dir, hidden: true, gitignore: true, fileType: 1,
  includeNodeModules: true });
console.log(`${listed.matches.length} .js files under ${dir}; ${rounds} rounds, medians`);
for (const pattern of ['require($A)', 'console.log($$$)', 'if ($C) { return $$$R }', '$A.length', "require('fs')"]) {
  const times = { ours: [], cli: [], before: [] };
  let ours;
  let theirs;
  let old;
  for (let i = 0; i < rounds; i++) {
    let ms;
    [ms, ours] = await timed(() => runOurs(addon, pattern));
    times.ours.push(ms);
    [ms, theirs] = await timed(() => runCli(pattern));
    times.cli.push(ms);
    if (before) {
      [ms, old] = await timed(() => runOurs(before, pattern));
      times.before.push(ms);
    }
  }
  const [o, c] = [median(times.ours), median(times.cli)];
  let line = `${pattern.padEnd(24)} ${String(ours.length).padStart(7)} matches  astGrep ${o.toFixed(0).padStart(5)} ms` +
    `  CLI ${c.toFixed(0).padStart(5)} ms  ratio ${(o / c).toFixed(2)}`;
  if (before) {
    const b = median(times.before);
    line += `  (before ${b.toFixed(0)} ms, ratio ${(b / c).toFixed(2)})`;
    compare('before', old, ours);
  }
  console.log(line);
  compare(pattern, ours, theirs);
}
