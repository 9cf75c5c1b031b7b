#!/usr/bin/env node
// Before `npm pack`: copies the build's inputs that come from npm packages (the grammars' generated
// C sources, the tree-sitter runtime, the Node-API headers, the token vocabularies and the TextMate
// grammars) from node_modules into build-inputs/, laid out as node_modules is, so that an installed
// package builds from source without these packages or their install scripts. After packing,
// `--clean` removes the copy again.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const from = path.join(root, 'node_modules');
const to = path.join(root, 'build-inputs');

fs.rmSync(to, { recursive: true, force: true });
if (process.argv.includes('--clean')) process.exit(0);

// Whole folders the build reads.
const folders = [
  'tree-sitter/vendor/tree-sitter/lib',
  'node-api-headers/include',
  'tiktoken/encoders',
  'tm-grammars/grammars',
];
// The grammar packages: only their C sources and headers (scanners may include files beside src/).
const grammarList = fs.readFileSync(path.join(root, 'cmake', 'grammar_list.cmake'), 'utf8');
const grammarDirs = new Set();
for (const [, dir] of grammarList.matchAll(/^\s*"[^|"]+\|([^|"]+)\|[^"]*"/gm)) {
  grammarDirs.add(dir);
  // Scanners of multi-grammar packages include shared files from a `common/` folder.
  const parts = dir.split('/');
  const pkg = parts[0].startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
  if (fs.existsSync(path.join(from, pkg, 'common'))) grammarDirs.add(`${pkg}/common`);
}
const skipped = new Set(['node_modules', 'prebuilds', 'bindings', 'build', 'test', 'examples', 'queries', '.github']);

function copyTree(rel, filter) {
  const source = path.join(from, rel);
  if (!fs.existsSync(source)) throw new Error(`pack-inputs: ${source} is missing: run scripts/bootstrap`);
  for (const entry of fs.readdirSync(source, { withFileTypes: true })) {
    const child = path.join(rel, entry.name);
    if (entry.isDirectory()) {
      if (!skipped.has(entry.name)) copyTree(child, filter);
    } else if (entry.isFile() && (!filter || filter(entry.name))) {
      fs.mkdirSync(path.join(to, rel), { recursive: true });
      fs.copyFileSync(path.join(from, child), path.join(to, child));
    }
  }
}

for (const folder of folders) copyTree(folder);
for (const dir of grammarDirs) copyTree(dir, (name) => /\.(c|cc|h|hpp)$/.test(name));
console.error(`pack-inputs: copied ${grammarDirs.size} grammar folders and ${folders.length} other folders into build-inputs/`);
