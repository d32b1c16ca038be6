#pragma once

// The exports of liboskelc.so that the benchmarks call, loaded with dlopen as a host loads them:
// the benchmarks measure what a host pays, through the library it would ship with. The program
// defines OSKELC_LIBRARY as the library's path. A library or export that cannot be found ends the
// program: a benchmark has nothing to measure without it.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "oskel.h"

namespace oskel::bench {

// A text's bytes as the exports take them.
inline const uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

struct OskelcExports {
  void* lib = nullptr;
  OskelResult (*store_open)(const uint8_t*, size_t, const OskelLimits*, OskelStore**);
  OskelResult (*store_close)(OskelStore*);
  OskelResult (*query_begin)(OskelStore*, const uint8_t*, size_t, OskelCancellationToken*,
                             OskelQuery**);
  OskelResult (*query_next)(OskelQuery*, const uint8_t**, size_t*);
  OskelResult (*query_end)(OskelQuery*);
  OskelResult (*write_begin)(OskelStore*, OskelWriter**);
  OskelResult (*write_put)(OskelWriter*, const uint8_t*, size_t, OskelId, const uint8_t*, size_t,
                           uint8_t*);
  OskelResult (*write_commit)(OskelWriter*);
  OskelResult (*write_end)(OskelWriter*);
  OskelResult (*predicate_create)(OskelStore*, const uint8_t*, size_t, OskelPredicate**);
  OskelResult (*predicate_test_anonymous)(OskelPredicate*, const uint8_t*, size_t, uint8_t*);
  OskelResult (*predicate_release)(OskelPredicate*);
  OskelResult (*last_result)(uint8_t*, size_t, size_t*, OskelResult*);
  OskelResult (*token_create)(OskelCancellationToken**);
  OskelResult (*token_release)(OskelCancellationToken*);

  template <class F>
  void load(F& f, const char* name) {
    void* p = dlsym(lib, name);
    if (p == nullptr) {
      std::fprintf(stderr, "missing export %s\n", name);
      std::exit(1);
    }
    std::memcpy(&f, &p, sizeof f);
  }

  OskelcExports() {
    lib = dlopen(OSKELC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      std::exit(1);
    }
    load(store_open, "oskel_store_open");
    load(store_close, "oskel_store_close");
    load(query_begin, "oskel_query_begin");
    load(query_next, "oskel_query_next");
    load(query_end, "oskel_query_end");
    load(write_begin, "oskel_write_begin");
    load(write_put, "oskel_write_put");
    load(write_commit, "oskel_write_commit");
    load(write_end, "oskel_write_end");
    load(predicate_create, "oskel_predicate_create");
    load(predicate_test_anonymous, "oskel_predicate_test_anonymous");
    load(predicate_release, "oskel_predicate_release");
    load(last_result, "oskel_last_result");
    load(token_create, "oskel_cancellationtoken_create");
    load(token_release, "oskel_cancellationtoken_release");
  }
};

}  // namespace oskel::bench
