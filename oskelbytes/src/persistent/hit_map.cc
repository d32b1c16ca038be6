/*
 * Keeps page hits as bits in 32-bit words, moves them to and from a serial form, and turns them
 * into page ranges to fetch ahead of a cursor. Page i is bit i % 32 of word i / 32, and the count
 * and the two scans ignore bits at or past nbits_. The planner starts at the current page, walks
 * the hits up or down by direction, and collects ranges in a reused vector. It reads the stored
 * frontier but does not update it: the new one is the return value, for the caller to keep.
 */
#include "oskel/bytes/persistent/hit_map.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

void bounds(std::uint64_t i, std::uint64_t n) {
  if (i >= n)
    panic("index out of bounds: the len is " + std::to_string(n) + " but the index is " +
          std::to_string(i));
}

}  // namespace

bool BitVector::get(std::uint64_t i) const {
  bounds(i, nbits_);
  return (storage_[i / 32] >> (i % 32)) & 1u;
}

void BitVector::set(std::uint64_t i, bool value) {
  bounds(i, nbits_);
  if (value) {
    storage_[i / 32] |= 1u << (i % 32);
  } else {
    storage_[i / 32] &= ~(1u << (i % 32));
  }
}

std::uint64_t BitVector::count_ones() const {
  std::uint64_t n = 0;
  const std::uint64_t full = nbits_ / 32;
  for (std::uint64_t w = 0; w < full; ++w) n += __builtin_popcount(storage_[w]);
  // The last partial word is masked, since storage may hold set bits past nbits_. With nbits_ = 35
  // the mask is 7, keeping bits 32 to 34.
  if (nbits_ % 32) n += __builtin_popcount(storage_[full] & ((1u << (nbits_ % 32)) - 1));
  return n;
}

// Finds the lowest set bit strictly above i, a word at a time. With bits 5 and 40 set and i = 5,
// nothing is left in word 0 from bit 6 on, j jumps to 32, and ctz 8 gives 40.
std::optional<std::uint64_t> BitVector::next_set_after(std::uint64_t i) const {
  std::uint64_t j = i + 1;
  while (j < nbits_) {
    std::uint32_t w = storage_[j / 32] >> (j % 32);
    if (w != 0) {
      const std::uint64_t k = j + __builtin_ctz(w);
      // A stray bit past nbits_ may be the first one found; nothing valid can follow it, so the
      // search ends.
      return k < nbits_ ? std::optional(k) : std::nullopt;
    }
    j = (j / 32 + 1) * 32;
  }
  return std::nullopt;
}

// Finds the highest set bit strictly below i, which may exceed the length. For i = 40 with bits 3
// and 40 set, top = 39 shifts bit 40 out, the search drops to top = 31, and 31 - clz 28 gives 3.
std::optional<std::uint64_t> BitVector::prev_set_before(std::uint64_t i) const {
  std::uint64_t j = std::min(i, nbits_);  // candidates are below j
  while (j > 0) {
    const std::uint64_t top = j - 1;
    const std::uint32_t shift = 31 - (top % 32);
    const std::uint32_t w = storage_[top / 32] << shift;  // bits above `top` dropped
    if (w != 0) return top - __builtin_clz(w);
    j = top / 32 * 32;
  }
  return std::nullopt;
}

SerialValue BitVector::serialize() const {
  SerialSeq words;
  words.reserve(storage_.size());
  for (std::uint32_t w : storage_) words.emplace_back(std::uint64_t{w});
  return SerialRecord{
      "BitVec",
      {{"storage", SerialValue(std::move(words))}, {"nbits", SerialValue(std::uint64_t{nbits_})}}};
}

Result<BitVector> BitVector::deserialize(const SerialValue& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"storage", "nbits"};
  auto f = read_record(v, "struct BitVec", kFields);
  if (!f) return fail(std::move(f).error());
  const auto* seq = std::get_if<SerialSeq>(&(*f)[0].v);
  if (!seq) return fail(SerialError::invalid_type((*f)[0], "a sequence"));
  std::vector<std::uint32_t> words;
  words.reserve(seq->size());
  for (const SerialValue& w : *seq) words.push_back(OSKEL_TRY(read_u32(w)));
  const std::uint64_t nbits = OSKEL_TRY(read_u64((*f)[1]));
  // Compared without rounding nbits up: a count near 2^64 must not wrap into a small one.
  if (nbits > std::uint64_t{words.size()} * 32)
    return fail(SerialError::invalid_bit_vector(nbits, words.size()));
  return BitVector(std::move(words), nbits);
}

Result<SerialValue> HitMapBuilder::serialize() const {
  auto cell = hits_.serialize();
  if (!cell) return fail(std::move(cell).error());
  return SerialValue(SerialRecord{"HitMapBuilder", {{"hits", cell->get().serialize()}}});
}

Result<HitMapBuilder> HitMapBuilder::deserialize(const SerialValue& v) {
  static constexpr std::array<std::string_view, 1> kFields = {"hits"};
  auto f = read_record(v, "struct HitMapBuilder", kFields);
  if (!f) return fail(std::move(f).error());
  return HitMapBuilder(OSKEL_TRY(BitVector::deserialize((*f)[0])));
}

// ---- prefetch planning ----

std::pair<bool, std::uint64_t> HitMapPrefetch::plan_ranges(bool backward, std::uint64_t view_len,
                                                           const BitVector& hits,
                                                           std::uint64_t page) {
  std::uint64_t d = 1;
  if (records_seen != 0) {
    // The reach past a hit grows with the average record size: one page, plus one for each whole
    // page in the average, and a flat 8 from 0x8000 bytes up.
    const std::uint64_t a = bytes_seen / records_seen;
    d = a < 0x8000 ? a / kHitMapPageSize + 1 : 8;
  }
  ranges.clear();
  // An empty view has no last page, and view_len - 1 would wrap.
  if (view_len == 0) return {has_frontier, frontier};
  const std::uint64_t last = (view_len - 1) / kHitMapPageSize;
  const std::uint64_t bound = has_frontier ? frontier : page;

  if (!backward) {
    if (page >= last) return {has_frontier, frontier};
    std::uint64_t hi = std::min(page + d, last);
    std::uint64_t lo = std::max(page, bound);
    // Both ends are inclusive page numbers. Page 2 with d = 2, last = 20 and no frontier gives (2,
    // 4), three pages.
    if (hi > lo) ranges.emplace_back(lo, std::max(hi, bound));
    std::uint64_t cur = page;
    // The cap on further hits bounds the work of one plan when the map is dense.
    for (int i = 0; i < 31; ++i) {
      auto h = hits.next_set_after(cur);
      if (!h || *h == last) break;
      cur = *h;
      hi = std::min(*h + d, last);
      lo = std::max(*h, bound);
      if (hi > lo) {
        if (!ranges.empty() && lo <= ranges.back().second + kHitMapPageSize) {
          ranges.back().second = std::max(hi, bound);
        } else {
          ranges.emplace_back(lo, std::max(hi, bound));
        }
      }
    }
    return {true, hi};
  }

  std::uint64_t h = page;
  for (int i = 0;; ++i) {
    // Going backward, the frontier is a ceiling instead of a floor. Without one, bound is page
    // itself and the first pass adds no range: from page 10 with d = 2, last = 20 and the previous
    // hit at 6, the first range is (6, 8).
    const std::uint64_t hi = std::min({h + d, last, bound});
    const std::uint64_t lo = std::min(h, bound);
    if (h < hi) {
      if (!ranges.empty()) {
        const std::uint64_t first = ranges.back().first;
        const std::uint64_t reach = first > kHitMapPageSize ? first - kHitMapPageSize : 0;
        if (reach <= hi) {
          ranges.back().first = lo;
        } else {
          ranges.emplace_back(lo, hi);
        }
      } else {
        ranges.emplace_back(lo, hi);
      }
    }
    if (h == 0) return {true, 0};
    if (i == 31) return {true, h};
    auto prev = hits.prev_set_before(h);
    if (!prev) return {true, h};
    h = *prev;
  }
}

std::pair<bool, std::uint64_t> HitMapPrefetch::plan(bool backward,
                                                    const platform::MappedRegion& view,
                                                    const BitVector& hits, std::uint64_t page) {
  auto result = plan_ranges(backward, view.size(), hits, page);
  prefetch_page_ranges(view, ranges);
  return result;
}

void prefetch_page_ranges(const platform::MappedRegion& view,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
  for (const auto& [first, last] : ranges) {
    const std::uint64_t start = first * kHitMapPageSize;
    // The range's last page is inclusive, hence the + 1; the end is clipped because the final page
    // of a view may be partial.
    const std::uint64_t end = std::min((last + 1) * kHitMapPageSize, view.size());
    if (end > start) view.prefetch(start, end - start);
  }
}

}  // namespace oskel::bytes
