oskel_bench(kernel_execute_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kernel_execute_bench.cc DEPS oskelbytes)
