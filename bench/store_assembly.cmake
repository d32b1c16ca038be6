# Opening and closing a store through its namespace.
oskel_bench(store_assembly_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_assembly_bench.cc
            DEPS oskel)
