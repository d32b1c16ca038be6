# Queries over the event stream of an assembled store.
oskel_bench(stream_query_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_query_bench.cc
            DEPS oskel)
