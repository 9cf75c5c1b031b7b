// A short tour of the engine: loads the addon and uses what it offers.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const engine = require(process.env.VORN_ENGINE_ADDON || path.join(root, 'build', 'vorn_engine.node'));

console.log('vorn engine loaded; exports:', Object.keys(engine).length);
console.log('version sentinel present:', typeof engine.__vornNativesV0_2_10 === 'function');
