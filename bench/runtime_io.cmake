# Channel transfer and worker pool dispatch.
oskel_bench(runtime_io_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_io_bench.cc
            DEPS oskelruntime oskelruntime_alloc)
