# Record producers over raw CLEF records, beside a well-known vectorised JSON library extracting
# the same members in the same run (linked into this benchmark only, never into the engine).
if(TARGET oskelqueries)
  oskel_bench(records_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/records_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc
              SIMDJSON_PEER)
endif()
