# JSON reading: ingest validation, trusting reads into values, raw-JSON accessors.
# A well-known vectorised JSON library is measured beside ours when the machine has it; it is
# linked into this benchmark program only, never into the engine.
if(TARGET oskelvalue AND TARGET oskeljson)
  oskel_bench(json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cc DEPS oskelvalue oskeljson
              SIMDJSON_PEER)
endif()
