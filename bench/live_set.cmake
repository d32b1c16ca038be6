oskel_bench(live_set_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_set_bench.cc DEPS oskelbytes)
