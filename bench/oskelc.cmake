# The C interface's exports beside the same work done inside the engine, in one program: the
# exports are reached through dlopen of liboskelc.so, exactly as a host reaches them.
if(TARGET oskelc)
  oskel_bench(oskelc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oskelc_bench.cc DEPS oskelc_internal dl)
  target_compile_definitions(oskelc_bench PRIVATE OSKELC_LIBRARY="$<TARGET_FILE:oskelc>")
  add_dependencies(oskelc_bench oskelc)
endif()
