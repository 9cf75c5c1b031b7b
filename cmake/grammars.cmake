# vorn_grammars: every tree-sitter grammar of the language table in one static library,
# compiled from the generated parser.c (+ scanner) that each pinned npm package ships.
# Each file sees only its own grammar's src/ directory, since every grammar carries its own
# copy of tree_sitter/parser.h.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/grammar_list.cmake)

# Grammar tables are large constant arrays: -O1 compiles as fast as -O0 and parses as fast as -O2
# (see the issue note for the measurement); no debug info, which only bloats the objects.
set(VORN_GRAMMAR_OPT -O1 CACHE STRING "Optimisation flags of the grammar sources")

# The grammar library is compiled the same way in every configuration (plainly, at its own
# optimisation, without warnings or debug info), so a build may link the archive another build
# made instead of compiling it again: VORN_GRAMMARS_FROM names that build's directory (the
# sanitized preset takes build/'s). The archive is brought up to date there before it is linked.
set(VORN_GRAMMARS_FROM "" CACHE PATH "Build directory whose vorn_grammars archive this build links instead of compiling the grammars again (empty: compile them here)")
if(VORN_GRAMMARS_FROM)
  set(archive ${VORN_GRAMMARS_FROM}/libvorn_grammars.a)
  if(NOT EXISTS ${VORN_GRAMMARS_FROM}/build.ninja)
    message(FATAL_ERROR "VORN_GRAMMARS_FROM: ${VORN_GRAMMARS_FROM} is not a configured Ninja build (configure it first: scripts/build)")
  endif()
  # Always asks the other build (a no-op there when nothing changed), so a changed grammar is
  # rebuilt there and relinked here.
  add_custom_target(vorn_grammars_from_build
    COMMAND ${CMAKE_COMMAND} --build ${VORN_GRAMMARS_FROM} --target vorn_grammars
    BYPRODUCTS ${archive}
    COMMENT "Grammar archive of ${VORN_GRAMMARS_FROM}"
    USES_TERMINAL)
  add_library(vorn_grammars STATIC IMPORTED GLOBAL)
  set_target_properties(vorn_grammars PROPERTIES IMPORTED_LOCATION ${archive})
  add_dependencies(vorn_grammars vorn_grammars_from_build)
  return()
endif()

set(grammar_sources)
set(grammar_scanner_fns)
# Adding or removing a scanner patch configures again.
file(GLOB grammar_patches CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/grammar_patches/*.patch)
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
    list(APPEND grammar_scanner_fns ${fn})
    set(patch_file ${CMAKE_CURRENT_LIST_DIR}/grammar_patches/${fn}_scanner.patch)
    if(EXISTS ${patch_file})
      # A scanner we mend: the package stays as installed; the build compiles a patched copy of
      # its sources (all but the generated parser), made again whenever the patch or the
      # package's scanner changes. Paths in the patch are relative to the package's src/.
      find_program(VORN_PATCH patch REQUIRED)
      set(copy ${CMAKE_BINARY_DIR}/grammar_patches/${fn})
      file(REMOVE_RECURSE ${copy})
      file(COPY ${src}/ DESTINATION ${copy} PATTERN parser.c EXCLUDE PATTERN *.json EXCLUDE)
      execute_process(COMMAND ${VORN_PATCH} --quiet --forward -p1 -d ${copy} -i ${patch_file}
        RESULT_VARIABLE patch_status)
      if(NOT patch_status EQUAL 0)
        message(FATAL_ERROR "grammar ${fn}: ${patch_file} does not apply to ${src}")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file} ${src}/${scanner})
      set(scanner_file_${fn} ${copy}/${scanner})
      list(APPEND files ${copy}/${scanner})
    else()
      set(scanner_file_${fn} ${src}/${scanner})
      list(APPEND files ${src}/${scanner})
    endif()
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
set_property(SOURCE ${scanner_file_vue} APPEND PROPERTY COMPILE_DEFINITIONS ${vue_renames})

# Every scanner allocates through the runtime's allocator (see scanner_alloc.h).
foreach(fn ${grammar_scanner_fns})
  set_property(SOURCE ${scanner_file_${fn}} APPEND PROPERTY COMPILE_OPTIONS
    -include ${CMAKE_CURRENT_LIST_DIR}/scanner_alloc.h)
endforeach()
set_property(SOURCE ${VORN_NODE_MODULES}/tree-sitter-swift/src/scanner.c APPEND PROPERTY COMPILE_OPTIONS
  -include ${CMAKE_CURRENT_LIST_DIR}/swift_scanner_fix.h)

add_library(vorn_grammars STATIC ${grammar_sources})
# At the top of the build tree, where a build that links it (VORN_GRAMMARS_FROM) looks for it.
set_target_properties(vorn_grammars PROPERTIES C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 VORN_NO_SANITIZE ON
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(vorn_grammars PRIVATE -w -g0 ${VORN_GRAMMAR_OPT})
