# Helpers that keep every directory's CMakeLists.txt to one or two lines.

# cg_module(NAME [PROTO] DEPS dep...): a static library cg_NAME from the *.cpp
# files of the current directory (an interface library when there are none).
# PROTO marks a part of the game-protocol library craftgram_proto, SERVICE a
# part of craftgram_service.
function(cg_module name)
  cmake_parse_arguments(ARG "PROTO;SERVICE" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(cg_${name} STATIC ${srcs})
    # Coverage hooks for the fuzz targets that link it; the tests' own code
    # goes without.
    if(CG_FUZZ)
      target_compile_options(cg_${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    target_include_directories(cg_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(cg_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(cg_${name} INTERFACE)
    target_include_directories(cg_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(cg_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(ARG_PROTO)
    set_property(GLOBAL APPEND PROPERTY CG_PROTO_MODULES cg_${name})
  endif()
  if(ARG_SERVICE)
    set_property(GLOBAL APPEND PROPERTY CG_SERVICE_MODULES cg_${name})
  endif()
endfunction()

# cg_test(NAME [COST n] [LONG filter] DEPS dep...): one GoogleTest executable
# test_NAME from the *_test.cpp files of the current directory; each test case
# is a CTest test. COST (default 0) ranks its cases for a parallel CTest run,
# highest first, before the run has timed any: long suites then start at once
# instead of last. LONG is a GoogleTest filter of the cases that take minutes:
# they rank above every other test and may take up to 10 minutes.
set(CG_TEST_PATHS_HEADER ${PROJECT_BINARY_DIR}/cg_test_paths.h)
file(CONFIGURE OUTPUT ${CG_TEST_PATHS_HEADER} CONTENT
  "#pragma once\n#define CG_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\"\n#define CG_BINARY_DIR \"${PROJECT_BINARY_DIR}\"\n")

function(cg_test name)
  cmake_parse_arguments(ARG "" "COST;LONG" "DEPS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    message(STATUS "tests/${name}: no *_test.cpp yet")
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json)
  # Shared test helpers live in tests/support.
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The checkout's paths come from a generated header rather than -D flags,
  # so that only the files that use them differ between checkouts and ccache
  # serves the rest to every other checkout of the project.
  target_compile_options(test_${name} PRIVATE -include ${CG_TEST_PATHS_HEADER})
  separate_arguments(extra UNIX_COMMAND "${CG_TEST_CXX_FLAGS}")
  target_compile_options(test_${name} PRIVATE ${extra})
  if(ARG_LONG)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${ARG_LONG}"
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES LABELS unit TIMEOUT 300 COST ${ARG_COST})
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${ARG_LONG}"
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES LABELS unit TIMEOUT 600 COST 1000)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES LABELS unit TIMEOUT 300 COST ${ARG_COST})
  endif()
endfunction()
