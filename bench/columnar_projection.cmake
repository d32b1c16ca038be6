# Columnar restriction and projection over one column span: rows per second beside decoding every
# row and evaluating the condition per row, and the projection of long runs beside memcpy.
if(TARGET oskelcolumns)
  oskel_bench(columnar_projection_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/columnar_projection_bench.cc DEPS oskelcolumns)
endif()
