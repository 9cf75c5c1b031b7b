// A short tour of the engine: loads the addon and uses what it offers.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const engine = require(process.env.VORN_ENGINE_ADDON || path.join(root, 'build', 'vorn_engine.node'));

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
console.log('work profile:', engine.getWorkProfile(60).summary.split('\n').slice(0, 5).join(' | '));
