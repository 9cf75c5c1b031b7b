// Linked into the counting build of the shell (cmake/shell_profile.cmake) in place of _exit: the
// runner and its forked copies end by _exit, which skips the exit handlers that write the counts.
extern void __gcov_dump(void);
extern void __real__exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
