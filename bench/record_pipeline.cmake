# Deletes and counts of an event stream through the query engine's record pipelines.
oskel_bench(record_pipeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_pipeline_bench.cc
            DEPS oskel)
