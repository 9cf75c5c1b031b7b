// The published byte-pair vocabularies, embedded in the library as they ship
// (VORN_BPE_DIR is the npm package's encoder folder, set by the build).
#ifndef VORN_BPE_DIR
#error "VORN_BPE_DIR must name the folder of the vocabulary files"
#endif

#include "base/embed.hpp"

VORN_EMBED_FILE(vorn_o200k_base_json, VORN_BPE_DIR "/o200k_base.json");
VORN_EMBED_FILE(vorn_cl100k_base_json, VORN_BPE_DIR "/cl100k_base.json");
