# Rows between two nodes over one "edges" connection (client, readiness pacing and server into a
# port channel) against a plain loopback TCP stream of the same bytes, in the same run.
if(TARGET oskel)
  oskel_bench(edges_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/edges_bench.cc DEPS oskel)
endif()
