# Counted allocation and the per-row budget check.
oskel_bench(runtime_core_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_core_bench.cc
            DEPS oskelruntime oskelruntime_alloc)
