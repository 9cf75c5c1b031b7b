#!/usr/bin/env node
// Fails, naming both files, when two C++ files of one build target define the same file-local
// name: a name in an unnamed namespace, a `static` function or variable at namespace scope, or a
// macro that the file does not #undef again.
//
// Why: the build compiles the files of a target as a few combined files (see
// vorn_combine_sources in cmake/vorn.cmake; developers' builds combine 8 at a time, CI's all of
// a target's files), so file-local names of one target share one scope. Two files that each
// define a helper `is_digit` in an unnamed namespace compile alone and in most developer
// batches, then fail CI's build with a redefinition. This check reports the pair first.
//
// Usage: scripts/check-local-names.mjs <build dir>   (reads <build dir>/unity/<target>_<n>.cpp,
// which name each target's files; without them there is nothing to check).
import fs from 'node:fs';
import path from 'node:path';

const buildDir = process.argv[2] ?? 'build';
const unityDir = path.join(buildDir, 'unity');

// Each target's member files, from the combined files the configure step wrote.
function targets() {
  const byTarget = new Map();
  if (!fs.existsSync(unityDir)) return byTarget;
  for (const name of fs.readdirSync(unityDir)) {
    const m = /^(.*)_\d+\.cpp$/.exec(name);
    if (!m) continue;
    const text = fs.readFileSync(path.join(unityDir, name), 'utf8');
    const files = [...text.matchAll(/^#include "(.*)"$/gm)].map((x) => path.resolve(unityDir, x[1]));
    if (!byTarget.has(m[1])) byTarget.set(m[1], []);
    byTarget.get(m[1]).push(...files);
  }
  return byTarget;
}

// The text with comments, string and character literals blanked (lengths and newlines kept),
// and the preprocessor lines returned apart.
function strip(src) {
  let out = '';
  const directives = [];
  let i = 0;
  let lineStart = true;
  while (i < src.length) {
    const c = src[i];
    if (lineStart && /[ \t]/.test(c)) { out += c; i++; continue; }
    if (lineStart && c === '#') {
      let j = i;
      let text = '';
      while (j < src.length && src[j] !== '\n') {
        if (src[j] === '\\' && src[j + 1] === '\n') { text += ' '; j += 2; continue; }
        text += src[j++];
      }
      directives.push(text);
      out += '\n'.repeat(src.slice(i, j).split('\n').length - 1);
      i = j;
      continue;
    }
    lineStart = false;
    if (c === '\n') { lineStart = true; out += c; i++; continue; }
    if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      out += src.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 24));
    if (raw && !/[A-Za-z0-9_]/.test(src[i - 1] ?? '')) {
      const close = `)${raw[1]}"`;
      const end = src.indexOf(close, i + raw[0].length);
      const stop = end < 0 ? src.length : end + close.length;
      out += '""' + src.slice(i, stop).replace(/[^\n]/g, '').padEnd(0);
      i = stop;
      continue;
    }
    if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(src[i - 1] ?? ''))) {
      let j = i + 1;
      while (j < src.length && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      out += c === '"' ? '""' : "' '";
      i = j + 1;
      continue;
    }
    out += c;
    i++;
  }
  return { code: out, directives };
}

const KEYWORDS = new Set(['const', 'constexpr', 'constinit', 'inline', 'static', 'thread_local', 'extern',
  'volatile', 'mutable', 'unsigned', 'signed', 'auto', 'typename', 'template', 'noexcept', 'override',
  'final', 'operator', 'return', 'struct', 'class', 'enum', 'union', 'using', 'namespace', 'decltype',
  'requires', 'alignas', 'consteval', 'friend', 'virtual', 'explicit', 'typedef']);

// The name a namespace-scope declaration (its text up to `;` or its opening `{`) defines, or null
// for declarations that define nothing (forward declarations, function prototypes).
function declaredName(text, endsWithBrace) {
  let t = text.replace(/\[\[[^\]]*\]\]/g, ' ').trim();
  // Template heads: drop the balanced <...> after `template`.
  while (t.startsWith('template')) {
    let depth = 0;
    let i = t.indexOf('<');
    if (i < 0) break;
    for (; i < t.length; i++) {
      if (t[i] === '<') depth++;
      else if (t[i] === '>' && --depth === 0) break;
    }
    t = t.slice(i + 1).trim();
  }
  const tag = /^(?:(?:inline|constexpr|static)\s+)*(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+(?:alignas\([^)]*\)\s+)?([A-Za-z_]\w*)/.exec(t);
  if (tag) {
    if (!endsWithBrace) {
      // `struct X;` declares; `struct X x;` or `enum E : int;` define a variable or nothing.
      const rest = t.slice(tag[0].length).trim();
      const v = /^([A-Za-z_]\w*)\s*(?:=|$|\[)/.exec(rest);
      return v ? { name: v[1], kind: 'variable' } : null;
    }
    return { name: tag[1], kind: 'type' };
  }
  const alias = /^using\s+([A-Za-z_]\w*)\s*=/.exec(t);
  if (alias) return { name: alias[1], kind: 'alias' };
  if (/^(using|typedef|static_assert|friend|namespace)\b/.test(t)) {
    const td = /^typedef\b.*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*$/.exec(t);
    return td ? { name: td[1], kind: 'alias' } : null;
  }
  // Cut at the first top-level `=`, `(` or `{`.
  let depth = 0;
  let cut = t.length;
  let at = '';
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (c === '<') depth++;
    else if (c === '>' && depth > 0) depth--;
    else if (depth === 0 && (c === '=' || c === '(' || c === '{')) {
      if (c === '=' && (t[i + 1] === '=' || /[<>!]/.test(t[i - 1] ?? ''))) continue;
      cut = i;
      at = c;
      break;
    }
  }
  const head = t.slice(0, cut).replace(/\[[^\]]*\]\s*$/, '').trim();
  if (/\boperator\b/.test(head)) return null;
  const id = /([A-Za-z_]\w*)\s*$/.exec(head);
  if (!id || KEYWORDS.has(id[1])) return null;
  // Qualified names (`Type::member`) define members declared elsewhere.
  if (/::\s*[A-Za-z_]\w*\s*$/.test(head)) return null;
  // A lone word (`TEST(...) {`, `ITEM(x);`) is a macro call, not a declaration.
  if (!/\s/.test(head) && at !== '=') return null;
  if (at === '(') {
    // A function: a definition when its body follows; `Type name(args);` is a prototype.
    return endsWithBrace ? { name: id[1], kind: 'function' } : null;
  }
  return { name: id[1], kind: 'variable' };
}

// File-local names a file defines: [{name, kind, line}].
function localNames(file) {
  const { code, directives } = strip(fs.readFileSync(file, 'utf8'));
  const names = [];
  const undefs = new Set();
  for (const d of directives) {
    const u = /^#\s*undef\s+(\w+)/.exec(d);
    if (u) undefs.add(u[1]);
  }
  for (const d of directives) {
    const m = /^#\s*define\s+(\w+)/.exec(d);
    if (m && !undefs.has(m[1]) && !/_HPP$|_H$/.test(m[1])) names.push({ name: m[1], kind: 'macro', scope: '', line: 0 });
  }
  // Contexts: 'ns', 'anon', 'block'; a statement's text accumulates at namespace scope only.
  const stack = [];
  let stmt = '';
  let stmtLine = 1;
  let line = 1;
  let parens = 0;
  const atNamespaceScope = () => stack.every((s) => s !== 'block');
  const inAnon = () => stack.includes('anon');
  const finish = (endsWithBrace) => {
    const text = stmt.replace(/\s+/g, ' ').trim();
    stmt = '';
    if (!text) return;
    const isStatic = /^(?:template\s*<[^{;]*>\s*)?(?:\[\[[^\]]*\]\]\s*)?(?:inline\s+|constexpr\s+)*static\b/.test(text);
    if (!inAnon() && !isStatic) return;
    const d = declaredName(text, endsWithBrace);
    // Names in different named namespaces do not meet, even in one combined file.
    const scope = stack.filter((s) => s.startsWith('ns:')).map((s) => s.slice(3)).filter(Boolean).join('::');
    if (d) names.push({ ...d, scope, line: stmtLine });
  };
  for (let i = 0; i < code.length; i++) {
    const c = code[i];
    if (c === '\n') line++;
    if (!atNamespaceScope()) {
      if (c === '{') stack.push('block');
      else if (c === '}') stack.pop();
      continue;
    }
    if (c === '(') parens++;
    else if (c === ')') parens--;
    if (parens > 0) { stmt += c; continue; }
    if (c === ';') { finish(false); continue; }
    if (c === '{') {
      const text = stmt.replace(/\s+/g, ' ').trim();
      const ns = /(?:^|\s)(inline\s+)?namespace(\s+[\w:]+)?\s*$/.exec(text);
      if (ns) {
        stack.push(ns[2] ? `ns:${ns[2].trim()}` : 'anon');
        stmt = '';
      } else if (/^extern ""$/.test(text)) {
        stack.push('ns:');
        stmt = '';
      } else {
        finish(true);
        stack.push('block');
      }
      continue;
    }
    if (c === '}') { stack.pop(); stmt = ''; continue; }
    if (!stmt.trim()) stmtLine = line;
    stmt += c;
  }
  return names;
}

let clashes = 0;
for (const [target, files] of targets()) {
  const seen = new Map();
  for (const file of files) {
    for (const n of localNames(file)) {
      const key = n.kind === 'macro' ? `macro:${n.name}` : `name:${n.scope}::${n.name}`;
      const first = seen.get(key);
      if (!first) {
        seen.set(key, { file, ...n });
      } else if (first.file !== file) {
        clashes++;
        const where = (f, l) => `${path.relative(process.cwd(), f)}${l ? `:${l}` : ''}`;
        const name = n.scope ? `${n.scope}::${n.name}` : n.name;
        console.error(`target ${target}: file-local ${n.kind} "${name}" is defined in both ` +
          `${where(first.file, first.line)} and ${where(file, n.line)}`);
      }
    }
  }
}
if (clashes) {
  console.error(`\n${clashes} file-local name(s) defined twice in one target. The files of a target ` +
    'compile as one combined file (cmake/vorn.cmake, vorn_combine_sources), so such names share a ' +
    'scope: rename one, or move the shared helper into a header both include.');
  process.exit(1);
}
