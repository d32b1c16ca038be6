oskel_bench(tick_write_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tick_write_bench.cc DEPS oskelbytes)
