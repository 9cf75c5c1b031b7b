// The published byte-pair vocabularies, embedded in the library as they ship
// (VORN_BPE_DIR is the npm package's encoder folder, set by the build).
#ifndef VORN_BPE_DIR
#error "VORN_BPE_DIR must name the folder of the vocabulary files"
#endif

#define VORN_EMBED(symbol, file)                        \
  __asm__(".section .rodata." #symbol ",\"a\",@progbits\n" \
          ".global " #symbol "\n"                       \
          ".hidden " #symbol "\n" #symbol ":\n"         \
          ".incbin \"" VORN_BPE_DIR "/" file "\"\n"     \
          ".global " #symbol "_end\n"                   \
          ".hidden " #symbol "_end\n" #symbol "_end:\n" \
          ".byte 0\n"                                   \
          ".previous\n")

VORN_EMBED(vorn_o200k_base_json, "o200k_base.json");
VORN_EMBED(vorn_cl100k_base_json, "cl100k_base.json");
