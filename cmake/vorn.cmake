# vorn_add_tests(<target> <library> [LIBS extra...])
# Builds <folder>/tests/*.cpp into one GoogleTest binary registered with CTest.
function(vorn_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Sanitized code runs about three times slower, and the longest entries (the differential case
  # files, each up to two hundred scripts through the runner and bash) run fully instrumented
  # there too.
  set(timeout 300)
  if(VORN_SANITIZE)
    set(timeout 900)
  endif()
  # The folder's name labels its tests (`ctest -L tolv-core`).
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} LABELS ${folder})
  set_property(GLOBAL APPEND PROPERTY VORN_TEST_TARGETS ${name})
  set_target_properties(${name} PROPERTIES VORN_FOLDER ${folder})
endfunction()

# vorn_add_fuzz(<name> SOURCES <files...> [FLAGS <compile flags...>] [LINK <libraries...>]
#               [CORPUS <seed dir>] RUNS <n> MAX_LEN <bytes>)
# Registers a CTest entry that builds <name> with clang++ and libFuzzer and runs it through
# scripts/fuzz: from a fresh copy of the seed corpus (default: fuzz/corpus beside the
# CMakeLists.txt), seed 1, <n> runs. LINK may name targets of this build (their files are
# linked). Only plain builds fuzz: the sanitized build already instruments everything.
function(vorn_add_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS;MAX_LEN" "SOURCES;FLAGS;LINK" ${ARGN})
  if(NOT VORN_BUILD_TESTS OR VORN_SANITIZE)
    return()
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  endif()
  set(link)
  foreach(lib ${ARG_LINK})
    if(TARGET ${lib})
      list(APPEND link $<TARGET_FILE:${lib}>)
    else()
      list(APPEND link ${lib})
    endif()
  endforeach()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz ${name} ${CMAKE_BINARY_DIR} ${ARG_CORPUS} ${ARG_RUNS} ${ARG_MAX_LEN}
            --sources ${ARG_SOURCES} --flags ${ARG_FLAGS} --link ${link})
  # Building the fuzzer is part of the test; scripts/fuzz keeps build and run inside 1500 s.
  # Started first (COST), since they are the longest entries.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77 LABELS fuzz COST 1000)
endfunction()
