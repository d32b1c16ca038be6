# The row operators: a scan with a Filter beside the record producer alone, Distinct beside a hash
# set over the same keys, and rows through a port channel beside a mutex-and-deque handoff.
if(TARGET oskelqueries)
  oskel_bench(row_operators_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/row_operators_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc)
endif()
