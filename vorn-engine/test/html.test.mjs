// htmlToMarkdown: options, abort, and the structure of real pages against turndown
// (with its GFM plugin): the same headings, code and links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import TurndownService from 'turndown';
import { gfm } from 'turndown-plugin-gfm';
import addon from './addon.mjs';

const { htmlToMarkdown } = addon;

test('htmlToMarkdown converts, honours its options and its signal', async () => {
  const page = '<h1>T</h1><p>Hi <img src="a.png" alt="x"></p><nav>menu</nav>';
  assert.equal(await htmlToMarkdown(page), '# T\n\nHi ![x](a.png)\n\nmenu');
  assert.equal(await htmlToMarkdown(page, { skipImages: true }), '# T\n\nHi\n\nmenu');
  assert.equal(await htmlToMarkdown(page, { cleanContent: true, skipImages: false }), '# T\n\nHi ![x](a.png)');
  assert.throws(() => htmlToMarkdown('<p>x', { cleanContent: 'yes' }), /on HtmlToMarkdownOptions\.cleanContent$/);
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(htmlToMarkdown('<p>x</p>'.repeat(5000), { signal: controller.signal }),
    { code: 'Cancelled', name: 'AbortError' });
  await assert.rejects(htmlToMarkdown('<div>'.repeat(100000)), { code: 'GenericFailure', message: /^Conversion error: the HTML nests/ });
});

// Headings, the lines of fenced code, and link targets of a Markdown text.
function structure(md) {
  const out = { headings: [], code: [], links: [] };
  let fence = null;
  for (const line of md.split('\n')) {
    const f = line.match(/^\s*(`{3,})\s*$/) || line.match(/^\s*(`{3,})\S*$/);
    if (fence) {
      if (f && line.trim() === fence) fence = null;
      else if (line.trim()) out.code.push(line.trim());
      continue;
    }
    if (f) { fence = f[1]; continue; }
    const h = line.match(/^(#{1,6})\s+(.*)$/);
    if (h) out.headings.push(`${h[1].length} ${plain(h[2])}`);
    for (const m of line.matchAll(/\]\(([^)\s]*)/g)) out.links.push(target(m[1]));
  }
  return out;
}
const plain = (t) => t.replace(/\]\([^)]*\)/g, ']').replace(/\\(.)/g, '$1').replace(/[*_`~[\]#]/g, '').replace(/\s+/g, ' ').trim().toLowerCase();
function target(u) {
  try { return decodeURI(u.replace(/%28/g, '(').replace(/%29/g, ')')); } catch { return u; }
}
// Share of `want` (a multiset) found in `got`.
function covered(want, got) {
  if (want.length === 0) return 1;
  const pool = new Map();
  for (const g of got) pool.set(g, (pool.get(g) || 0) + 1);
  let hit = 0;
  for (const w of want) if (pool.get(w) > 0) { hit++; pool.set(w, pool.get(w) - 1); }
  return hit / want.length;
}

function docPages() {
  try {
    return execFileSync('find', ['/usr/share/doc', '-type', 'f', '-name', '*.html', '-size', '-200k'], { encoding: 'utf8' })
      .split('\n').filter(Boolean).sort();
  } catch {
    return [];
  }
}

test('real pages keep the structure turndown finds', async (t) => {
  const pages = docPages();
  if (pages.length === 0) return t.skip('no HTML pages under /usr/share/doc');
  // An even spread over the pages, so that each package's generator is seen.
  const step = Math.max(1, Math.floor(pages.length / 60));
  const sample = pages.filter((_, i) => i % step === 0);
  const totals = { headings: 0, code: 0, links: 0 };
  for (const file of sample) {
    const html = fs.readFileSync(file, 'utf8');
    const td = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced', bulletListMarker: '-' });
    td.use(gfm);
    td.remove(['script', 'style', 'title', 'head']);
    const theirs = structure(td.turndown(html));
    const ours = structure(await htmlToMarkdown(html));
    for (const key of Object.keys(totals)) totals[key] += covered(theirs[key], ours[key]);
  }
  assert.ok(totals.headings / sample.length >= 0.97, `headings ${totals.headings / sample.length}`);
  assert.ok(totals.code / sample.length >= 0.9, `code ${totals.code / sample.length}`);
  assert.ok(totals.links / sample.length >= 0.85, `links ${totals.links / sample.length}`);
});
