# Job pile dispatch with 1 and several schedulers, beside an uncontended lock.
oskel_bench(job_pile_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/job_pile_bench.cc
            DEPS oskelqueries oskelruntime_alloc)
