# The windower: grouping beside a flat hash map over the same keys, a limited sort beside
# std::partial_sort and a full sort beside std::sort of the same rows, and both over the scan.
if(TARGET oskelqueries)
  oskel_bench(windower_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windower_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc)
endif()
