oskel_bench(sys_metrics_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sys_metrics_bench.cc DEPS oskel)
