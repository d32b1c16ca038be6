# Document values: compact JSON writing.
if(TARGET oskelvalue)
  oskel_bench(value_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/value_bench.cc DEPS oskelvalue)
endif()
