oskel_fuzz(wire_edges_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_edges_fuzz.cc DEPS oskel)
oskel_fuzz(wire_vertexes_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_vertexes_fuzz.cc
           DEPS oskel)
oskel_fuzz(wire_snapshots_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_snapshots_fuzz.cc
           DEPS oskel)
oskel_fuzz(wire_handshake_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_handshake_fuzz.cc
           DEPS oskelnet)
