#pragma once

// Helpers of the live set tests: a scratch directory, model records of a few files and the check
// that a call stops the program with a given message.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/std/panic.h"

namespace oskel::bytes::testing {

struct LiveDir {
  std::filesystem::path path;
  LiveDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-live-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~LiveDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

inline void touch(const std::filesystem::path& p, std::string_view content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

// An index set file holding no index: its 8-byte identifier only.
inline void touch_empty_index_set(const std::filesystem::path& p) {
  const unsigned char ident[8] = {0x41, 0xDE, 0x29, 0xE4, 0x9D, 0x42, 0xDE, 0x29};
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(ident), 8);
}

inline FileId fid(unsigned n) { return FileId::from_u128(n); }

inline StableSpanModel stable_entry(unsigned n, const std::filesystem::path& path) {
  StableSpanModel e;
  e.file_id = fid(n);
  e.path = path;
  e.physical_range = {n, n + 10};
  e.physical_count = 77;
  return e;
}
inline ColumnSpanModel column_entry(unsigned n, const std::filesystem::path& path) {
  ColumnSpanModel e;
  e.file_id = fid(n);
  e.path = path;
  return e;
}
inline IngestBufModel ingest_entry(unsigned n, const std::filesystem::path& path,
                                   TickRange ticks = {0, 100}, std::uint64_t order = 0) {
  IngestBufModel e;
  e.file_id = fid(n);
  e.path = path;
  e.tick_range = ticks;
  e.order_within_tick = order;
  return e;
}

template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no stop>";
}

}  // namespace oskel::bytes::testing
