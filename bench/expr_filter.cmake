# Compiled expression filters over parsed CLEF documents.
if(TARGET oskelvalue)
  oskel_bench(expr_filter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expr_filter_bench.cc DEPS oskelvalue)
endif()
