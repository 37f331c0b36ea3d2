# How the build finds its sources.
#
# A component folder holds one static library `orvim_<name>`: every .cpp below
# the folder except those under a `tests/` folder. The .cpp files directly in
# `<component>/tests/` form one GoogleTest binary `<component>_tests`.
# `fuzz/<target>.cpp` becomes the libFuzzer binary `fuzz_<target>` (seed corpus
# in `fuzz/corpus/<target>/`), `bench/<name>.cpp` the benchmark `bench_<name>`.
# `EXCLUDE <regex>` drops matching sources (a sub-folder built as its own
# component). Globs are re-checked at build time, so adding a file needs no CMake edit.

set(ORVIM_ALL_COMPONENTS "" CACHE INTERNAL "")
set(ORVIM_VECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/vectors" CACHE PATH "Public test vectors (tests/vectors/)")

# One GoogleTest binary: its tests are registered with ctest under the label
# `label`, so a run can pick a component's tests (ctest -L).
function(orvim_test_binary name label)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORVIM_VECTORS_DIR="${ORVIM_VECTORS_DIR}"
    ORVIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${label})
endfunction()


function(orvim_component name)
  cmake_parse_arguments(A "" "EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  set(target orvim_${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  # A component may hold another component's folder; EXCLUDE names it by regex.
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  set(ORVIM_ALL_COMPONENTS "${ORVIM_ALL_COMPONENTS};${target}" CACHE INTERNAL "")

  if(ORVIM_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      orvim_test_binary(${name}_tests ${name} SOURCES ${tests} LINK ${target} ${A_TEST_DEPS})
    endif()
  endif()
endfunction()

function(orvim_collect_fuzz_and_bench)
  add_library(orvim_everything INTERFACE)
  target_link_libraries(orvim_everything INTERFACE ${ORVIM_ALL_COMPONENTS})
  if(ORVIM_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/fuzz/*.cpp")
    foreach(f ${fuzzers})
      get_filename_component(n ${f} NAME_WE)
      add_executable(fuzz_${n} ${f})
      target_link_libraries(fuzz_${n} PRIVATE orvim_everything)
      target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
  if(ORVIM_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*.cpp")
    foreach(f ${benches})
      get_filename_component(n ${f} NAME_WE)
      add_executable(bench_${n} ${f})
      target_link_libraries(bench_${n} PRIVATE orvim_everything benchmark::benchmark)
    endforeach()
  endif()
endfunction()
