oskel_bench(store_open_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_open_bench.cc DEPS oskelbytes)
