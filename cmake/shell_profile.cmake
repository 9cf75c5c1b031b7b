# The shell's core (base and the tolv-* libraries, which the runner and the addon share) is
# compiled with a profile of its own work, as the tree-sitter runtime is (cmake/tree_sitter.cmake):
# a counting build of the runner runs the scripts of tolv-builtins/tests/training (functions,
# loops, expansions, builtins, arithmetic, tests), and the libraries are then compiled again from
# those counts, which lay out their hot paths, keep their cold parts apart and choose what to
# inline. A function call, a loop round or an expansion then touches much less code. Only where
# the training scripts are there (not in an installed package, which leaves tests out), with GCC,
# and not in a sanitized build.
include_guard(GLOBAL)

# A change to the core takes the counts again and so compiles all of it again: a build directory
# for quick rounds of editing may turn this off.
option(VORN_SHELL_PROFILE "Compile the shell's core with a profile of training scripts (GCC)" ON)

# Called once every target exists and has its combined files (after vorn_combine_sources()): both
# compiles must build the same translation units.
function(vorn_profile_shell_core)
  set(libs vorn_base tolv_parser tolv_core tolv_builtins)
  file(GLOB training CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tolv-builtins/tests/training/*.sh)
  if(NOT VORN_SHELL_PROFILE OR NOT training OR VORN_SANITIZE OR NOT TARGET tolv
     OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 11)
    return()
  endif()
  set(profile_dir ${CMAKE_BINARY_DIR}/shell_profile)
  set(stamp ${profile_dir}/profile.stamp)
  file(MAKE_DIRECTORY ${profile_dir})
  set(counting_objects)
  foreach(lib ${libs})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    set(compiled)
    foreach(src ${sources})
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|c)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      get_source_file_property(header_only ${src} DIRECTORY ${dir} HEADER_FILE_ONLY)
      if(header_only)
        continue()
      endif()
      # GCC names the counts, and tells a file's functions apart in them, by the object's name:
      # both compiles give each file the same one, so the optimised compile finds its counts.
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
      string(MAKE_C_IDENTIFIER ${rel} id)
      set(naming -dumpdir ${profile_dir}/ -dumpbase ${id})
      # Functions the training never ran keep their usual optimisation. The warnings that depend
      # on how far code is inlined (what may be uninitialised, what may write out of bounds or
      # overlap) change with the counts and with how files are combined, so none is an error
      # here; the builds without a profile (the sanitized one among them) still hold every
      # warning to be an error. The shell's threads (pipeline members, background work) bump the
      # counts without locks, so a count may come out a little off: it is smoothed, not refused.
      set_property(SOURCE ${src} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS
        -fprofile-use=${profile_dir}/counts ${naming} -fprofile-partial-training -fprofile-correction -Wno-missing-profile
        -Wno-error)
      set_property(SOURCE ${src} DIRECTORY ${dir} APPEND PROPERTY OBJECT_DEPENDS ${stamp})
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${naming})
      list(APPEND compiled ${src})
    endforeach()
    # The counting build: the same files, flags and definitions, plus the counting. Its warnings
    # are those of the optimised compile, or drawn by the counting code.
    add_library(${lib}_counting OBJECT ${compiled})
    target_include_directories(${lib}_counting PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${lib}_counting PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
    target_compile_options(${lib}_counting PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS>
      -fprofile-generate=${profile_dir}/counts -w)
    # Neither compile goes through the compiler cache: a cached counting object would write its
    # counts where the build that made it put them, and a cached optimised one may come from
    # other counts.
    set_target_properties(${lib} ${lib}_counting PROPERTIES CXX_COMPILER_LAUNCHER "" C_COMPILER_LAUNCHER "")
    list(APPEND counting_objects ${lib}_counting)
  endforeach()

  # The counting runner: its own main, the counting libraries, and an _exit that writes the counts.
  get_target_property(runner_dir tolv SOURCE_DIR)
  add_executable(tolv_counting ${runner_dir}/cli/tolv.cpp ${CMAKE_SOURCE_DIR}/cmake/profile_exit.c)
  target_include_directories(tolv_counting PRIVATE $<TARGET_PROPERTY:tolv,INCLUDE_DIRECTORIES>)
  target_compile_definitions(tolv_counting PRIVATE $<TARGET_PROPERTY:tolv,COMPILE_DEFINITIONS>)
  target_link_libraries(tolv_counting PRIVATE ${counting_objects} dep::pcre2 Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(tolv_counting PRIVATE -fprofile-generate -Wl,--wrap=_exit)

  # The counts are taken again whenever the code or a training script changes.
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${profile_dir}/counts ${profile_dir}/tmp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${profile_dir}/tmp
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${profile_dir}/tmp
            sh -c "for f; do \"$0\" \"$f\" >/dev/null || exit; done" $<TARGET_FILE:tolv_counting> ${training}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS tolv_counting ${training}
    WORKING_DIRECTORY ${profile_dir}
    COMMENT "Profile of the shell's core"
    VERBATIM)
  add_custom_target(vorn_shell_profile DEPENDS ${stamp})
  foreach(lib ${libs})
    add_dependencies(${lib} vorn_shell_profile)
  endforeach()
endfunction()
