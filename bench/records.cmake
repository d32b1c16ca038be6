# Record producers over raw CLEF records, beside a well-known vectorised JSON library extracting
# the same members in the same run (linked into this benchmark only, never into the engine).
if(TARGET oskelqueries)
  oskel_bench(records_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/records_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc)
  find_package(simdjson CONFIG QUIET)
  if(simdjson_FOUND)
    target_link_libraries(records_bench PRIVATE simdjson::simdjson)
    target_compile_definitions(records_bench PRIVATE OSKEL_BENCH_HAVE_SIMDJSON=1)
  endif()
endif()
