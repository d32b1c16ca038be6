# Rowset cache lookups that hit, from 1 and several threads, beside a mutex-guarded std map.
oskel_bench(rowset_cache_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rowset_cache_bench.cc
            DEPS oskelqueries oskelruntime_alloc)
