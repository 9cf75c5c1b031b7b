# vorn_grammars: every tree-sitter grammar of the language table in one static library,
# compiled from the generated parser.c (+ scanner) that each pinned npm package ships.
# Each file sees only its own grammar's src/ directory, since every grammar carries its own
# copy of tree_sitter/parser.h.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/grammar_list.cmake)

# Grammar tables are large constant arrays: -O1 compiles as fast as -O0 and parses as fast as -O2
# (see the issue note for the measurement); no debug info, which only bloats the objects.
set(VORN_GRAMMAR_OPT -O1 CACHE STRING "Optimisation flags of the grammar sources")

set(grammar_sources)
foreach(entry ${VORN_GRAMMARS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 fn)
  list(GET parts 1 dir)
  list(GET parts 2 scanner)
  set(src ${VORN_NODE_MODULES}/${dir})
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "grammar ${fn}: ${src}/parser.c missing: run scripts/bootstrap")
  endif()
  set(files ${src}/parser.c)
  if(NOT scanner STREQUAL "-")
    list(APPEND files ${src}/${scanner})
  endif()
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES ${src})
  list(APPEND grammar_sources ${files})
endforeach()

# The vue scanner embeds its own copy of the html scanner under the same extern "C" names as
# the html grammar's scanner: rename its copies so both link into one library.
set(vue_renames)
foreach(op create scan serialize deserialize destroy)
  list(APPEND vue_renames tree_sitter_html_external_scanner_${op}=vue_html_external_scanner_${op})
endforeach()
set_property(SOURCE ${VORN_NODE_MODULES}/tree-sitter-vue/src/scanner.cc APPEND PROPERTY COMPILE_DEFINITIONS ${vue_renames})

set_property(SOURCE ${VORN_NODE_MODULES}/tree-sitter-swift/src/scanner.c APPEND PROPERTY COMPILE_OPTIONS
  -include ${CMAKE_CURRENT_LIST_DIR}/swift_scanner_fix.h)

add_library(vorn_grammars STATIC ${grammar_sources})
set_target_properties(vorn_grammars PROPERTIES C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 VORN_NO_SANITIZE ON)
target_compile_options(vorn_grammars PRIVATE -w -g0 ${VORN_GRAMMAR_OPT})
