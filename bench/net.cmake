# Node-to-node transport: complete connection handshakes against the Argon2id work they contain,
# and 1 MiB binary messages over one connection against a Beast echo pair.
if(TARGET oskelnet)
  oskel_bench(net_handshake_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_handshake_bench.cc
              DEPS oskelnet)
  oskel_bench(net_message_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_message_bench.cc
              DEPS oskelnet)
endif()
