#pragma once

// What the fuzz targets that work through the C interface share: its byte views, the message of
// its last result, and a statement run to its end while the target sets its store up.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oskel.h"

namespace oskel::fuzz {

inline const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

inline std::string last_message() {
  std::uint8_t buf[4096];
  std::size_t len = 0;
  OskelResult r = 0;
  oskel_last_result(buf, sizeof buf, &len, &r);
  return std::string(reinterpret_cast<const char*>(buf), len < sizeof buf ? len : 0);
}

[[noreturn]] inline void setup_failed(const char* what) {
  std::fprintf(stderr, "store setup failed at %s: %s\n", what, last_message().c_str());
  std::abort();
}

// Runs `text` to its end, its rows dropped; any failure is the set-up's.
inline void exec(OskelStore* store, std::string_view text) {
  OskelCancellationToken* token = nullptr;
  if (oskel_cancellationtoken_create(&token) != 0) setup_failed("token");
  OskelQuery* q = nullptr;
  if (oskel_query_begin(store, bytes(text), text.size(), token, &q) != 0) setup_failed("begin");
  for (;;) {
    const std::uint8_t* row = nullptr;
    std::size_t len = 0;
    const OskelResult r = oskel_query_next(q, &row, &len);
    if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
    if (r != 0) setup_failed("next");
  }
  oskel_query_end(q);
  oskel_cancellationtoken_release(token);
}

}  // namespace oskel::fuzz
