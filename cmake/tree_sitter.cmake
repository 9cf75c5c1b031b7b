# The tree-sitter C runtime, compiled from the sources vendored in the pinned npm package
# `tree-sitter` (grammar ABI 13 to 15). Included by every library that parses.
include_guard(GLOBAL)

set(VORN_TS_LIB ${VORN_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${VORN_TS_LIB}/src/lib.c)
  message(FATAL_ERROR "tree-sitter runtime sources not installed: run scripts/bootstrap")
endif()

# Compiled through cmake/ts_runtime.c, which includes the package's lib.c and adds a quicker
# step of the lexer.
set(VORN_TS_RUNTIME ${CMAKE_CURRENT_LIST_DIR}/ts_runtime.c)
add_library(vorn_tree_sitter STATIC ${VORN_TS_RUNTIME})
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

# The runtime is compiled with a profile of its own work (GCC's profile-guided optimisation): a
# build of it that counts its branches and calls parses and walks JavaScript files of this
# checkout (its benches and tests), and the runtime the addon links is then compiled
# again from those counts, which lay out its hot paths and choose what to inline. Parsing takes
# about a tenth fewer instructions and as much less time. Only where such files are there (not
# in an installed package, which leaves them out), with GCC, and not in a sanitized build.
file(GLOB VORN_TS_TRAINING CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.mjs ${CMAKE_SOURCE_DIR}/vorn-engine/test/*.mjs)
option(VORN_TS_PROFILE "Compile the tree-sitter runtime with a profile of a training parse (GCC)" ON)
if(VORN_TS_PROFILE AND VORN_TS_TRAINING AND NOT VORN_SANITIZE AND CMAKE_C_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 11)
  set(profile_dir ${CMAKE_BINARY_DIR}/ts_profile)
  # The counting build: the same code and flags as the runtime's, plus the counting. It compiles
  # the runtime through a file of its own that includes it, so that the runtime's source alone
  # can wait for the counts.
  file(CONFIGURE OUTPUT ${profile_dir}/counting.c CONTENT "#include \"${VORN_TS_RUNTIME}\"\n")
  add_library(vorn_ts_counting OBJECT ${profile_dir}/counting.c)
  target_include_directories(vorn_ts_counting SYSTEM PUBLIC ${VORN_TS_LIB}/include)
  target_include_directories(vorn_ts_counting PRIVATE ${VORN_TS_LIB}/src)
  target_compile_definitions(vorn_ts_counting PRIVATE _DEFAULT_SOURCE)
  set_target_properties(vorn_ts_counting PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF C_VISIBILITY_PRESET hidden)
  # GCC names the counts, and tells the file's own functions apart in them, by the object's
  # name; both compiles give the same one, so the optimised compile finds the counts.
  set(profile_naming -dumpdir ${profile_dir}/ -dumpbase runtime.c)
  target_compile_options(vorn_ts_counting PRIVATE -w -fno-semantic-interposition
    -fprofile-generate=${profile_dir}/counts ${profile_naming})
  add_executable(vorn_ts_train ${CMAKE_SOURCE_DIR}/cmake/ts_train.c)
  target_link_libraries(vorn_ts_train PRIVATE vorn_ts_counting vorn_grammars)
  target_link_options(vorn_ts_train PRIVATE -fprofile-generate)
  target_compile_options(vorn_ts_train PRIVATE -w)
  # Neither compile goes through the compiler cache: a cached counting object would write its
  # counts where the build that made it put them, and a cached optimised one may come from
  # other counts.
  set_target_properties(vorn_ts_counting vorn_ts_train vorn_tree_sitter PROPERTIES C_COMPILER_LAUNCHER "")
  # The counts are taken again whenever the runtime, the trainer or a training file changes.
  set(profile_stamp ${profile_dir}/profile.stamp)
  add_custom_command(OUTPUT ${profile_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${profile_dir}/counts
    COMMAND vorn_ts_train ${VORN_TS_TRAINING}
    COMMAND ${CMAKE_COMMAND} -E touch ${profile_stamp}
    DEPENDS vorn_ts_train ${VORN_TS_TRAINING}
    COMMENT "Profile of the tree-sitter runtime"
    VERBATIM)
  add_custom_target(vorn_ts_profile DEPENDS ${profile_stamp})
  add_dependencies(vorn_tree_sitter vorn_ts_profile)
  # New counts compile the runtime again.
  set_source_files_properties(${VORN_TS_RUNTIME} PROPERTIES OBJECT_DEPENDS ${profile_stamp})
  # Functions the training never ran keep their usual optimisation.
  target_compile_options(vorn_tree_sitter PRIVATE -fprofile-use=${profile_dir}/counts ${profile_naming}
    -fprofile-partial-training -Wno-error=coverage-mismatch)
endif()
