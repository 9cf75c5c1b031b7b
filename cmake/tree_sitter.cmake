# The tree-sitter C runtime, compiled from the sources vendored in the pinned npm package
# `tree-sitter` (grammar ABI 13 to 15). Included by every library that parses.
include_guard(GLOBAL)

set(VORN_TS_LIB ${VORN_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${VORN_TS_LIB}/src/lib.c)
  message(FATAL_ERROR "tree-sitter runtime sources not installed: run scripts/bootstrap")
endif()

add_library(vorn_tree_sitter STATIC ${VORN_TS_LIB}/src/lib.c)
target_include_directories(vorn_tree_sitter SYSTEM PUBLIC ${VORN_TS_LIB}/include)
target_include_directories(vorn_tree_sitter PRIVATE ${VORN_TS_LIB}/src)
target_compile_definitions(vorn_tree_sitter PRIVATE _DEFAULT_SOURCE)
# Hidden: the runtime is one translation unit whose functions call each other on every parse
# step; exported from the position-independent addon they could be interposed, so the compiler
# would neither inline them nor call them directly. Nothing outside the addon links to them.
set_target_properties(vorn_tree_sitter PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF C_VISIBILITY_PRESET hidden)
# Third-party code: its warnings are not ours to fix. Its public functions stay exported (the
# header asks for that), but calls between them need not allow for interposition either.
target_compile_options(vorn_tree_sitter PRIVATE -w -fno-semantic-interposition)
add_library(dep::tree_sitter ALIAS vorn_tree_sitter)
