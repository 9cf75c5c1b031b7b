import { test } from 'node:test';
import assert from 'node:assert/strict';
import addon from './addon.mjs';

test('the version sentinel is a function that returns undefined', () => {
  assert.equal(typeof addon.__vornNativesV0_2_10, 'function');
  assert.equal(addon.__vornNativesV0_2_10(), undefined);
});
