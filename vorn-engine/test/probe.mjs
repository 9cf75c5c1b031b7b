// Loads the test-only probe addon that sits beside the addon under test.
import { createRequire } from 'node:module';
import path from 'node:path';
import { addonPath } from './addon.mjs';

const require = createRequire(import.meta.url);
export const probePath = path.join(path.dirname(addonPath), 'vorn_napi_probe.node');
export const probe = require(probePath);
export default probe;
