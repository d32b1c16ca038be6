oskel_fuzz(json_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cc DEPS oskeljson oskelvalue)
