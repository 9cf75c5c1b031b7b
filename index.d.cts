// Declarations for `require('vorn-engine')`: the same surface as the ES module.
declare const engine: typeof import('./index.js');
export = engine;
