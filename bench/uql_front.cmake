# The query front end: parse, conversion and validation, and planning of typical queries.
if(TARGET oskelqueries)
  oskel_bench(uql_front_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uql_front_bench.cc DEPS oskelqueries)
endif()
