# Worker pool dispatch of empty and of 1 µs items.
oskel_bench(runtime_pool_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_pool_bench.cc
            DEPS oskelruntime oskelruntime_alloc)
