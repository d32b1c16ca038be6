# Column formats: run-length stream decoding beside memcpy and byte assembly, repeats per run,
# and the record column builder beside the column span builder writing encoded streams.
if(TARGET oskelcolumns)
  oskel_bench(column_formats_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/column_formats_bench.cc
              DEPS oskelcolumns)
endif()
