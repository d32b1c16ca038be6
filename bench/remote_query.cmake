# A remote count(*) over many partitions on a leader with two followers in one process, against
# the same query run locally on the leader, in the same run.
if(TARGET oskel)
  oskel_bench(remote_query_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_query_bench.cc DEPS oskel)
endif()
