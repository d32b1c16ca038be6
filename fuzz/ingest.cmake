# Documents on their way in: CLEF lines through the console utility's conversion to the stored
# form, and documents through the C interface's writer into a small store.
oskel_fuzz(ingest_clef_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ingest_clef_fuzz.cc
           DEPS oskeltl_lib oskelruntime_alloc)
# The C interface's exports compiled in, over the internal archive its tests link.
oskel_fuzz(ingest_write_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ingest_write_fuzz.cc
                                     ${PROJECT_SOURCE_DIR}/oskelc/src/lib.cc
           DEPS oskelc_internal oskelruntime_alloc)
