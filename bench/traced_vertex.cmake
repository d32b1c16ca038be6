# A small query's vertex run as a job without tracing, unsampled and sampled.
if(TARGET oskelqueries)
  oskel_bench(traced_vertex_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/traced_vertex_bench.cc
              DEPS oskelqueries oskelvalue oskelruntime oskelruntime_alloc)
endif()
