// A short tour of the engine: loads the addon and uses what it offers.
// It loads the engine through the package's entry, as `import engine from 'vorn-engine'` would.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import engine from '../index.js';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

console.log('vorn engine loaded; exports:', Object.keys(engine).length);
console.log('version sentinel present:', typeof engine.__vornNativesV0_2_10 === 'function');

// The catalogue: functions, enumeration objects and classes, in order.
const kinds = { function: [], enumeration: [], class: [] };
for (const name of Object.keys(engine)) {
  const value = engine[name];
  if (typeof value === 'object') kinds.enumeration.push(name);
  else if (/^[A-Z]/.test(name)) kinds.class.push(name);
  else kinds.function.push(name);
}
for (const [kind, names] of Object.entries(kinds)) console.log(`${kind} (${names.length}): ${names.join(', ')}`);

// Options are checked before any work starts, with the record and field named.
try {
  engine.grep({ pattern: 'x', path: '.', mode: 'Content' });
} catch (e) {
  console.log('conversion error:', e.code, '-', e.message);
}
console.log('isoProbe():', engine.isoProbe());

// File search over the engine's own sources.
const globbed = await engine.glob({ pattern: '*.md', path: root, recursive: false });
console.log('glob *.md:', globbed.matches.map((m) => m.path).join(', '));
const found = await engine.grep({ pattern: 'napi_register_module_v1', path: path.join(root, 'vorn-engine'), mode: 'content' });
console.log('grep:', found.matches.map((m) => `${m.path}:${m.lineNumber}`).join(', '));
const fuzzy = await engine.fuzzyFind({ query: 'tour', path: root, maxResults: 3 });
console.log('fuzzyFind "tour":', fuzzy.matches.map((m) => m.path).join(', '));
console.log('hasMatch:', engine.hasMatch('alpha\nbeta\n', '^be', false, true));

// Terminal text and keys.
const coloured = '\x1b[31mred\x1b[0m 漢字 text';
console.log('visibleWidth:', engine.visibleWidth(coloured, 4));
console.log('truncateToWidth:', JSON.stringify(engine.truncateToWidth(coloured, 8, engine.Ellipsis.Unicode, false, 4)));
console.log('wrapTextWithAnsi:', JSON.stringify(engine.wrapTextWithAnsi('one two three four', 9, 4)));
console.log('parseKey ctrl+c:', engine.parseKey('\x03', false), '| kitty:', JSON.stringify(engine.parseKittySequence('\x1b[97;5u')));

// Workspace isolation: probe which backends work here.
console.log('isoResolve():', JSON.stringify(engine.isoResolve()));

// The work profiler has recorded the searches above.
console.log('work profile:', engine.getWorkProfile(60).summary.split('\n').slice(0, 5).join(' | '));

// Shell sessions: a Shell keeps its state from run to run; executeShell runs
// one command in a fresh interpreter. Output streams to the callback.
const shell = new engine.Shell({ sessionEnv: { GREETING: 'hello' } });
// Prints streamed output line by line under a label; a chunk may end inside a line, so the
// unfinished part waits for the next chunk (or the end of the run).
const streams = [];
const show = (label) => {
  const stream = { pending: '', flush() {
    if (this.pending) process.stdout.write(`  ${label}| ${this.pending}\n`);
    this.pending = '';
  } };
  streams.push(stream);
  return (err, text) => {
    const lines = (stream.pending + text).split('\n');
    stream.pending = lines.pop();
    for (const line of lines) process.stdout.write(`  ${label}| ${line}\n`);
  };
};
const flushAll = () => streams.forEach((s) => s.flush());
await shell.run({ command: 'count=0; bump() { count=$((count + 1)); }', cwd: root }, show('shell'));
flushAll();
await shell.run({ command: 'bump; bump; echo "$GREETING, count is $count in ${PWD##*/}"' }, show('shell'));
flushAll();
const listed = await shell.run({ command: 'ls -d */ | wc -l; echo "to stderr" >&2; false' }, show('shell'));
flushAll();
console.log('Shell.run result:', JSON.stringify(listed));
const timed = await shell.run({ command: 'sleep 5', timeoutMs: 100 });
console.log('Shell.run with timeoutMs 100:', JSON.stringify(timed));
const once = await engine.executeShell({ command: 'echo "$X from a one-shot shell"; exit 7', env: { X: 'hi' } }, show('once'));
flushAll();
console.log('executeShell result:', JSON.stringify(once));
console.log('applyBashFixups:', JSON.stringify(engine.applyBashFixups('make test 2>&1 | tail -n 30')));
