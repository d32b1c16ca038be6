#pragma once

// Which pages of a stable span may hold an index hit. An index set's lookup answers with one and
// the span's reader scans through it: `NoHits` (no page; a reader may be opened with it but must
// not be scanned), `AllPages` (every page must be read) or `Pages` (a shared, read-only hit map,
// one bit per 4096-byte page of the span).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "oskel/bytes/persistent/hit_map.h"

namespace oskel::bytes {

class HitSelection {
 public:
  enum class Kind : std::uint8_t { NoHits, AllPages, Pages };

  static HitSelection no_hits() { return HitSelection(Kind::NoHits, nullptr); }
  static HitSelection all_pages() { return HitSelection(Kind::AllPages, nullptr); }
  static HitSelection pages(std::shared_ptr<const BitVector> map) {
    return HitSelection(Kind::Pages, std::move(map));
  }
  static HitSelection pages(BitVector map) {
    return pages(std::make_shared<const BitVector>(std::move(map)));
  }

  Kind kind() const { return kind_; }
  bool is_no_hits() const { return kind_ == Kind::NoHits; }
  bool is_all_pages() const { return kind_ == Kind::AllPages; }
  bool is_pages() const { return kind_ == Kind::Pages; }
  // The page map of a `Pages` selection; null for the other kinds.
  const std::shared_ptr<const BitVector>& map() const { return map_; }

  // True for `AllPages`, and for `Pages` whose every word is all ones but the last, whose set bits
  // are exactly the low (bit count mod 32) bits (all 32 when the count is a multiple of 32).
  bool covers_all_pages() const {
    if (kind_ == Kind::AllPages) return true;
    if (kind_ == Kind::NoHits) return false;
    const auto& words = map_->storage();
    const std::uint64_t n = map_->len();
    if (words.size() != (n + 31) / 32) return false;
    for (std::size_t w = 0; w + 1 < words.size(); ++w)
      if (words[w] != 0xFFFFFFFFu) return false;
    if (words.empty()) return true;
    const std::uint32_t tail = n % 32 == 0 ? 0xFFFFFFFFu : (1u << (n % 32)) - 1;
    return words.back() == tail;
  }

 private:
  HitSelection(Kind k, std::shared_ptr<const BitVector> m) : kind_(k), map_(std::move(m)) {}
  Kind kind_;
  std::shared_ptr<const BitVector> map_;
};

}  // namespace oskel::bytes
