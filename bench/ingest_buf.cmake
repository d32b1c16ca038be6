oskel_bench(ingest_buf_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ingest_buf_bench.cc DEPS oskelbytes)
