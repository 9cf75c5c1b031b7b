// Loads the built addon for the test suites; VORN_ENGINE_ADDON points at
// another build (the sanitizer build, for example).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
// A relative VORN_ENGINE_ADDON counts from the current directory.
export const addonPath = process.env.VORN_ENGINE_ADDON
  ? path.resolve(process.env.VORN_ENGINE_ADDON)
  : path.join(here, '..', '..', 'build', 'vorn_engine.node');
export const addon = require(addonPath);
export default addon;
