# The per-consumer read step decoding Snappy-framed documents beside raw libsnappy decoding the
# same payloads' blocks.
if(NOT TARGET Snappy::snappy)
  find_package(Snappy CONFIG REQUIRED)
endif()
oskel_bench(store_read_step_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_read_step_bench.cc
            DEPS oskelbytes Snappy::snappy)
