# Linked operator chains over an in-memory source beside a hand-written loop over the same
# compiled expressions, and Limit over encoded rows beside memcpy of the same bytes.
if(TARGET oskelqueries)
  oskel_bench(linker_chain_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linker_chain_bench.cc
              DEPS oskelqueries oskelvalue oskelruntime oskelruntime_alloc)
  oskel_bench(linker_encoded_limit_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linker_encoded_limit_bench.cc
              DEPS oskelqueries oskelvalue oskelruntime oskelruntime_alloc)
endif()
