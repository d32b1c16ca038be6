# Shared compile settings and helpers for the engine's libraries, tests and benchmarks.

# The engine's static libraries are only linked inside this build tree, so they are thin archives
# that name their objects instead of holding second copies of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_library(oskel_flags INTERFACE)
target_compile_options(oskel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic>
  -march=x86-64-v2)
if(OSKEL_SANITIZE)
  target_compile_options(oskel_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(oskel_flags INTERFACE -fsanitize=address,undefined)
endif()
# Coverage-guided fuzzing (the fuzz preset, clang): every library is instrumented for the fuzzer and
# the sanitizers; only the programs of fuzz/ link the fuzzer's driver.
if(OSKEL_FUZZ)
  target_compile_options(oskel_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -fsized-deallocation
    # clang ignores the GCC-only attributes of the allocation paths, which is what they are for.
    -Wno-unknown-attributes)
  target_link_options(oskel_flags INTERFACE -fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only to compilers that announce the whole of C++20's
  # concepts; clang before 19 does not, though it compiles what the header uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(oskel_flags INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined>)
  endif()
endif()
# Linked programs carry their debug sections compressed: the sanitized test binaries are several
# hundred megabytes each otherwise, and several build trees share one disk.
target_link_options(oskel_flags INTERFACE -Wl,--compress-debug-sections=zlib)

# oskel_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with public headers under include/ (include/oskel/<lib>/...).
function(oskel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC oskel_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE oskel_flags ${ARG_DEPS})
  endif()
endfunction()

# oskel_test(NAME SOURCES ... [DEPS ...] [PREFIX text])
# A GoogleTest program whose tests ctest runs one by one (so they run in parallel), each named
# PREFIX + Suite.Test (PREFIX defaults to "NAME/").
function(oskel_test name)
  if(NOT OSKEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT DEFINED ARG_PREFIX)
    set(ARG_PREFIX "${name}/")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE oskel_flags oskeltesting ${ARG_DEPS}
                        GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${ARG_PREFIX}"
                       PROPERTIES TIMEOUT 300)
endfunction()

# oskel_optimized_test(NAME OPTIMIZED src ... [SOURCES ...] [DEPS ...])
# A test program in which the OPTIMIZED sources (paths below the current source folder) are
# copies built as the shipped library is, -O2 without sanitizers, for what only shows in such a
# build (an allocation the optimizer drops, the stack a frame takes); the copies stand in for the
# library's objects of the same files. SOURCES are built as any test's.
function(oskel_optimized_test name)
  if(NOT OSKEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "OPTIMIZED;SOURCES;DEPS" ${ARGN})
  set(copies)
  foreach(src ${ARG_OPTIMIZED})
    get_filename_component(leaf ${src} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/optimized/${leaf})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${src} ${copy} COPYONLY)
    list(APPEND copies ${copy})
  endforeach()
  set_source_files_properties(${copies} PROPERTIES COMPILE_OPTIONS "-O2;-fno-sanitize=all")
  oskel_test(${name} SOURCES ${copies} ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# oskel_bench(NAME SOURCES ... [DEPS ...] [SIMDJSON_PEER])
# With SIMDJSON_PEER, a well-known vectorised JSON library is linked into this benchmark program
# (never into the engine) when the machine has it, and OSKEL_BENCH_HAVE_SIMDJSON says so.
function(oskel_bench name)
  cmake_parse_arguments(ARG "SIMDJSON_PEER" "PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT DEFINED ARG_PREFIX)
    set(ARG_PREFIX "${name}/")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE oskel_flags ${ARG_DEPS} benchmark::benchmark)
  if(ARG_SIMDJSON_PEER)
    find_package(simdjson CONFIG QUIET)
    if(simdjson_FOUND)
      target_link_libraries(${name} PRIVATE simdjson::simdjson)
      target_compile_definitions(${name} PRIVATE OSKEL_BENCH_HAVE_SIMDJSON=1)
    endif()
  endif()
endfunction()

# oskel_standard_library(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The usual shape of an engine library: every .cc under src/ is compiled into it, and every
# tests/*_test.cc goes into the library's one test program, NAME_tests (plus TEST_DEPS), whose
# tests ctest lists and runs one by one, in parallel.
function(oskel_standard_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  oskel_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cc)
  if(tests)
    oskel_test(${name}_tests SOURCES ${tests} ${test_support} DEPS ${name} ${ARG_TEST_DEPS}
               PREFIX "${name}/")
    if(TARGET ${name}_tests)
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
  endif()
endfunction()

# oskel_fuzz(NAME SOURCES ... [DEPS ...])
# A fuzz target: a program of the fuzzer's driver around one LLVMFuzzerTestOneInput.
function(oskel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE oskel_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
