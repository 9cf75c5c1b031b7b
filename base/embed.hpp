#pragma once
// Embeds a file of the build machine in the library's read-only data as the
// byte range [symbol, symbol_end) (a NUL follows the end). `path` is a string
// literal naming the file at build time.
#define VORN_EMBED_FILE(symbol, path)                   \
  extern "C" const char symbol[];                       \
  extern "C" const char symbol##_end[];                 \
  __asm__(".section .rodata." #symbol ",\"a\",@progbits\n" \
          ".global " #symbol "\n"                       \
          ".hidden " #symbol "\n" #symbol ":\n"         \
          ".incbin \"" path "\"\n"                      \
          ".global " #symbol "_end\n"                   \
          ".hidden " #symbol "_end\n" #symbol "_end:\n" \
          ".byte 0\n"                                   \
          ".previous\n")
