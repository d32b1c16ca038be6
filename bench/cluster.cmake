# The cluster node: a follower brought up to date over loopback against a plain copy of the same
# files over a loopback socket and raw deflate of the same bytes on one core.
if(TARGET oskel)
  oskel_bench(cluster_replication_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cluster_replication_bench.cc DEPS oskel)
endif()
