# The reductions: reducers over a record scan beside the scan alone, the distinct count beside a
# flat hash set of the same keys, and the percentile beside a std::map insert loop.
if(TARGET oskelqueries)
  oskel_bench(reductions_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reductions_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc)
endif()
