# The C interface's exports are compiled in (not loaded from the shared library), so the
# sanitizers and the fuzzer's coverage see the whole open.
oskel_fuzz(stores_open_fuzz
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stores_open_fuzz.cc
                   ${PROJECT_SOURCE_DIR}/oskelc/src/lib.cc
           DEPS oskelc_internal oskelbytes)
