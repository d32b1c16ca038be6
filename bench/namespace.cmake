# Capability lookups over the object namespace.
oskel_bench(namespace_lookup_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/namespace_lookup_bench.cc
            DEPS oskelruntime oskelruntime_alloc)
