# Index sets: page-set AND/OR beside memcpy of the same bytes; btree4 point lookup and bulk load.
oskel_bench(index_set_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/index_set_bench.cc DEPS oskelbytes)
