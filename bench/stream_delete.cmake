# Deleting 1% of a stream of 1M CLEF events: bytes written against bytes of the survivors kept.
oskel_bench(stream_delete_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_delete_bench.cc
            DEPS oskelbytes)
