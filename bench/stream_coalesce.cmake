# Coalescing an ingest buffer of CLEF events into a stable span beside ingesting the same events.
oskel_bench(stream_coalesce_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_coalesce_bench.cc
            DEPS oskelbytes)
