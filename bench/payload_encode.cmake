oskel_bench(payload_encode_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/payload_encode_bench.cc DEPS oskelbytes)
