#!/usr/bin/env node
// Before `npm pack`: copies the build's inputs that come from npm packages (the grammars' generated
// C sources, the tree-sitter runtime, the Node-API headers, the two token vocabularies and the
// TextMate grammars) from node_modules into build-inputs/, laid out as node_modules is, so that an
// installed package builds from source without these packages or their install scripts. Only what
// the build reads is copied, and every file above 64 KiB (the generated parsers above all) is
// stored brotli-compressed (`<name>.br`): uncompressed they are over 500 MB. scripts/install.mjs expands them for each
// build. After packing, `--clean` removes the copy again.
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const from = path.join(root, 'node_modules');
const to = path.join(root, 'build-inputs');

fs.rmSync(to, { recursive: true, force: true });
if (process.argv.includes('--clean')) process.exit(0);

// Whole folders the build reads, with the files it takes from each.
const folders = [
  ['tree-sitter/vendor/tree-sitter/lib', null],
  ['node-api-headers/include', null],
  ['tiktoken/encoders', (name) => name === 'o200k_base.json' || name === 'cl100k_base.json'],
  ['tm-grammars/grammars', (name) => name.endsWith('.json')],
];
// The grammar packages: only their C sources and headers (scanners may include files beside src/).
// Some ship the same parser again for older runtimes (parser_abi13.c, …); the build compiles parser.c.
const grammarList = fs.readFileSync(path.join(root, 'cmake', 'grammar_list.cmake'), 'utf8');
const grammarDirs = new Set();
for (const [, dir] of grammarList.matchAll(/^\s*"[^|"]+\|([^|"]+)\|[^"]*"/gm)) {
  grammarDirs.add(dir);
  // Scanners of multi-grammar packages include shared files from a `common/` folder.
  const parts = dir.split('/');
  const pkg = parts[0].startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
  if (fs.existsSync(path.join(from, pkg, 'common'))) grammarDirs.add(`${pkg}/common`);
}
const grammarFile = (name) => /\.(c|cc|h|hpp)$/.test(name) && !/^parser_abi\d+\.c$/.test(name);
const skipped = new Set(['node_modules', 'prebuilds', 'bindings', 'build', 'test', 'examples', 'queries', '.github']);

// Files above this size are stored compressed.
const compressAbove = 64 * 1024;
const pending = [];
let compressed = 0;
let stored = 0;

function copyTree(rel, filter) {
  const source = path.join(from, rel);
  if (!fs.existsSync(source)) throw new Error(`pack-inputs: ${source} is missing: run scripts/bootstrap`);
  for (const entry of fs.readdirSync(source, { withFileTypes: true })) {
    const child = path.join(rel, entry.name);
    if (entry.isDirectory()) {
      if (!skipped.has(entry.name)) copyTree(child, filter);
    } else if (entry.isFile() && (!filter || filter(entry.name))) {
      fs.mkdirSync(path.join(to, rel), { recursive: true });
      const size = fs.statSync(path.join(from, child)).size;
      if (size > compressAbove) {
        pending.push(child);
      } else {
        fs.copyFileSync(path.join(from, child), path.join(to, child));
        stored += size;
      }
    }
  }
}

for (const [folder, filter] of folders) copyTree(folder, filter);
for (const dir of grammarDirs) copyTree(dir, grammarFile);

// Compressed on Node's thread pool, four files at once. Quality 9 with a 16 MiB window packs the
// generated tables about 70 to 1, at about a minute of processor time for all of them.
const brotli = promisify(zlib.brotliCompress);
const queue = [...pending];
async function worker() {
  for (let rel = queue.shift(); rel; rel = queue.shift()) {
    const data = fs.readFileSync(path.join(from, rel));
    const out = await brotli(data, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: 9,
        [zlib.constants.BROTLI_PARAM_LGWIN]: 24,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    });
    fs.writeFileSync(path.join(to, `${rel}.br`), out);
    compressed += data.length;
  }
}
await Promise.all(Array.from({ length: 4 }, worker));
const mb = (n) => (n / 1e6).toFixed(0);
console.error(
  `pack-inputs: ${grammarDirs.size} grammar folders and ${folders.length} other folders into build-inputs/ ` +
    `(${pending.length} files, ${mb(compressed)} MB, compressed; ${mb(stored)} MB as they are)`,
);
