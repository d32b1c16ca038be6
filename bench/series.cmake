# The metric series beside their peers: writes against the event stream, generation 0 against
# DuckDB's read_json, generation 1 against a plain copy, pushed-down reductions against none.
oskel_bench(series_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/series_bench.cc DEPS oskel)
target_compile_definitions(series_bench PRIVATE OSKEL_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
