# Record codecs: CRC-32C (hardware and table paths), Snappy framing beside raw libsnappy, jz1.
if(NOT TARGET Snappy::snappy)
  find_package(Snappy CONFIG REQUIRED)
endif()
oskel_bench(bytes_codecs_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bytes_codecs_bench.cc
            DEPS oskelbytes Snappy::snappy)
