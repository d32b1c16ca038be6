# Column chunk reading: rows per second of the chunk row projection beside memcpy bandwidth.
if(TARGET oskelcolumns)
  oskel_bench(chunk_projection_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chunk_projection_bench.cc
              DEPS oskelcolumns)
endif()
# Column chunk decoding: values per second of the column sources beside hand-written loops.
if(TARGET oskelcolumns)
  oskel_bench(chunk_decoding_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chunk_decoding_bench.cc
              DEPS oskelcolumns)
endif()
