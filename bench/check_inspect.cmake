# The utility's check walk and buffer scan beside reading the same files, and its inspect of a
# Snappy span beside raw libsnappy decompression of the same payloads.
if(NOT TARGET Snappy::snappy)
  find_package(Snappy CONFIG REQUIRED)
endif()
oskel_bench(check_inspect_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/check_inspect_bench.cc
            DEPS oskeltl_lib oskelbytes Snappy::snappy)
