# A compiled filter answered over raw CLEF lines, beside a well-known vectorised JSON library's
# on-demand reader doing the same test when the machine has it (linked into this benchmark only).
if(TARGET oskelvalue AND TARGET oskeljson)
  oskel_bench(expr_raw_json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expr_raw_json_bench.cc DEPS oskelvalue oskeljson
              SIMDJSON_PEER)
endif()
