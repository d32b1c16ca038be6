# Store data files from disk, each read to its end through the reader of its kind.
oskel_fuzz(files_span_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_span_fuzz.cc DEPS oskelbytes)
oskel_fuzz(files_ingest_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_ingest_fuzz.cc
           DEPS oskelbytes)
oskel_fuzz(files_index_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_index_fuzz.cc
           DEPS oskelbytes)
oskel_fuzz(files_column_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_column_fuzz.cc
           DEPS oskelbytes)
oskel_fuzz(files_kv_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_kv_fuzz.cc DEPS oskelbytes)
