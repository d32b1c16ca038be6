# Dictionary decoding and the member walk over generated CLEF records, apart from the store.
if(TARGET oskelvalue AND TARGET oskelbytes)
  oskel_bench(clef_record_walk_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clef_record_walk_bench.cc
              DEPS oskelbytes oskelvalue oskeljson)
endif()
