# Text order, case-insensitive search and regular-expression intrinsics, each beside the library
# or libc routine that does the same job, in the same run on the same data.
if(TARGET oskelvalue)
  find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_RE2 REQUIRED IMPORTED_TARGET re2)
  oskel_bench(collation_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collation_bench.cc
              DEPS oskelvalue oskelicu ICU::uc ICU::i18n)
  target_include_directories(collation_bench PRIVATE ${CMAKE_SOURCE_DIR}/oskelicu/tests)
  oskel_bench(text_search_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_search_bench.cc
              DEPS oskelvalue oskelicu)
  oskel_bench(regex_intrinsics_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regex_intrinsics_bench.cc
              DEPS oskelvalue PkgConfig::BENCH_RE2)
endif()
