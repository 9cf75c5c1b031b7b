// Loaded into every Node process of the sanitized suites. The test runner's
// children (one per test file) keep the preloaded sanitizer runtime, since
// they load the instrumented addon; the programs those files start (bash,
// pgrep, ...) must not inherit it, or they can deadlock as they start.
if (process.env.NODE_TEST_CONTEXT) delete process.env.LD_PRELOAD;
