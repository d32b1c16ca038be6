# One statement over an existing store with a configured number of workers and active jobs.
oskel_bench(store_query_workers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_query_workers.cc
            DEPS oskel)
