'use strict';
// Loads the engine's native addon. The package builds it from source when it is installed
// (scripts/install.mjs); VORN_ENGINE_ADDON names another build, a sanitized one for example.
const fs = require('node:fs');
const path = require('node:path');

// A relative VORN_ENGINE_ADDON counts from the current directory, as it would in a shell.
const addonPath = process.env.VORN_ENGINE_ADDON
  ? path.resolve(process.env.VORN_ENGINE_ADDON)
  : path.join(__dirname, 'build', 'vorn_engine.node');

if (!fs.existsSync(addonPath)) {
  const error = new Error(
    `vorn-engine: the native addon is not built: ${addonPath} does not exist. ` +
      `Build it with \`npm rebuild vorn-engine\` in your project, or \`node scripts/install.mjs\` ` +
      `(\`scripts/build\` in a checkout) in ${__dirname}.`,
  );
  error.code = 'ERR_VORN_ENGINE_NOT_BUILT';
  error.path = addonPath;
  throw error;
}

module.exports = require(addonPath);
