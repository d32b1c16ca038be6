# A record read's first transform, distinct and reverse blocks composed into the record producer
# beside the same blocks boxed over it, over the same scan.
if(TARGET oskelqueries)
  oskel_bench(record_row_stages_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_row_stages_bench.cc
              DEPS oskelqueries oskelvalue oskeljson oskelruntime oskelruntime_alloc)
endif()
