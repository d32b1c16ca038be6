#pragma once

// Helpers shared by the index set tests: ids, terms, page sets and a seeded corruption loop.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <vector>

#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/index_set/index_set_error.h"

namespace oskel::bytes::testing {

inline IndexId make_id(std::uint8_t n) {
  IndexId id{};
  id.fill(n);
  return id;
}

inline std::vector<std::uint8_t> term(std::initializer_list<std::uint8_t> b) { return b; }
inline const std::vector<std::uint8_t> kTrue{1};

// The set pages of a selection's map, ascending.
inline std::vector<std::uint64_t> set_pages(const HitSelection& s) {
  std::vector<std::uint64_t> out;
  if (!s.is_pages()) return out;
  for (std::uint64_t i = 0; i < s.map()->len(); ++i)
    if (s.map()->get(i)) out.push_back(i);
  return out;
}

// Calls `check` with every prefix of `bytes` and with `flips` copies that have one to three
// random bytes changed (seeded, so a failure repeats).
inline void for_each_damaged(const std::vector<std::uint8_t>& bytes, int flips,
                             const std::function<void(const std::vector<std::uint8_t>&)>& check) {
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    check(
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
  if (bytes.empty()) return;
  std::mt19937_64 rng(0x1DE5E7);
  for (int i = 0; i < flips; ++i) {
    std::vector<std::uint8_t> c = bytes;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int j = 0; j < n; ++j) c[rng() % c.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    check(c);
  }
}

}  // namespace oskel::bytes::testing
