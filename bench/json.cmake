# JSON reading: ingest validation, trusting reads into values, raw-JSON accessors.
# A well-known vectorised JSON library is measured beside ours when the machine has it; it is
# linked into this benchmark program only, never into the engine.
if(TARGET oskelvalue AND TARGET oskeljson)
  oskel_bench(json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cc DEPS oskelvalue oskeljson)
  find_package(simdjson CONFIG QUIET)
  if(simdjson_FOUND)
    target_link_libraries(json_bench PRIVATE simdjson::simdjson)
    target_compile_definitions(json_bench PRIVATE OSKEL_BENCH_HAVE_SIMDJSON=1)
  endif()
endif()
