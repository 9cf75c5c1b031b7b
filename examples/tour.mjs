// A short tour of the engine: one section per family, each a few calls and what they return.
// It loads the engine through the package's entry, as `import engine from 'vorn-engine'` would,
// and needs nothing beyond a checkout and its build (no network, no display, no terminal).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import engine from '../index.js';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-tour-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// One output style: a heading per section, then `name: value` lines, and program output
// indented under a bar. A section that fails says why and the tour goes on to the next; the
// tour then ends with a failing status.
const section = async (title, body) => {
  console.log(`\n== ${title}`);
  try {
    await body();
  } catch (e) {
    console.log(`  this section failed${e.code ? ` (${e.code})` : ''}: ${e.message}`);
    process.exitCode = 1;
  }
};
const show = (name, value) => console.log(`  ${name}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
const block = (text) => {
  for (const line of text.replace(/\n$/, '').split('\n')) console.log(`  | ${line}`);
};
// Collects streamed text; the promise of the call settles after the last chunk has arrived.
const collect = () => {
  const sink = (err, chunk) => { sink.text += chunk; };
  sink.text = '';
  return sink;
};

await section('The package', async () => {
  const kinds = { functions: 0, classes: 0, enumerations: 0 };
  for (const [name, value] of Object.entries(engine)) {
    if (name.startsWith('__')) continue;
    if (typeof value === 'object') kinds.enumerations += 1;
    else if (/^[A-Z]/.test(name)) kinds.classes += 1;
    else kinds.functions += 1;
  }
  show('exports', `${kinds.functions} functions, ${kinds.classes} classes, ${kinds.enumerations} enumerations`);
  // Arguments are checked before any work starts; the error names the record and the field.
  try {
    engine.grep({ pattern: 'x', path: '.', mode: 'Content' });
  } catch (e) {
    show('a bad option throws at once', `${e.code}: ${e.message}`);
  }
});

await section('Shell sessions', async () => {
  // A Shell keeps its state from run to run; output streams to the callback.
  const shell = new engine.Shell({ sessionEnv: { GREETING: 'hello' } });
  await shell.run({ command: 'count=0; bump() { count=$((count + 1)); }', cwd: root });
  let out = collect();
  await shell.run({ command: 'bump; bump; echo "$GREETING, count is $count in ${PWD##*/}"' }, out);
  block(out.text);
  out = collect();
  const failed = await shell.run({ command: 'echo "$(ls -d */ | wc -l) folders here"; echo "to stderr" >&2; false' }, out);
  block(out.text);
  show('a failing command resolves with its status', failed);
  show('a time-out resolves too', await shell.run({ command: 'sleep 5', timeoutMs: 100 }));
  out = collect();
  const once = await engine.executeShell({ command: 'echo "$X from a one-shot shell"; exit 7', env: { X: 'hi' } }, out);
  block(out.text);
  show('executeShell', once);
  show('applyBashFixups', engine.applyBashFixups('make test 2>&1 | tail -n 30'));
});

await section('Output minimizer', async () => {
  // With a minimizer, a run also returns a shortened copy of noisy output for the agent to read.
  const minimized = await engine.executeShell({ command: 'cat package.json', cwd: root, minimizer: { enabled: true } });
  if (minimized.minimized) {
    const m = minimized.minimized;
    show('cat package.json', `${m.inputBytes} bytes read as ${m.outputBytes} (filter "${m.filter}")`);
    block(m.text.split('\n').slice(0, 6).join('\n'));
  }
});

await section('Pseudo-terminal session', async () => {
  // The command sees a real terminal of the requested size.
  const pty = new engine.PtySession();
  const out = collect();
  const ptyRun = await pty.start(
    { command: 'stty size; test -t 1 && echo "stdout is a terminal"', cols: 60, rows: 12, env: { TERM: 'xterm' } },
    out,
  );
  block(out.text.replace(/\r/g, ''));
  show('PtySession.start', ptyRun);
});

await section('Processes', async () => {
  // The tour starts a child of its own and looks at it through the process table.
  const child = spawn('sleep', ['30'], { stdio: 'ignore' });
  await new Promise((resolve) => child.once('spawn', resolve));
  const proc = engine.Process.fromPid(child.pid);
  show('Process.fromPid', { pid: proc.pid, parentIsTour: proc.ppid === process.pid, status: proc.status(), args: proc.args() });
  show('terminate', await proc.terminate());
  show('status afterwards', await proc.waitForExit({ timeoutMs: 5000 }).then(() => proc.status()));
});

await section('File search', async () => {
  const globbed = await engine.glob({ pattern: '*.md', path: root, recursive: false });
  show('glob *.md', globbed.matches.map((m) => m.path));
  const found = await engine.grep({ pattern: 'napi_register_module_v1', path: path.join(root, 'vorn-engine') });
  show('grep', found.matches.map((m) => `${m.path}:${m.lineNumber}`));
  const fuzzy = await engine.fuzzyFind({ query: 'tour', path: root, maxResults: 3 });
  show('fuzzyFind "tour"', fuzzy.matches.map((m) => m.path));
  const listed = await engine.listWorkspace({ path: root, maxDepth: 1 });
  show('listWorkspace (depth 1)', `${listed.entries.length} entries, ${listed.agentsMdFiles.length} agent instruction files`);
  // A text in memory is searched as a file would be.
  show('search /b.ta/', engine.search('alpha\nbeta\ngamma\n', { pattern: 'b.ta' }).matches);
  show('hasMatch /^be/m', engine.hasMatch('alpha\nbeta\n', '^be', false, true));
});

await section('Structural search and rewrite', async () => {
  const code = path.join(scratch, 'app.ts');
  fs.writeFileSync(code, 'function main() {\n  console.log("start");\n  run(1, 2);\n  console.log("done", 2);\n}\n');
  const calls = await engine.astGrep({ patterns: ['console.log($$$ARGS)'], lang: 'typescript', path: scratch });
  // Lines and columns count from 1.
  show('astGrep console.log($$$ARGS)', calls.matches.map((m) => `line ${m.startLine}: ${m.text}`));
  // A dry run reports the edits and leaves the file as it was.
  const edit = await engine.astEdit({
    rewrites: { 'console.log($$$ARGS)': 'logger.info($$$ARGS)' },
    lang: 'typescript',
    path: scratch,
    dryRun: true,
  });
  for (const c of edit.changes) show('astEdit (dry run)', `${c.before}  ->  ${c.after}`);
  show('file unchanged', fs.readFileSync(code, 'utf8').includes('console.log("start")'));
});

await section('Code summary', async () => {
  // Long bodies fold into elided ranges; signatures and short code stay.
  const summary = engine.summarizeCode({
    code: 'import os\n\nclass Walker:\n    def __init__(self, root):\n        self.root = root\n        self.seen = set()\n        self.skipped = 0\n\n    def files(self):\n        for d, _, names in os.walk(self.root):\n            for name in names:\n                if name.endswith(".py"):\n                    yield os.path.join(d, name)\n',
    lang: 'python',
    minBodyLines: 2,
  });
  block(summary.segments.map((s) => (s.kind === 'kept' ? s.text : `    … lines ${s.startLine}-${s.endLine}`)).join('\n'));
  // The innermost block around a line: line 7 lies in the inner loop (lines 7-8).
  const code = 'class Walker:\n    def __init__(self, root):\n        self.root = root\n\n    def files(self):\n        for d, _, names in os.walk(self.root):\n            for name in names:\n                yield name\n';
  show('blockRangeAt line 7', engine.blockRangeAt({ code, lang: 'python', line: 7 }));
});

await section('Highlighting', async () => {
  // Each slot is the escape sequence written before a token; the highlighter resets the
  // foreground after it. NO_COLOR prints the same text without colours.
  const colors = {
    comment: '\x1b[90m', keyword: '\x1b[35m', function: '\x1b[34m', variable: '\x1b[37m', string: '\x1b[32m',
    number: '\x1b[33m', type: '\x1b[36m', operator: '\x1b[37m', punctuation: '\x1b[37m',
  };
  const highlighted = engine.highlightCode('// greet\nfn greet(name: &str) -> usize {\n    println!("hi {name}");\n    42\n}', 'rust', colors);
  block(process.env.NO_COLOR ? highlighted.replace(/\x1b\[[0-9;]*m/g, '') : highlighted);
});

await section('Tokens', async () => {
  const sentence = 'The engine counts tokens the way the model reads them.';
  show('countTokens (o200k_base)', engine.countTokens(sentence));
  show('countTokens (cl100k_base)', engine.countTokens(sentence, engine.Encoding.Cl100kBase));
  show('countTokens of a list', engine.countTokens(['one text', 'another text']));
});

await section('HTML to Markdown', async () => {
  block(await engine.htmlToMarkdown(
    '<h2>Release notes</h2><p>Search is <b>faster</b>; see <a href="https://example.org/docs">the docs</a>.</p><ul><li>streams</li><li>a smaller install</li></ul>',
  ));
});

await section('Terminal text and keys', async () => {
  const coloured = '\x1b[31mred\x1b[0m 漢字 text';
  show('visibleWidth', engine.visibleWidth(coloured, 4));
  show('truncateToWidth 8', JSON.stringify(engine.truncateToWidth(coloured, 8, engine.Ellipsis.Unicode, false, 4)));
  show('wrapTextWithAnsi 9', engine.wrapTextWithAnsi('one two three four', 9, 4));
  show('parseKey \\x03', engine.parseKey('\x03', false));
  show('parseKittySequence ctrl+a', engine.parseKittySequence('\x1b[97;5u'));
  // A 2 x 2 PNG, scaled to 4 x 2 pixels, as sixel text for a terminal that shows images.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP4z8DwHwwZGP6DAQMAU78J942rZFsAAAAASUVORK5CYII=', 'base64');
  show('encodeSixel', JSON.stringify(engine.encodeSixel(png, 4, 2)));
});

await section('Workspace isolation', async () => {
  // The engine picks the first backend that works here: a copy-on-write clone where the file
  // system shares blocks, else a plain copy.
  // Enumeration members are non-enumerable properties: list them by name.
  const memberOf = (enumeration, value) =>
    Object.getOwnPropertyNames(enumeration).find((name) => enumeration[name] === value);
  const resolved = engine.isoResolve();
  const described = { Apfs: 'a copy-on-write clone', Rcopy: 'a plain copy' };
  const kind = memberOf(engine.IsoBackendKind, resolved.kind);
  show('backend', `${kind} (${described[kind] ?? 'a copy'})`);
  if (resolved.fellBack) {
    // The reason keeps the default kind's own words; the platform's account closes it.
    const note = /\(([^()]*)\)$/.exec(resolved.reason ?? '');
    show('why not a clone', `this file system cannot share blocks${note ? ` (${note[1]})` : ''}`);
  }
  const source = path.join(scratch, 'project');
  const copy = path.join(scratch, 'project-copy');
  fs.mkdirSync(source);
  fs.writeFileSync(path.join(source, 'notes.txt'), 'first line\nsecond line\n');
  await engine.isoStart(resolved.kind, source, copy);
  fs.writeFileSync(path.join(copy, 'notes.txt'), 'first line\nsecond line, edited in the copy\n');
  fs.writeFileSync(path.join(copy, 'new.txt'), 'a new file\n');
  const diff = await engine.isoDiff(source, copy);
  for (const f of diff.files) {
    show(f.path, memberOf(engine.IsoChangeKind, f.op));
    if (f.diff) block(f.diff);
  }
  await engine.isoStop(resolved.kind, copy);
  show('copy removed', !fs.existsSync(copy));
});

await section('Desktop', async () => {
  // The macOS-named exports use Linux desktop services; without a desktop session each gives its
  // fallback answer or an error that says what is missing. (The tour leaves the clipboard alone.)
  show('detectMacOSAppearance', engine.detectMacOSAppearance());
  show('readImageFromClipboard', await engine.readImageFromClipboard().then(
    (image) => (image ? `${image.mimeType}, ${image.data.length} bytes` : 'no image on the clipboard'),
    (e) => `not available here${process.env.DISPLAY ? '' : ' (it needs an X11 display)'}: ${e.message}`,
  ));
});

await section('Diagnostics', async () => {
  // Where the engine spent its time in the calls above (`folded` gives microseconds per region).
  const profile = engine.getWorkProfile(600);
  show('getWorkProfile', `${profile.sampleCount} timed calls, ${profile.totalMs.toFixed(1)} ms of work; the largest:`);
  block(profile.folded.trim().split('\n').slice(0, 4).map((line) => {
    const at = line.lastIndexOf(' ');
    return `${line.slice(0, at)}: ${(Number(line.slice(at + 1)) / 1000).toFixed(1)} ms`;
  }).join('\n'));
});
