# Date-time text parsing beside howardhinnant-date's parse of the same texts.
if(TARGET oskelvalue)
  find_package(date REQUIRED)
  oskel_bench(datetime_parse_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/datetime_parse_bench.cc
              DEPS oskelvalue date::date)
endif()
if(TARGET datetime_parse_bench)
  # GCC 12 flags a variable inside the library's own parse routine (date.h) once inlined at -O2;
  # it is written before use on every path that reads it.
  target_compile_options(datetime_parse_bench PRIVATE -Wno-maybe-uninitialized)
endif()
