# Answers on encoded columns: restrictions and run-length reductions beside decoding the column
# and working per value, and bin set AND/OR beside memcpy.
if(TARGET oskelcolumns)
  oskel_bench(encoded_columns_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/encoded_columns_bench.cc
              DEPS oskelcolumns)
endif()
