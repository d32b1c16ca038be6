/*
 * These helpers let a test check a real store against an in-memory model. The same list of
 * operations goes through commit into a store transaction and through apply into a plain map, and
 * contents reads the store back into that map type, so the two compare with ==. Files live under a
 * directory that is removed when its TempDir goes out of scope.
 */
#pragma once

// Shared fixtures of the key-value store tests: a scratch directory, whole-file byte access, the
// visible contents of a store, and committing a list of puts and deletes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"

namespace oskel::bytes::kvtest {

namespace fs = std::filesystem;
using B = std::vector<std::uint8_t>;
using State = std::map<std::string, std::string>;
// A put (key, value) or, without a value, a delete.
using Op = std::pair<std::string, std::optional<std::string>>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-kv-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(std::string_view name) const { return path / name; }
};

inline B read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return B(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const B& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline State contents(const KeyValueStore& store) {
  auto reader = store.read();
  EXPECT_TRUE(reader) << reader.error().full_message();
  State out;
  // EXPECT_TRUE records a failure but carries on, so this return is what prevents use of a missing
  // reader.
  if (!reader) return out;
  for (const auto& [k, loc] : reader->snapshot().entries) {
    auto v = reader->value_at(loc);
    out[std::string(k.as_view())] = std::string(v.begin(), v.end());
  }
  return out;
}

// A failed ASSERT returns from this function only; the calling test is marked failed but continues
// with its next statement.
inline void commit(KeyValueStore& store, const std::vector<Op>& ops) {
  auto txn = store.begin();
  ASSERT_TRUE(txn) << txn.error().full_message();
  for (const auto& [k, v] : ops) {
    if (v) {
      ASSERT_TRUE(txn->put(k, *v));
    } else {
      ASSERT_TRUE(txn->delete_key(k));
    }
  }
  auto r = txn->partial_complete();
  ASSERT_TRUE(r) << r.error().full_message();
  txn->full_complete();
}

// Operations take effect in list order, so putting "a" and then deleting "a" leaves it absent.
// Deleting an absent key changes nothing.
inline void apply(State& s, const std::vector<Op>& ops) {
  for (const auto& [k, v] : ops) {
    if (v) {
      s[k] = *v;
    } else {
      s.erase(k);
    }
  }
}

}  // namespace oskel::bytes::kvtest
