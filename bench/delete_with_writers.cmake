# A delete statement while writers commit, through the exports of liboskelc.so (loaded with
# dlopen): the delete's time alone and beside the writers, and the writers' latency around it.
if(TARGET oskelc)
  oskel_bench(delete_with_writers_bench
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/delete_with_writers_bench.cc DEPS dl)
  target_include_directories(delete_with_writers_bench PRIVATE
                             ${PROJECT_SOURCE_DIR}/oskelc/include)
  target_compile_definitions(delete_with_writers_bench PRIVATE
                             OSKELC_LIBRARY="$<TARGET_FILE:oskelc>")
  add_dependencies(delete_with_writers_bench oskelc)
endif()
