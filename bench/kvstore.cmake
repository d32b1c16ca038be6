oskel_bench(kvstore_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kvstore_bench.cc DEPS oskelbytes)
