# Shared build settings and helpers for every rix target.

add_library(rix_warnings INTERFACE)
target_compile_options(rix_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(RIX_WERROR)
  target_compile_options(rix_warnings INTERFACE -Werror)
endif()

# Source and build paths written into objects (__FILE__, debug information)
# relative to the tree, so that nothing installed names the folder it was
# built in, with or without a compiler cache.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

if(RIX_FUZZ)
  # Every library is instrumented for coverage; only the harnesses link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# rix_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e|browser [TIMEOUT s])
# One GoogleTest program registered as one CTest test carrying its labels.
function(rix_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} rix_test_paths GTest::gtest GTest::gmock Threads::Threads
                                          rix_warnings)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  # The trees reach the test as compiled-in paths (rix_test_paths.h), not as
  # variables: the binary runs by hand as under ctest.
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# rix_bench(NAME name SOURCES ... LIBS ...)
function(rix_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} rix_bench_support benchmark::benchmark
                                          Threads::Threads rix_warnings)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
