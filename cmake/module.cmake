# kiv_module(NAME DEPS ...): a static library kiv_NAME from every .cpp in its folder.
# kiv_tests(NAME DEPS ...): one GoogleTest executable tests_NAME from every .cpp in tests/NAME.
# maybe-uninitialized: GCC 12 reports false positives inside nlohmann-json and std::optional at -O2.
set(KIV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# In a batch every source but the batch file counts as a header to GCC, so a coroutine frame holding a type of a
# source's unnamed namespace trips -Wsubobject-linkage, which means nothing here.
if(KIV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KIV_WARNINGS -Wno-subobject-linkage)
endif()
# GCC 12 is the warning gate; the clang builds (fuzzing) keep the warnings but do not fail on them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KIV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-unknown-warning-option)
endif()

function(kiv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kiv_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(kiv_${name} STATIC ${srcs})
  target_include_directories(kiv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(kiv_${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(kiv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tests_${name} ${srcs})
  target_compile_options(tests_${name} PRIVATE ${KIV_WARNINGS})
  target_include_directories(tests_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tests_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The label is the suite, so a run can pick suites (make test-tsan). NO_PRETTY_VALUES: CMake 3.25 keeps the
  # whole "# GetParam() = ..." comment in the name of a case named by its suite's name generator.
  # The instrumented trees run several times slower: their 16 MiB cases took over four minutes on a loaded machine.
  if(KIV_SANITIZE OR KIV_TSAN)
    set(timeout 900)
  else()
    set(timeout 300)
  endif()
  gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${timeout} LABELS ${name})
endfunction()

# kiv_bench(NAME DEPS ...): the benchmark program kiv-bench-NAME from every .cpp in bench/NAME, built into
# build/bench so `make bench` finds it.
function(kiv_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(kiv-bench-${name} ${srcs})
  target_compile_options(kiv-bench-${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(kiv-bench-${name} PRIVATE ${ARG_DEPS})
  # bench/ itself: what the benchmark programs share.
  target_include_directories(kiv-bench-${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(kiv-bench-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
