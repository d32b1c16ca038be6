# The dimension search's record scan (with the "@d" definitions collected on the way) over
# metric series records, beside a well-known vectorised JSON library's on-demand reader visiting
# every member name of the same records in the same run (linked into this benchmark only); the
# search procedure over 64 partitions with worker threads against the local path, and over column
# spans against the same records in ingest buffers.
if(TARGET oskel)
  oskel_bench(series_search_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/series_search_bench.cc
              DEPS oskel oskelcolumns oskelvalue oskeljson oskelruntime oskelruntime_alloc
              SIMDJSON_PEER)
endif()
# The record scan alone in short passes timed on the thread's CPU clock, for comparing two builds.
if(TARGET oskel)
  oskel_bench(series_search_bench_passes
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/series_search_bench_passes.cc
              DEPS oskelcolumns oskelvalue oskeljson oskelruntime oskelruntime_alloc
              SIMDJSON_PEER)
endif()
