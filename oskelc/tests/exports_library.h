#pragma once

// The library as a host sees it: liboskelc.so loaded with dlopen and the exports these tests call
// looked up by name (a missing one is null). OSKELC_LIBRARY names the built library.

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oskel.h"

namespace oskel::c {

struct ExportsLibrary {
  void* handle = dlopen(OSKELC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#define OSKEL_EXPORT(name) \
  decltype(&oskel_##name) name = load<decltype(&oskel_##name)>("oskel_" #name)
  OSKEL_EXPORT(last_result);
  OSKEL_EXPORT(store_open);
  OSKEL_EXPORT(store_close);
  OSKEL_EXPORT(query_begin);
  OSKEL_EXPORT(query_next);
  OSKEL_EXPORT(query_end);
  OSKEL_EXPORT(write_begin);
  OSKEL_EXPORT(write_put);
  OSKEL_EXPORT(write_commit);
  OSKEL_EXPORT(write_end);
  OSKEL_EXPORT(predicate_create);
  OSKEL_EXPORT(predicate_test_anonymous);
  OSKEL_EXPORT(predicate_release);
  OSKEL_EXPORT(cancellationtoken_create);
  OSKEL_EXPORT(cancellationtoken_release);
#undef OSKEL_EXPORT

  template <class F>
  F load(const char* name) {
    return handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
  }
  static const uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  }
  // The message of the last failure on this thread.
  std::string last_message() {
    std::vector<uint8_t> buf(4096);
    size_t len = 0;
    OskelResult r = 0;
    if (OSKEL_RESULT_KIND(last_result(buf.data(), buf.size(), &len, &r)) != OSKEL_OK)
      return "<no message>";
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
  }
};

}  // namespace oskel::c
