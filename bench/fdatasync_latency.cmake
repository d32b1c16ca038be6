# The latency of one fdatasync on a directory's disk, the floor of a committing ingest (used by
# the ingest comparison script); it needs none of the engine's libraries.
add_executable(fdatasync_latency ${CMAKE_CURRENT_SOURCE_DIR}/fdatasync_latency.cc)
