// What the test process itself holds, and a bounded wait, for suites that
// check that the engine leaves the host as it found it.
import fs from 'node:fs';

export const threads = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
export const fds = () => fs.readdirSync('/proc/self/fd').length;

// Waits (boundedly) until `check` holds; the bound only keeps a failing
// test from hanging.
export async function eventually(check, limitMs = 10000) {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}
