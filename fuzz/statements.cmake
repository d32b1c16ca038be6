# Statement texts: parsed and planned against a small store, and run through the C interface's
# cursor (its exports compiled in, over the library's internal archive).
oskel_fuzz(statements_parse_fuzz
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statements_parse_fuzz.cc
                   ${PROJECT_SOURCE_DIR}/oskelc/src/lib.cc
           DEPS oskelc_internal oskelqueries oskelruntime_alloc)
oskel_fuzz(statements_run_fuzz
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statements_run_fuzz.cc
                   ${PROJECT_SOURCE_DIR}/oskelc/src/lib.cc
           DEPS oskelc_internal oskelqueries oskelruntime_alloc)
