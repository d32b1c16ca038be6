# Message templates of structured events split into fragments (kiv_structuredmessage), with the
# allocations each template costs.
if(TARGET oskelvalue)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_TEMPLATE_RE2 REQUIRED IMPORTED_TARGET re2)
  oskel_bench(message_template_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/message_template_bench.cc
              DEPS oskelvalue PkgConfig::BENCH_TEMPLATE_RE2)
endif()
