# Columnar aggregation over one column span: rows per second of keyless and grouped reductions,
# beside DuckDB's columnar table holding the same data (bench/columnar_aggregation_duckdb.mjs).
if(TARGET oskelcolumns)
  oskel_bench(columnar_aggregation_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/columnar_aggregation_bench.cc DEPS oskelcolumns)
endif()
