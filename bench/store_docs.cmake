oskel_bench(store_docs_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_docs_bench.cc DEPS oskelbytes)
