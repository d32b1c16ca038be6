oskel_bench(kernel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bench.cc DEPS oskelbytes)
oskel_bench(kernel_model_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kernel_model_bench.cc DEPS oskelbytes)
