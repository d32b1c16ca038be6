# `oskeltl generate` beside the same documents written through the C interface writer, generation
# alone beside both, and `oskeltl bench`'s event throughput beside the C interface cursor's.
if(TARGET oskeltl AND TARGET oskelc)
  oskel_bench(generate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/generate_bench.cc
              DEPS oskeltl_lib dl)
  target_include_directories(generate_bench PRIVATE ${PROJECT_SOURCE_DIR}/oskelc/include)
  target_compile_definitions(generate_bench PRIVATE OSKELC_LIBRARY="$<TARGET_FILE:oskelc>"
                                                    OSKELTL_BINARY="$<TARGET_FILE:oskeltl>")
  add_dependencies(generate_bench oskelc oskeltl)
endif()
