# Expression parsing: text to normalised, numbered trees, and on to the intermediate form.
if(TARGET oskelvalue)
  oskel_bench(expr_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expr_bench.cc DEPS oskelvalue)
endif()
