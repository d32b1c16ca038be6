# A deterministic generator of compact CLEF event lines (used by the filter benchmark and the
# try script); it needs none of the engine's libraries.
add_executable(clef_generate ${CMAKE_CURRENT_SOURCE_DIR}/clef_generate.cc)
