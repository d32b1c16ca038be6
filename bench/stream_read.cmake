# Reading the event stream from stable spans of Snappy payloads beside raw libsnappy decompression
# of the same texts.
if(NOT TARGET Snappy::snappy)
  find_package(Snappy CONFIG REQUIRED)
endif()
oskel_bench(stream_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_read_bench.cc
            DEPS oskelbytes Snappy::snappy)
