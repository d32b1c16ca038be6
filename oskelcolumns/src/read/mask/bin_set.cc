/*
 * Keeps a set of 64-bit row numbers as stores sorted by block, one per block of 65,536 rows, each
 * holding the low 16 bits of its rows as a sorted list or a bitmap. Set operations walk two sorted
 * store lists, pair stores with the same `high` and combine each pair by its forms; two bitmaps
 * are combined and counted in one vectorised pass. Cursors move forward through the stores to find
 * rows and runs. The order of the stores and each store's `count` must stay right, because
 * searches and later operations rely on them. Bitmap memory is recycled through a small cache per
 * thread.
 */
#include "oskel/columns/read/mask/bin_set.h"

#include <algorithm>
#include <bit>

#include <immintrin.h>
#include <malloc.h>

#include <atomic>

#include "oskel/json/cpu.h"
#include "oskel/runtime/alloc.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

namespace {

// The start of the highest block. Adding a block to it would wrap to 0, so next_run refuses to go
// on from there.
constexpr std::uint64_t kLastBlock = UINT64_MAX - kBinLowMask;  // 2^64 - 65,536

std::uint64_t popcount_words(const BitmapWords& w) {
  std::uint64_t n = 0;
  for (std::uint64_t x : w) n += static_cast<std::uint64_t>(std::popcount(x));
  return n;
}

// out := a AND b (or a OR b) over one bitmap, answering the set bits of out, counted by nibble
// lookups summed with SAD: 128 bits at a time (SSSE3, part of the baseline ISA), or 256 bits at a
// time on AVX2 processors. Both give the same words and count.
std::uint64_t combine_sse(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                          bool is_or) {
  // Entry i holds the number of set bits in i. The byte 0xB7 splits into nibbles 7 and 11, which
  // have three bits each, giving 6.
  const __m128i lut = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  // Each pair of words is loaded before its result is stored, so `out` may be the same array as
  // `a` or `b`; the in-place callers depend on this.
  for (std::size_t i = 0; i < kBitmapWords; i += 2) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i r = is_or ? _mm_or_si128(x, y) : _mm_and_si128(x, y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
    const __m128i lo = _mm_and_si128(r, nibble);
    // The shift works on 16-bit lanes and lets bits of the neighbouring byte in; the mask removes
    // them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(r, 4), nibble);
    const __m128i bytes = _mm_add_epi8(_mm_shuffle_epi8(lut, lo), _mm_shuffle_epi8(lut, hi));
    // A byte count is at most 8, so the byte addition cannot overflow, and the SAD widens the sums
    // to 64 bits on each step.
    total = _mm_add_epi64(total, _mm_sad_epu8(bytes, zero));
  }
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(total, 1));
}

// Answers four 64-bit counts, one per lane. The byte shuffle looks up within each 128-bit half on
// its own, so the table is written twice.
__attribute__((target("avx2"), always_inline)) inline __m256i popcount_lanes(__m256i v) {
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                       1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// A carry-save adder over bit vectors: (high, low) := the two-bit sums of a + b + c.
__attribute__((target("avx2"), always_inline)) inline void carry_save(__m256i& high, __m256i& low,
                                                                      __m256i a, __m256i b,
                                                                      __m256i c) {
  // For one bit position, 1 + 1 + 0 gives high 1 and low 0, and 1 + 1 + 1 gives both 1. The inputs
  // are taken by value, so the caller can pass the same variable as an input and as `low`.
  const __m256i u = _mm256_xor_si256(a, b);
  high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
  low = _mm256_xor_si256(u, c);
}

template <bool kOr>
__attribute__((target("avx2"), always_inline)) inline __m256i combine_vector(const std::uint64_t* a,
                                                                             const std::uint64_t* b,
                                                                             std::uint64_t* out,
                                                                             std::size_t v) {
  // The cast comes before the addition, so `v` counts vectors of four words: v = 5 covers words 20
  // to 23.
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a) + v);
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b) + v);
  const __m256i r = kOr ? _mm256_or_si256(x, y) : _mm256_and_si256(x, y);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + v, r);
  return r;
}

// The combined vectors are counted by a tree of carry-save adders (Harley-Seal): sixteen vectors
// fold into one vector of sixteens, so the nibble-lookup count runs once per sixteen vectors
// instead of once per vector, which kept the combination well below the speed of copying.
template <bool kOr>
__attribute__((target("avx2"))) std::uint64_t combine_avx2_as(const std::uint64_t* a,
                                                              const std::uint64_t* b,
                                                              std::uint64_t* out) {
  // One round takes sixteen vectors of four words, which is 64 words. A word count that is no
  // multiple of 64 would leave a tail this loop does not handle.
  static_assert(kBitmapWords % 64 == 0);
  __m256i total = _mm256_setzero_si256();
  // These carry the bits left over from one round to the next; each stands for its weight at every
  // bit position.
  __m256i ones = total, twos = total, fours = total, eights = total;
  __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
  for (std::size_t i = 0; i < kBitmapWords / 4; i += 16) {
    carry_save(twos_a, ones, ones, combine_vector<kOr>(a, b, out, i + 0),
               combine_vector<kOr>(a, b, out, i + 1));
    carry_save(twos_b, ones, ones, combine_vector<kOr>(a, b, out, i + 2),
               combine_vector<kOr>(a, b, out, i + 3));
    carry_save(fours_a, twos, twos, twos_a, twos_b);
    carry_save(twos_a, ones, ones, combine_vector<kOr>(a, b, out, i + 4),
               combine_vector<kOr>(a, b, out, i + 5));
    carry_save(twos_b, ones, ones, combine_vector<kOr>(a, b, out, i + 6),
               combine_vector<kOr>(a, b, out, i + 7));
    carry_save(fours_b, twos, twos, twos_a, twos_b);
    carry_save(eights_a, fours, fours, fours_a, fours_b);
    carry_save(twos_a, ones, ones, combine_vector<kOr>(a, b, out, i + 8),
               combine_vector<kOr>(a, b, out, i + 9));
    carry_save(twos_b, ones, ones, combine_vector<kOr>(a, b, out, i + 10),
               combine_vector<kOr>(a, b, out, i + 11));
    carry_save(fours_a, twos, twos, twos_a, twos_b);
    carry_save(twos_a, ones, ones, combine_vector<kOr>(a, b, out, i + 12),
               combine_vector<kOr>(a, b, out, i + 13));
    carry_save(twos_b, ones, ones, combine_vector<kOr>(a, b, out, i + 14),
               combine_vector<kOr>(a, b, out, i + 15));
    carry_save(fours_b, twos, twos, twos_a, twos_b);
    carry_save(eights_b, fours, fours, fours_a, fours_b);
    carry_save(sixteens, eights, eights, eights_a, eights_b);
    // Only the overflow of weight sixteen is counted inside the loop. The smaller weights stay in
    // their accumulators and are counted once, after the last round.
    total = _mm256_add_epi64(total, popcount_lanes(sixteens));
  }
  // The shifts multiply by the weights 16, 8, 4 and 2. For a full bitmap each of the sixteen
  // rounds counts 256 sixteens, so the total is 4,096, and 4,096 * 16 gives 65,536 with nothing
  // left in the other accumulators.
  total = _mm256_slli_epi64(total, 4);
  total = _mm256_add_epi64(total, _mm256_slli_epi64(popcount_lanes(eights), 3));
  total = _mm256_add_epi64(total, _mm256_slli_epi64(popcount_lanes(fours), 2));
  total = _mm256_add_epi64(total, _mm256_slli_epi64(popcount_lanes(twos), 1));
  total = _mm256_add_epi64(total, popcount_lanes(ones));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(total, 0)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(total, 1)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(total, 2)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(total, 3));
}

std::uint64_t combine_avx2(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                           bool is_or) {
  return is_or ? combine_avx2_as<true>(a, b, out) : combine_avx2_as<false>(a, b, out);
}

template <bool kOr>
std::uint64_t combine_count(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
  // The processor is asked once per instantiation, on the first call, and the answer is kept.
  static const bool avx2 = json::json_avx2_enabled();
  return detail::combine_bitmaps(a, b, out, kOr, avx2);
}

// The first set bit at or after `from` (0 .. 65,536), or 65,536.
std::uint64_t next_set_bit(const BitmapWords& words, std::uint64_t from) {
  // Without this, a position of 65,536, which a used-up cursor holds, would read one word past the
  // bitmap.
  if (from >= kBinBlockRows) return kBinBlockRows;
  std::size_t w = from >> 6;
  // Clears the bits below `from` in its first word: from = 70 is word 1 with bits 0 to 5 masked
  // off. Later words are taken whole.
  std::uint64_t bits = words[w] & (~std::uint64_t{0} << (from & 63));
  while (bits == 0) {
    if (++w == kBitmapWords) return kBinBlockRows;
    bits = words[w];
  }
  return w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
}

// The first index i >= from of `list` whose element is at least `low`: a gallop from `from`, then
// a binary search of the last doubling interval.
std::size_t gallop_list(const std::vector<std::uint16_t>& list, std::size_t from,
                        std::uint16_t low) {
  const std::size_t n = list.size();
  // A start at or past the end comes back unchanged, and callers read an index of at least the
  // size as nothing found.
  if (from >= n || list[from] >= low) return from;
  std::size_t lo = from;  // list[lo] < low
  std::size_t step = 1;
  while (lo + step < n && list[lo + step] < low) {
    lo += step;
    step <<= 1;
  }
  // The element at lo + step, if there is one, is not below `low`, so the answer lies in lo + 1 ..
  // lo + step. With the list 0, 2, 4, ... and low = 9 from index 0, `lo` goes to 1 and then 3,
  // index 7 holds 14, and the search of 4 to 7 finds index 5.
  const std::size_t hi = std::min(n, lo + step + 1);
  return static_cast<std::size_t>(
      std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                       list.begin() + static_cast<std::ptrdiff_t>(hi), low) -
      list.begin());
}

// Both stores must be of the same block, since the result takes its `high` from `a`. Two bitmaps
// give a bitmap however few rows remain; the other pairs give a list.
BinSetStore store_intersection(const BinSetStore& a, const BinSetStore& b) {
  if (a.count == 0 || b.count == 0) return BinSetStore::make_list(a.high);
  if (!a.is_bitmap() && !b.is_bitmap()) {
    std::vector<std::uint16_t> out;
    std::set_intersection(a.list.begin(), a.list.end(), b.list.begin(), b.list.end(),
                          std::back_inserter(out));
    return BinSetStore::make_list(a.high, std::move(out));
  }
  if (a.is_bitmap() && b.is_bitmap()) {
    // The bitmap starts with undefined words, which is fine only because the combination writes
    // every one of them.
    BinSetStore r = BinSetStore::make_unwritten_bitmap(a.high);
    r.count = combine_count<false>(a.words.data(), b.words.data(), r.words.data());
    return r;
  }
  const BinSetStore& list = a.is_bitmap() ? b : a;
  const BinSetStore& map = a.is_bitmap() ? a : b;
  std::vector<std::uint16_t> out;
  for (std::uint16_t low : list.list)
    if (map.test(low)) out.push_back(low);
  return BinSetStore::make_list(a.high, std::move(out));
}

// Takes both stores by value so that the storage of one can become the result. Both must belong to
// the same block unless one of them is empty.
BinSetStore store_union(BinSetStore a, BinSetStore b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  if (a.is_bitmap() && b.is_bitmap()) {
    a.count = combine_count<true>(a.words.data(), b.words.data(), a.words.data());
    return a;
  }
  if (a.is_bitmap() || b.is_bitmap()) {
    BinSetStore& map = a.is_bitmap() ? a : b;
    const BinSetStore& list = a.is_bitmap() ? b : a;
    for (std::uint16_t low : list.list) {
      std::uint64_t& w = map.words[low >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (low & 63);
      // The count rises only for a bit that was clear, so rows present in both stores are counted
      // once.
      if ((w & bit) == 0) {
        w |= bit;
        ++map.count;
      }
    }
    return std::move(map);
  }
  std::vector<std::uint16_t> out;
  out.reserve(a.list.size() + b.list.size());
  std::set_union(a.list.begin(), a.list.end(), b.list.begin(), b.list.end(),
                 std::back_inserter(out));
  return BinSetStore::make_list(a.high, std::move(out));
}

void store_subtract(BinSetStore& a, const BinSetStore& b) {
  if (a.count == 0 || b.count == 0) return;
  if (a.is_bitmap()) {
    if (b.is_bitmap()) {
      for (std::size_t i = 0; i < kBitmapWords; ++i) a.words[i] &= ~b.words[i];
      a.count = popcount_words(a.words);
    } else {
      for (std::uint16_t low : b.list) {
        std::uint64_t& w = a.words[low >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (low & 63);
        if ((w & bit) != 0) {
          w &= ~bit;
          --a.count;
        }
      }
    }
    return;
  }
  // The list is compacted in place. `keep` never passes the element being read, so no unread
  // element is overwritten: 1, 4, 9 minus 4 writes 1 and 9 to the front and then cuts the size to
  // 2.
  std::size_t keep = 0;
  if (b.is_bitmap()) {
    for (std::uint16_t low : a.list)
      if (!b.test(low)) a.list[keep++] = low;
  } else {
    // Both lists are sorted, so `j` only moves forward and the whole subtraction is one merge
    // pass.
    std::size_t j = 0;
    for (std::uint16_t low : a.list) {
      while (j < b.list.size() && b.list[j] < low) ++j;
      if (j < b.list.size() && b.list[j] == low) continue;
      a.list[keep++] = low;
    }
  }
  a.list.resize(keep);
  a.count = keep;
}

}  // namespace

bool BinSetStore::list_contains(std::uint16_t low) const {
  return std::binary_search(list.begin(), list.end(), low);
}

void BinSetStore::to_bitmap() {
  if (is_bitmap()) return;
  words.assign(kBitmapWords, 0);
  for (std::uint16_t low : list) words[low >> 6] |= std::uint64_t{1} << (low & 63);
  // Swapping with a temporary frees the list's memory, where clear() would keep its capacity.
  std::vector<std::uint16_t>().swap(list);
  form = Form::Bitmap;
  count = popcount_words(words);
}

// Keeps only the lowest `n` members of a bitmap: rows 3, 64 and 200 with n = 2 leave 3 and 64.
// Pass at least `count` to lose nothing. A store that is already a list is left as it is, even
// when longer than `n`.
void BinSetStore::to_list(std::uint64_t n) {
  if (!is_bitmap()) return;
  std::vector<std::uint16_t> out;
  out.reserve(std::min<std::uint64_t>(n, count));
  for (std::size_t w = 0; w < kBitmapWords && out.size() < n; ++w) {
    std::uint64_t bits = words[w];
    while (bits != 0 && out.size() < n) {
      out.push_back(static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits)));
      // Clears the lowest set bit, so the members come out in ascending order and the list is
      // sorted.
      bits &= bits - 1;
    }
  }
  BitmapWords().swap(words);
  form = Form::List;
  count = out.size();
  list = std::move(out);
}

// Called ahead of adding up to `n` members, it changes a list to a bitmap if the sum could pass
// the list maximum. Members that turn out to be present already are counted in too.
void BinSetStore::reserve(std::uint64_t n) {
  if (!is_bitmap() && count + n > kListMaxMembers) to_bitmap();
}

// Works in one direction only: a bitmap with few members is not turned back into a list.
void BinSetStore::normalize() {
  if (!is_bitmap() && count > kListMaxMembers) to_bitmap();
}

// Removes the part of [start, end) that lies in this block and answers the block's end, from which
// a caller can go on with the next block. A range that misses the block is a panic, not a no-op.
std::uint64_t BinSetStore::remove_range(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t block_end = bin_block_end(high);
  const std::uint64_t first = std::max(start, high);
  const std::uint64_t last = std::min(block_end, end);
  if (first >= last) panic("range does not overlap this store");
  const std::uint16_t lo = static_cast<std::uint16_t>(first & kBinLowMask);
  // The upper bound is inclusive so that it fits in 16 bits. In block 0 an end of 65,536 gives
  // 65,535, where the exclusive bound would wrap to 0.
  const std::uint16_t hi = static_cast<std::uint16_t>((last - 1) & kBinLowMask);
  if (is_bitmap()) {
    // `k` is wider than 16 bits so that it can step past 65,535 and end the loop.
    for (std::uint64_t k = lo; k <= hi;) {
      const std::size_t w = k >> 6;
      const std::uint64_t from = k & 63;
      const std::uint64_t to = std::min<std::uint64_t>(63, hi - (w * 64));
      const std::uint64_t span = to - from + 1;
      // A full word needs its own case, since shifting by 64 is undefined. Removing 60 to 130
      // masks bits 60 to 63 of word 0, the whole of word 1 and bits 0 to 2 of word 2.
      const std::uint64_t mask =
          span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << from;
      // The bits must be counted before they are cleared, and only those actually set reduce the
      // count.
      count -= static_cast<std::uint64_t>(std::popcount(words[w] & mask));
      words[w] &= ~mask;
      k = w * 64 + 64;
    }
  } else {
    auto b = std::lower_bound(list.begin(), list.end(), lo);
    auto e = std::upper_bound(b, list.end(), hi);
    list.erase(b, e);
    count = list.size();
  }
  return block_end;
}

std::uint64_t BinSet::size() const {
  std::uint64_t n = 0;
  for (const BinSetStore& s : stores_) n += s.count;
  return n;
}

// The row is split into block and low bits: row 65,541 is looked up as low value 5 in the store
// whose `high` is 65,536.
bool BinSet::contains(std::uint64_t row) const {
  const std::uint64_t high = row & ~kBinLowMask;
  auto it = std::lower_bound(stores_.begin(), stores_.end(), high,
                             [](const BinSetStore& s, std::uint64_t h) { return s.high < h; });
  return it != stores_.end() && it->high == high &&
         it->test(static_cast<std::uint16_t>(row & kBinLowMask));
}

// Finds the first member at or after both `row` and the cursor. The cursor's offset is a bit
// position in a bitmap store but an index in a list store. It never moves back, so rows should be
// asked for in ascending order. The cursor is left on the member found, not after it.
std::optional<std::uint64_t> BinSet::seek(BinSetCursor& c, std::uint64_t row) const {
  const std::size_t n = stores_.size();
  const std::uint64_t target_block = row & ~kBinLowMask;
  if (c.store >= n) return std::nullopt;
  if (stores_[c.store].high < target_block) {
    // Gallop over the following stores, then search the last doubling interval.
    std::size_t lo = c.store;  // stores_[lo].high < target_block
    std::size_t step = 1;
    while (lo + step < n && stores_[lo + step].high < target_block) {
      lo += step;
      step <<= 1;
    }
    const std::size_t hi = std::min(n, lo + step + 1);
    auto it = std::lower_bound(stores_.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                               stores_.begin() + static_cast<std::ptrdiff_t>(hi), target_block,
                               [](const BinSetStore& s, std::uint64_t h) { return s.high < h; });
    c.store = static_cast<std::size_t>(it - stores_.begin());
    // An offset belongs to the store it was made in and means nothing in another, so it restarts
    // with each change of store.
    c.offset = 0;
    if (c.store >= n) return std::nullopt;
  }
  for (; c.store < n; ++c.store, c.offset = 0) {
    const BinSetStore& s = stores_[c.store];
    // The low bits of `row` bound the search only in its own block; in a later block the first
    // member will do.
    const std::uint64_t low = s.high == target_block ? (row & kBinLowMask) : 0;
    if (s.is_bitmap()) {
      const std::uint64_t at = next_set_bit(s.words, std::max(c.offset, low));
      if (at < kBinBlockRows) {
        c.offset = at;
        return s.high | at;
      }
    } else {
      const std::size_t at =
          gallop_list(s.list, static_cast<std::size_t>(c.offset), static_cast<std::uint16_t>(low));
      if (at < s.list.size()) {
        c.offset = at;
        return s.high | s.list[at];
      }
    }
  }
  return std::nullopt;
}

// Answers the run that starts at the first member at or after `start`, cut off at `end`, and
// leaves the cursor where the run stopped so that the next call can continue.
BinSetStep BinSet::next_run(BinSetCursor& c, std::uint64_t start, std::uint64_t end) const {
  const std::optional<std::uint64_t> m = seek(c, start);
  if (!m) return {BinSetStep::Kind::Exhausted, 0, 0};
  // The cursor stays on the member beyond the range, so a later call with a higher range finds it
  // again.
  if (*m >= end) return {BinSetStep::Kind::Beyond, *m, 0};
  std::uint64_t expected = *m + 1;
  // One step moves past the first member in either form, to the next bit or the next list index.
  ++c.offset;
  for (;;) {
    const BinSetStore& s = stores_[c.store];
    if (s.high >= kLastBlock) panic("overflow incrementing high-order bits");
    bool used_up = false;
    if (s.is_bitmap()) {
      // Takes up to a word of consecutive rows at a time. With rows 10 to 129 set, the run goes
      // from 11 to 64, then to 128, then gains 2 rows in the third word and ends at 130.
      while (c.offset <= kBinLowMask && (s.high | c.offset) == expected && expected < end) {
        const std::uint64_t in_word = c.offset & 63;
        const std::uint64_t word = s.words[c.offset >> 6] >> in_word;
        const std::uint64_t ones = std::min<std::uint64_t>(
            64 - in_word, static_cast<std::uint64_t>(std::countr_one(word)));
        const std::uint64_t take = std::min(ones, end - expected);
        c.offset += take;
        expected += take;
        if (take < 64 - in_word) break;  // a clear bit, or the end of the range
      }
      used_up = c.offset > kBinLowMask;
    } else {
      while (c.offset < s.list.size() && (s.high | s.list[c.offset]) == expected &&
             expected < end) {
        ++c.offset;
        ++expected;
      }
      // A list counts as used up only when it holds all 65,536 rows of the block; the run ends at
      // the end of any shorter list.
      used_up = c.offset == s.list.size() && s.list.size() == kBinBlockRows;
    }
    // The run goes on only into the directly following block. The next pass then checks that its
    // first row is the expected one.
    if (used_up && c.store + 1 < stores_.size() &&
        stores_[c.store + 1].high == s.high + kBinBlockRows) {
      ++c.store;
      c.offset = 0;
      continue;
    }
    break;
  }
  return {BinSetStep::Kind::Run, *m, expected};
}

// Ranges do not cross blocks: a run over a block boundary comes out as two touching ranges. Stores
// without members are passed over.
std::optional<RowRange> BinSet::Ranges::next() {
  const std::vector<BinSetStore>& stores = set_->stores_;
  while (cursor_.store < stores.size()) {
    const BinSetStore& s = stores[cursor_.store];
    if (s.is_bitmap()) {
      const std::uint64_t at = next_set_bit(s.words, cursor_.offset);
      if (at < kBinBlockRows) {
        std::uint64_t end = at;
        while (end < kBinBlockRows) {
          const std::uint64_t in_word = end & 63;
          const std::uint64_t ones = std::min<std::uint64_t>(
              64 - in_word,
              static_cast<std::uint64_t>(std::countr_one(s.words[end >> 6] >> in_word)));
          end += ones;
          if (ones < 64 - in_word) break;
        }
        cursor_.offset = end;
        // At the block's end an OR would be wrong: for high = 65,536, 65,536 | 65,536 is still
        // 65,536 and not 131,072.
        return RowRange{s.high | at, end == kBinBlockRows ? bin_block_end(s.high) : s.high | end};
      }
    } else if (cursor_.offset < s.list.size()) {
      std::size_t i = static_cast<std::size_t>(cursor_.offset);
      const std::uint64_t first = s.list[i];
      std::uint64_t next = first + 1;
      ++i;
      while (i < s.list.size() && s.list[i] == next) {
        ++i;
        ++next;
      }
      cursor_.offset = i;
      // The end is added rather than ORed for the same reason, as `next` can be 65,536. The list
      // 3, 4, 5, 9 gives [3, 6) and then [9, 10).
      return RowRange{s.high | first, s.high + next};
    }
    ++cursor_.store;
    cursor_.offset = 0;
  }
  return std::nullopt;
}

BinSet BinSet::intersection(const BinSet& a, const BinSet& b) {
  // The set with fewer stores drives the loop and the other is searched, which saves work when
  // their sizes differ much.
  const BinSet& outer = a.stores_.size() < b.stores_.size() ? a : b;
  const BinSet& inner = &outer == &a ? b : a;
  std::vector<BinSetStore> out;
  out.reserve(outer.stores_.size());
  std::size_t pos = 0;
  for (const BinSetStore& s : outer.stores_) {
    auto it = std::lower_bound(inner.stores_.begin() + static_cast<std::ptrdiff_t>(pos),
                               inner.stores_.end(), s.high,
                               [](const BinSetStore& x, std::uint64_t h) { return x.high < h; });
    // The store lists are sorted, so the next search can start where this one ended.
    pos = static_cast<std::size_t>(it - inner.stores_.begin());
    if (it == inner.stores_.end()) break;
    if (it->high != s.high) continue;
    BinSetStore r = store_intersection(s, *it);
    if (r.count > 0) out.push_back(std::move(r));
  }
  return BinSet(std::move(out));
}

void BinSet::intersect_with(const BinSet& other) {
  std::size_t keep = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    BinSetStore& s = stores_[i];
    auto it = std::lower_bound(other.stores_.begin() + static_cast<std::ptrdiff_t>(pos),
                               other.stores_.end(), s.high,
                               [](const BinSetStore& x, std::uint64_t h) { return x.high < h; });
    pos = static_cast<std::size_t>(it - other.stores_.begin());
    // No later store can have a partner either; what has not been kept is erased after the loop.
    if (it == other.stores_.end()) break;
    if (it->high != s.high) continue;
    if (s.is_bitmap() && it->is_bitmap() && s.count != 0 && it->count != 0) {
      // The words are combined where they lie: no new store is made.
      s.count = combine_count<false>(s.words.data(), it->words.data(), s.words.data());
    } else {
      s = store_intersection(s, *it);
    }
    if (s.count == 0) continue;
    // Kept stores slide to the front in order. The test avoids moving a store onto itself.
    if (keep != i) stores_[keep] = std::move(s);
    ++keep;
  }
  stores_.erase(stores_.begin() + static_cast<std::ptrdiff_t>(keep), stores_.end());
}

BinSet BinSet::union_of(BinSet a, BinSet b) {
  if (a.stores_.empty()) return b;
  if (b.stores_.empty()) return a;
  std::vector<BinSetStore> out;
  out.reserve(a.stores_.size() + b.stores_.size());
  std::size_t i = 0, j = 0;
  while (i < a.stores_.size() && j < b.stores_.size()) {
    if (a.stores_[i].high == b.stores_[j].high) {
      // Equal blocks advance both sides at once, so the output has one store per block and stays
      // sorted.
      out.push_back(store_union(std::move(a.stores_[i++]), std::move(b.stores_[j++])));
    } else if (a.stores_[i].high < b.stores_[j].high) {
      out.push_back(std::move(a.stores_[i++]));
    } else {
      out.push_back(std::move(b.stores_[j++]));
    }
  }
  for (; i < a.stores_.size(); ++i) out.push_back(std::move(a.stores_[i]));
  for (; j < b.stores_.size(); ++j) out.push_back(std::move(b.stores_[j]));
  return BinSet(std::move(out));
}

void BinSet::unite(const BinSet& other) {
  const std::vector<BinSetStore>& theirs = other.stores_;
  // The first pass unites the blocks both sets have, where they lie. The store list is rebuilt
  // only if `other` has a block this set lacks: with blocks 0 and 2 here and 2 and 3 there, 2 is
  // merged in place and 3 forces the rebuild.
  bool merged_in_place = true;
  for (const BinSetStore& s : theirs) {
    auto it = std::lower_bound(stores_.begin(), stores_.end(), s.high,
                               [](const BinSetStore& x, std::uint64_t h) { return x.high < h; });
    if (it == stores_.end() || it->high != s.high) {
      merged_in_place = false;
      continue;
    }
    if (it->is_bitmap() && s.is_bitmap()) {
      it->count = combine_count<true>(it->words.data(), s.words.data(), it->words.data());
    } else {
      *it = store_union(std::move(*it), s);
    }
  }
  if (merged_in_place) return;
  // Blocks only `other` has: merge the store lists.
  std::vector<BinSetStore> out;
  out.reserve(stores_.size() + theirs.size());
  std::size_t i = 0;
  for (const BinSetStore& s : theirs) {
    while (i < stores_.size() && stores_[i].high < s.high) out.push_back(std::move(stores_[i++]));
    if (i < stores_.size() && stores_[i].high == s.high) {
      out.push_back(std::move(stores_[i++]));  // already united above
    } else {
      // Copied, because `other` keeps its stores.
      out.push_back(s);
    }
  }
  for (; i < stores_.size(); ++i) out.push_back(std::move(stores_[i]));
  stores_ = std::move(out);
}

// Walks both sorted lists forward once. A store that loses its last row stays in the list with a
// count of 0, so code that goes over the stores must not take a store's presence as proof of a
// row.
void BinSet::subtract(const BinSet& other) {
  std::size_t j = 0;
  for (BinSetStore& s : stores_) {
    while (j < other.stores_.size() && other.stores_[j].high < s.high) ++j;
    if (j == other.stores_.size()) break;
    if (other.stores_[j].high == s.high) store_subtract(s, other.stores_[j]);
  }
}

namespace detail {

namespace {

// Trivially destructible, so it can be reached while the thread's other objects are destroyed
// (a bin set dropped then is freed straight away); the drain empties it when the thread ends.
struct BitmapStorageCache {
  static constexpr std::size_t kCapacity = 16;
  void* held[kCapacity];
  std::size_t count;
  bool closed;
};

constinit thread_local BitmapStorageCache bitmap_storage_cache{};

// Whether the program's operator new charges the thread's allocation account (the engine's
// programs) or not: seen on the first bitmap allocated. Storage in the cache is held by nobody,
// so where allocations are counted, storage going into the cache is credited to the account and
// storage coming out of it charged, as a delete and a new would be.
enum class Counting : int { Unknown, Counted, Uncounted };
// Relaxed order is enough, because the value guards no other data.
std::atomic<Counting> counting{Counting::Unknown};

bool counted() { return counting.load(std::memory_order_relaxed) == Counting::Counted; }

struct BitmapStorageDrain {
  ~BitmapStorageDrain() {
    BitmapStorageCache& c = bitmap_storage_cache;
    // Closed before the cache is emptied, so that bitmaps dropped later in the thread's end are
    // freed directly and not put into a cache nobody will drain.
    c.closed = true;
    while (c.count > 0) {
      void* p = c.held[--c.count];
      // The storage was credited when it was cached, and the delete below credits it again; this
      // charge keeps the account balanced.
      if (counted()) runtime::account_charge(malloc_usable_size(p));
      ::operator delete(p, kBitmapBytes);
    }
  }
};

}  // namespace

// Answers storage for one bitmap with undefined contents: a cached piece still holds its old
// words, so the caller must write the words before reading them.
void* take_bitmap_storage() {
  BitmapStorageCache& c = bitmap_storage_cache;
  if (c.count > 0) {
    void* p = c.held[--c.count];
    if (counted()) runtime::account_charge(malloc_usable_size(p));
    return p;
  }
  const std::uint64_t before = runtime::current_account_bytes();
  void* p = ::operator new(kBitmapBytes);
  if (counting.load(std::memory_order_relaxed) == Counting::Unknown) {
    // If the account grew by at least a bitmap's size across the new, the operator charges it. The
    // answer holds for the whole process from then on.
    counting.store(runtime::current_account_bytes() >= before + kBitmapBytes ? Counting::Counted
                                                                              : Counting::Uncounted,
                   std::memory_order_relaxed);
  }
  return p;
}

void give_back_bitmap_storage(void* p) noexcept {
  BitmapStorageCache& c = bitmap_storage_cache;
  // Storage is cached only once it is known whether allocations are counted, since otherwise the
  // credit could not be decided. A full or closed cache also sends it to the delete.
  if (!c.closed && c.count < BitmapStorageCache::kCapacity &&
      counting.load(std::memory_order_relaxed) != Counting::Unknown) {
    // The first storage kept on a thread registers the drain that frees what is kept.
    static thread_local BitmapStorageDrain drain;
    (void)drain;
    if (counted()) runtime::account_credit(malloc_usable_size(p));
    c.held[c.count++] = p;
    return;
  }
  ::operator delete(p, kBitmapBytes);
}

// `vector` may be true only on a processor with AVX2, as nothing here checks it.
std::uint64_t combine_bitmaps(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                              bool is_or, bool vector) {
  return vector ? combine_avx2(a, b, out, is_or) : combine_sse(a, b, out, is_or);
}

}  // namespace detail

}  // namespace oskel::columns
