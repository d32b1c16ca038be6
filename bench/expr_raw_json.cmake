# A compiled filter answered over raw CLEF lines, beside a well-known vectorised JSON library's
# on-demand reader doing the same test when the machine has it (linked into this benchmark only).
if(TARGET oskelvalue AND TARGET oskeljson)
  oskel_bench(expr_raw_json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expr_raw_json_bench.cc DEPS oskelvalue oskeljson)
  find_package(simdjson CONFIG QUIET)
  if(simdjson_FOUND)
    target_link_libraries(expr_raw_json_bench PRIVATE simdjson::simdjson)
    target_compile_definitions(expr_raw_json_bench PRIVATE OSKEL_BENCH_HAVE_SIMDJSON=1)
  endif()
endif()
