// Declarations for `require('vorn-engine')`: the same surface as the ES module, whose
// declarations a CommonJS file reaches with the resolution of an import (TypeScript 5.3 or later).
declare const engine: typeof import('./index.js', { with: { 'resolution-mode': 'import' } });
export = engine;
