/*
 * Builds sets of row numbers block by block, each block held in a store that is either a sorted
 * list of 16-bit low-order indexes or a bitmap. BinSetBuilder makes a set from rows, ranges and
 * bit bytes, while the other two builders take an existing set apart and walk its stores alongside
 * incoming bit bytes, to intersect or to unite them. All three keep one current store, close it
 * when the input leaves its block, and hand over the result in finish(). Input has to arrive in
 * ascending row order, because lists are append-only and source stores are consumed from front to
 * back.
 */
#include "oskel/columns/read/mask/bin_set_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "oskel/std/panic.h"

namespace oskel::columns {

namespace {

[[noreturn]] void out_of_order(std::uint64_t last, std::uint64_t ix) {
  panic("last: " + std::to_string(last) + ", ix: " + std::to_string(ix));
}

void list_append(BinSetStore& s, std::uint64_t low) {
  // Equality fails too, so a list stays strictly ascending without duplicates. The panic shows
  // indexes within the block, not full row numbers.
  if (!s.list.empty() && s.list.back() >= low) out_of_order(s.list.back(), low);
  s.list.push_back(static_cast<std::uint16_t>(low));
  ++s.count;
}

// Appends the rows of the set bits of `byte`, whose bit 0 is low-order index `base`.
void list_append_byte(BinSetStore& s, std::uint64_t base, std::uint8_t byte) {
  // Takes the lowest set bit and then clears it, so rows come out ascending: base 16 with byte
  // 0x24 appends 18, then 21.
  unsigned bits = byte;
  while (bits != 0) {
    list_append(s, base + static_cast<std::uint64_t>(std::countr_zero(bits)));
    bits &= bits - 1;
  }
}

// ORs a byte into a bitmap store at byte index `at`, keeping the count exact.
void bitmap_or_byte(BinSetStore& s, std::size_t at, std::uint8_t byte) {
  std::uint8_t& b = s.bitmap_bytes()[at];
  const std::uint8_t merged = static_cast<std::uint8_t>(b | byte);
  // Only newly set bits count: 0x0F joined with 0x3C gives 0x3F, so 6 - 4 = 2 is added. An OR
  // clears no bit, so the difference is never negative.
  s.count += static_cast<std::uint64_t>(std::popcount(merged) - std::popcount(b));
  b = merged;
}

// Sets the bits [lo, hi) of a bitmap store and adds their number (they must be clear).
void bitmap_set_range(BinSetStore& s, std::uint64_t lo, std::uint64_t hi) {
  // Taken before the loop moves `lo`. For [60, 70) the first pass sets bits 60 to 63 of word 0,
  // the second bits 0 to 5 of word 1, and the count grows by 10. Old bits are not looked at, so an
  // overlap would be counted twice.
  const std::uint64_t added = hi - lo;
  while (lo < hi) {
    const std::size_t w = lo >> 6;
    const std::uint64_t from = lo & 63;
    const std::uint64_t to = std::min<std::uint64_t>(64, hi - w * 64);
    const std::uint64_t span = to - from;
    // A full word is a case of its own, since shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask =
        span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << from;
    s.words[w] |= mask;
    lo = w * 64 + to;
  }
  s.count += added;
}

// Bytes of a block that begin at `row` (rows past the block's end belong to the next block).
std::uint64_t bytes_in_block(std::uint64_t row, std::uint64_t block_end, std::uint64_t left) {
  // Rounds up, so a block end that is not a whole number of bytes away still gets its last byte:
  // 20 rows to go need (20 + 7) / 8 = 3 bytes.
  return std::min(left, (block_end - row + 7) / 8);
}

}  // namespace

// ---- BinSetBuilder ---------------------------------------------------------------------------

BinSetStore& BinSetBuilder::make_current(std::uint64_t row) {
  // A row outside [high, block_end_) closes the current store and opens an empty list for its own
  // block. Callers fetch the reference anew on each pass, because this call may replace what it
  // refers to.
  if (!current_ || row < current_->high || row >= block_end_) {
    if (current_) finished_.push_back(std::move(*current_));
    const std::uint64_t high = row & ~kBinLowMask;
    current_ = BinSetStore::make_list(high);
    block_end_ = bin_block_end(high);
  }
  return *current_;
}

// A repeated row is absorbed by a bitmap, where the count grows only if the bit was clear, but
// panics in a list.
void BinSetBuilder::push_row_index(std::uint64_t row) {
  BinSetStore& s = make_current(row);
  const std::uint64_t low = row & kBinLowMask;
  if (s.is_bitmap()) {
    std::uint64_t& w = s.words[low >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (low & 63);
    if ((w & bit) == 0) ++s.count;
    w |= bit;
    return;
  }
  list_append(s, low);
  s.normalize();
}

void BinSetBuilder::push_range(std::uint64_t start, std::uint64_t end) {
  while (start < end) {
    BinSetStore& s = make_current(start);
    const std::uint64_t stop = std::min(end, block_end_);
    // The form is tested only after reserve, so a switch of form made there is honoured.
    s.reserve(stop - start);
    const std::uint64_t lo = start - s.high;
    const std::uint64_t hi = stop - s.high;
    if (s.is_bitmap()) {
      bitmap_set_range(s, lo, hi);
    } else {
      // One check is enough, as the values that follow rise by one each.
      if (!s.list.empty() && s.list.back() >= lo) out_of_order(s.list.back(), lo);
      for (std::uint64_t k = lo; k < hi; ++k) s.list.push_back(static_cast<std::uint16_t>(k));
      s.count += hi - lo;
    }
    if (stop == UINT64_MAX) break;
    start = stop;
  }
}

void BinSetBuilder::push_bit_bytes(std::uint64_t row, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    BinSetStore& s = make_current(row);
    const std::uint64_t n = bytes_in_block(row, block_end_, bytes.size());
    // Eight per byte is an upper bound; the set bits are not counted beforehand.
    s.reserve(8 * n);
    const std::uint64_t low = row - s.high;
    if (s.is_bitmap()) {
      // The shift drops the lowest three bits, so a bitmap needs `row` to be a multiple of 8 for
      // the bits to land on their rows.
      for (std::uint64_t j = 0; j < n; ++j) bitmap_or_byte(s, (low >> 3) + j, bytes[j]);
    } else {
      for (std::uint64_t j = 0; j < n; ++j) list_append_byte(s, low + 8 * j, bytes[j]);
    }
    bytes = bytes.subspan(n);
    row += 8 * n;
  }
}

void BinSetBuilder::push_repeated_bit_byte(std::uint64_t row, std::uint8_t byte,
                                           std::uint64_t repeat) {
  if (byte == 0) return;
  const auto ones = static_cast<std::uint64_t>(std::popcount(byte));
  while (repeat != 0) {
    BinSetStore& s = make_current(row);
    const std::uint64_t n = bytes_in_block(row, block_end_, repeat);
    s.reserve(n * ones);
    const std::uint64_t low = row - s.high;
    if (s.is_bitmap()) {
      for (std::uint64_t j = 0; j < n; ++j) bitmap_or_byte(s, (low >> 3) + j, byte);
    } else if (byte == 0xFF) {
      // Bytes of all ones form one unbroken range, so a single order check covers it: low 16 with
      // n = 2 appends 16 to 31.
      if (!s.list.empty() && s.list.back() >= low) out_of_order(s.list.back(), low);
      for (std::uint64_t k = low; k < low + 8 * n; ++k)
        s.list.push_back(static_cast<std::uint16_t>(k));
      s.count += 8 * n;
    } else {
      for (std::uint64_t j = 0; j < n; ++j) list_append_byte(s, low + 8 * j, byte);
    }
    repeat -= n;
    row += 8 * n;
  }
}

// Consumes the builder; the open store has to join finished_ first or its rows would be lost.
BinSet BinSetBuilder::finish() && {
  if (current_) finished_.push_back(std::move(*current_));
  return BinSet(std::move(finished_));
}

// ---- BinSetIntersectionBuilder ---------------------------------------------------------------

BinSetIntersectionBuilder::BinSetIntersectionBuilder(BinSet source)
    : source_(std::move(source).take_stores()) {}

// Hands out the stores in order, a put-back one first. The reset is needed because a moved-from
// optional still counts as holding a value and would be handed out again.
std::optional<BinSetStore> BinSetIntersectionBuilder::take_source() {
  if (pending_) {
    std::optional<BinSetStore> s = std::move(pending_);
    pending_.reset();
    return s;
  }
  if (next_source_ < source_.size()) return std::move(source_[next_source_++]);
  return std::nullopt;
}

// Moves to the block of `row` and returns false once no source store is left at or after it. After
// true, either current_ is set or, for a block without a store, pending_ is, which feed relies on.
bool BinSetIntersectionBuilder::position(std::uint64_t row) {
  const std::uint64_t block = row & ~kBinLowMask;
  if (!current_ || current_->high != block) {
    if (current_) finish_current();
    block_first_ = block;
    block_end_ = bin_block_end(block);
    for (;;) {
      std::optional<BinSetStore> s = take_source();
      if (!s) return false;
      if (s->high < block) continue;  // none of its remaining members was confirmed
      if (s->high > block) {
        pending_ = std::move(s);
        return true;  // this block has no store: its bytes change nothing
      }
      current_ = std::move(s);
      visited_ = 0;
      confirmed_ = 0;
      break;
    }
  }
  // visited_ counts bytes in a bitmap and entries in a list. Bytes between visited_ and `row` were
  // not fed, so a bitmap zeroes them now; skipped list entries are merely passed over, to be
  // overwritten or cut off later.
  const std::uint64_t low = row & kBinLowMask;
  if (current_->is_bitmap()) {
    const std::uint64_t at = low >> 3;
    if (at > visited_) {
      std::memset(current_->bitmap_bytes() + visited_, 0, at - visited_);
      visited_ = at;
    }
  } else {
    const std::vector<std::uint16_t>& list = current_->list;
    while (visited_ < list.size() && list[visited_] < low) ++visited_;
  }
  return true;
}

template <class ByteAt>
BinSetFeed BinSetIntersectionBuilder::feed(std::uint64_t row, std::uint64_t n_bytes,
                                           ByteAt byte_at) {
  std::uint64_t j = 0;
  if (!position(row)) return BinSetFeed::SourceExhausted;
  while (j < n_bytes) {
    // Here position returned true without a current store, so pending_ holds the store of a later
    // block.
    if (!current_) {
      // No store for this block: skip to the pending store's block at once.
      const std::uint64_t skip = std::min(n_bytes - j, (pending_->high - row) / 8);
      j += skip;
      row += 8 * skip;
      if (j == n_bytes) break;
      if (!position(row)) return BinSetFeed::SourceExhausted;
      if (!current_) {
        // The remaining bytes of this block are handled by the block step below.
      }
    }
    const std::uint64_t n = bytes_in_block(row, block_end_, n_bytes - j);
    if (current_) {
      BinSetStore& s = *current_;
      const std::uint64_t low = row - s.high;
      if (s.is_bitmap()) {
        // Members are counted from the results in confirmed_; the store's own count is out of date
        // until finish_current sets it.
        std::uint8_t* bytes = s.bitmap_bytes() + (low >> 3);
        for (std::uint64_t t = 0; t < n; ++t) {
          const std::uint8_t b = static_cast<std::uint8_t>(bytes[t] & byte_at(j + t));
          bytes[t] = b;
          confirmed_ += static_cast<std::uint64_t>(std::popcount(b));
        }
        visited_ = (low >> 3) + n;
      } else {
        // Filters the list in place: confirmed_ is the write index and never passes the read index
        // visited_. With entries 3, 8, 9 and byte 0x03 at low 8, position passes over 3, then 8
        // and 9 move to slots 0 and 1 and confirmed_ ends at 2.
        std::vector<std::uint16_t>& list = s.list;
        for (std::uint64_t t = 0; t < n && visited_ < list.size(); ++t) {
          unsigned bits = byte_at(j + t);
          while (bits != 0 && visited_ < list.size()) {
            const std::uint64_t v =
                low + 8 * t + static_cast<std::uint64_t>(std::countr_zero(bits));
            bits &= bits - 1;
            while (visited_ < list.size() && list[visited_] < v) ++visited_;
            if (visited_ < list.size() && list[visited_] == v) {
              list[confirmed_++] = static_cast<std::uint16_t>(v);
              ++visited_;
            }
          }
        }
      }
    }
    j += n;
    row += 8 * n;
    // Moving on as soon as a block ends lets this call report SourceExhausted instead of the next
    // one. A block end of UINT64_MAX has no block after it.
    if (row >= block_end_ && block_end_ != UINT64_MAX) {
      if (!position(row)) return BinSetFeed::SourceExhausted;
    }
  }
  return BinSetFeed::Continue;
}

BinSetFeed BinSetIntersectionBuilder::and_bit_bytes(std::uint64_t first_row,
                                                    std::span<const std::uint8_t> bytes) {
  return feed(first_row, bytes.size(), [&](std::uint64_t j) { return bytes[j]; });
}

BinSetFeed BinSetIntersectionBuilder::and_repeated_bit_byte(std::uint64_t first_row,
                                                            std::uint8_t byte,
                                                            std::uint64_t repeat) {
  if (byte == 0) return BinSetFeed::Continue;  // dropped by zeroing or by finishing
  return feed(first_row, repeat, [byte](std::uint64_t) { return byte; });
}

// Keeps the confirmed members only. A bitmap with at least kBitmapMinMembers of them stays a
// bitmap and has its unfed tail zeroed; a smaller one becomes a list. A store left with no member
// is dropped.
void BinSetIntersectionBuilder::finish_current() {
  BinSetStore s = std::move(*current_);
  current_.reset();
  if (s.is_bitmap()) {
    if (confirmed_ >= kBitmapMinMembers) {
      if (visited_ < kBitmapBytes)
        std::memset(s.bitmap_bytes() + visited_, 0, kBitmapBytes - visited_);
      s.count = confirmed_;
      finished_.push_back(std::move(s));
      return;
    }
    // The confirmed members are the first set bits: the unvisited tail is never looked at.
    s.to_list(confirmed_);
  } else {
    s.list.resize(confirmed_);
    s.count = confirmed_;
  }
  if (s.count > 0) finished_.push_back(std::move(s));
}

// Source stores that were not reached stay out of the result, as nothing confirmed their members.
BinSet BinSetIntersectionBuilder::finish() && {
  if (current_) finish_current();
  return BinSet(std::move(finished_));
}

// ---- BinSetUnionBuilder ----------------------------------------------------------------------

BinSetUnionBuilder::BinSetUnionBuilder(BinSet source) : source_(std::move(source).take_stores()) {}

std::optional<BinSetStore> BinSetUnionBuilder::take_source() {
  if (pending_) {
    std::optional<BinSetStore> s = std::move(pending_);
    pending_.reset();
    return s;
  }
  if (next_source_ < source_.size()) return std::move(source_[next_source_++]);
  return std::nullopt;
}

// Finds the store for the block of `row`, passing earlier source stores through unchanged. A
// source bitmap is adopted and ORed in place, a source list is merged into a new list as rows
// arrive, and a block unknown to the source starts a fresh list.
void BinSetUnionBuilder::position(std::uint64_t row) {
  const std::uint64_t block = row & ~kBinLowMask;
  if (kind_ != Current::None && block_first_ == block) return;
  finish_current();
  block_first_ = block;
  block_end_ = bin_block_end(block);
  while (std::optional<BinSetStore> s = take_source()) {
    if (s->high < block) {
      finished_.push_back(std::move(*s));
      continue;
    }
    if (s->high == block) {
      if (s->is_bitmap()) {
        store_ = std::move(*s);
        kind_ = Current::Bitmap;
      } else {
        merge_source_ = std::move(s->list);
        merge_read_ = 0;
        store_ = BinSetStore::make_list(block);
        kind_ = Current::MergingList;
      }
      return;
    }
    pending_ = std::move(s);
    break;
  }
  store_ = BinSetStore::make_list(block);
  kind_ = Current::FreshList;
}

// Chooses the form before rows go in. `n` is an upper bound and rows found on both sides count
// twice, so the switch to a bitmap can come early but not late.
void BinSetUnionBuilder::before_adding(std::uint64_t n) {
  if (kind_ == Current::FreshList) {
    if (store_.count + n > kListMaxMembers) {
      store_.to_bitmap();
      kind_ = Current::Bitmap;
    }
  } else if (kind_ == Current::MergingList) {
    if (store_.count + (merge_source_.size() - merge_read_) + n > kListMaxMembers) {
      store_.to_bitmap();
      // append has moved merge_read_ past everything up to the last row added, so these entries
      // are not in store_ yet and their number can be added as it is.
      for (std::size_t i = merge_read_; i < merge_source_.size(); ++i)
        store_.words[merge_source_[i] >> 6] |= std::uint64_t{1} << (merge_source_[i] & 63);
      store_.count += merge_source_.size() - merge_read_;
      std::vector<std::uint16_t>().swap(merge_source_);
      merge_read_ = 0;
      kind_ = Current::Bitmap;
    }
  }
}

// With 2, 5, 9 waiting and low = 5, the 2 is appended first, the waiting 5 is skipped as a
// duplicate, 5 is appended once, and 9 stays for later.
void BinSetUnionBuilder::append(std::uint16_t low) {
  if (kind_ == Current::MergingList) {
    while (merge_read_ < merge_source_.size() && merge_source_[merge_read_] < low)
      list_append(store_, merge_source_[merge_read_++]);
    if (merge_read_ < merge_source_.size() && merge_source_[merge_read_] == low) ++merge_read_;
  }
  list_append(store_, low);
}

template <class ByteAt>
void BinSetUnionBuilder::feed(std::uint64_t row, std::uint64_t n_bytes, std::uint64_t ones,
                              ByteAt byte_at) {
  std::uint64_t j = 0;
  while (j < n_bytes) {
    position(row);
    const std::uint64_t n = bytes_in_block(row, block_end_, n_bytes - j);
    // `ones` is the number of set bits per byte, or 0 when the bytes may differ and eight per byte
    // has to be assumed.
    before_adding(ones == 0 ? 8 * n : n * ones);
    const std::uint64_t low = row - block_first_;
    if (kind_ == Current::Bitmap) {
      for (std::uint64_t t = 0; t < n; ++t) bitmap_or_byte(store_, (low >> 3) + t, byte_at(j + t));
    } else {
      for (std::uint64_t t = 0; t < n; ++t) {
        unsigned bits = byte_at(j + t);
        while (bits != 0) {
          append(static_cast<std::uint16_t>(low + 8 * t + std::countr_zero(bits)));
          bits &= bits - 1;
        }
      }
    }
    j += n;
    row += 8 * n;
  }
}

void BinSetUnionBuilder::or_bit_bytes(std::uint64_t first_row,
                                      std::span<const std::uint8_t> bytes) {
  feed(first_row, bytes.size(), 0, [&](std::uint64_t j) { return bytes[j]; });
}

void BinSetUnionBuilder::or_repeated_bit_byte(std::uint64_t first_row, std::uint8_t byte,
                                              std::uint64_t repeat) {
  if (byte == 0) return;
  feed(first_row, repeat, static_cast<std::uint64_t>(std::popcount(byte)),
       [byte](std::uint64_t) { return byte; });
}

void BinSetUnionBuilder::finish_current() {
  switch (kind_) {
    case Current::None: return;
    case Current::FreshList:
    case Current::Bitmap: break;
    case Current::MergingList:
      // The entries still waiting all follow the last row added, so appending them keeps the
      // order.
      for (std::size_t i = merge_read_; i < merge_source_.size(); ++i)
        list_append(store_, merge_source_[i]);
      std::vector<std::uint16_t>().swap(merge_source_);
      merge_read_ = 0;
      store_.normalize();
      break;
  }
  finished_.push_back(std::move(store_));
  store_ = BinSetStore();
  kind_ = Current::None;
}

BinSet BinSetUnionBuilder::finish() && {
  // Current store, put-back store, then the rest of the source: this is ascending block order, and
  // stores that were not reached belong to the union unchanged.
  finish_current();
  if (pending_) finished_.push_back(std::move(*pending_));
  for (; next_source_ < source_.size(); ++next_source_)
    finished_.push_back(std::move(source_[next_source_]));
  return BinSet(std::move(finished_));
}

}  // namespace oskel::columns
