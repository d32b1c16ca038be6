# Reading and writing the "vertexes" channel's answer to a follower, as the remote count sends it.
if(TARGET oskel)
  oskel_bench(vertexes_messages_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vertexes_messages_bench.cc DEPS oskel)
endif()
