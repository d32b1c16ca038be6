# Store replication in one process: a follower's full sync through the test pump against
# copy_file_range of the same files with a final sync.
if(TARGET oskelbytes)
  oskel_bench(replication_sync_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/replication_sync_bench.cc DEPS oskelbytes)
  target_include_directories(replication_sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/oskelbytes/tests)
endif()
