# Stable span scans: the frame scan beside memcpy of the same file bytes, and a scan of Snappy
# payloads beside raw libsnappy decompression of the same payloads.
if(NOT TARGET Snappy::snappy)
  find_package(Snappy CONFIG REQUIRED)
endif()
oskel_bench(stable_span_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stable_span_bench.cc
            DEPS oskelbytes Snappy::snappy)
