oskel_fuzz(codecs_jz_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codecs_jz_fuzz.cc DEPS oskelbytes)
oskel_fuzz(codecs_payload_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codecs_payload_fuzz.cc
           DEPS oskelbytes)
