# Column chunk reading: rows per second of the chunk row projection beside memcpy bandwidth.
if(TARGET oskelcolumns)
  oskel_bench(chunk_projection_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chunk_projection_bench.cc
              DEPS oskelcolumns)
endif()
