// htmlToMarkdown beside turndown with its GFM plugin (the npm converter a user
// would reach for), on the HTML pages under /usr/share/doc: each page converted
// once by each, in one process. Prints MB/s of both and the ratio (theirs / ours
// in time; above 1 means we are faster), for the small pages and for the largest.
//
//   scripts/build && node bench/html_to_markdown.mjs [max pages]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import TurndownService from 'turndown';
import { gfm } from 'turndown-plugin-gfm';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const addon = require(path.join(root, process.env.BUILD_DIR ?? 'build', 'vorn_engine.node'));

const limit = Number(process.argv[2] ?? 200);
let files = [];
try {
  files = execFileSync('find', ['/usr/share/doc', '-type', 'f', '-name', '*.html'], { encoding: 'utf8' }).split('\n').filter(Boolean);
} catch {}
if (files.length === 0) {
  console.log('no HTML pages under /usr/share/doc');
  process.exit(0);
}
const pages = files.map((f) => ({ f, size: fs.statSync(f).size })).sort((a, b) => a.size - b.size);
const small = pages.filter((p) => p.size < 1 << 20).slice(-limit).map((p) => fs.readFileSync(p.f, 'utf8'));
const largest = [fs.readFileSync(pages[pages.length - 1].f, 'utf8')];

function turndown(html) {
  const td = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced', bulletListMarker: '-' });
  td.use(gfm);
  return td.turndown(html);
}

async function time(fn) {
  const t0 = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

for (const [name, set] of [[`${small.length} pages below 1 MB`, small], ['the largest page', largest]]) {
  const mb = set.reduce((n, h) => n + Buffer.byteLength(h), 0) / 1e6;
  const ours = await time(async () => {
    for (const h of set) await addon.htmlToMarkdown(h);
  });
  const theirs = await time(async () => {
    for (const h of set) turndown(h);
  });
  console.log(`${name} (${mb.toFixed(1)} MB): htmlToMarkdown ${(mb / ours).toFixed(1)} MB/s, ` +
    `turndown ${(mb / theirs).toFixed(1)} MB/s, ratio ${(theirs / ours).toFixed(1)}x`);
}
