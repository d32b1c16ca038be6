#include "oskel/bytes/persistent/compression/snappy_incompressible.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/std/endian.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace oskel::bytes {
namespace {

// A block is the varint of n, then literals (a tag byte or more, then the bytes) and copies (two
// bytes or more each, of at least 4 bytes that equal the bytes some offset before them: the
// compressor extends only 4-byte matches and never cuts a copy below 4). So every copied byte
// lies in a 4-byte window whose bytes occur at an earlier position. Let C be the positions of all
// such windows: C never holds position 0, so a literal precedes the copies of each run of C, and
// the copies of a run of r positions save at most r - 3 bytes with that literal's tag. The block
// is at least varint(n) + n - sum(r - 3) long, whichever copies the compressor picks.
//
// Windows are told apart by a hash: two windows that share one only make C larger, which keeps
// the bound true. A slot holds the stamp of the last chunk that met its hash, so a new stamp
// empties the table at once.
constexpr unsigned kWindowHashBits = 14;
constexpr std::uint32_t kWindowMultiplier = 0x1E35A7BDu;

std::uint32_t window_hash(const std::uint8_t* p) {
  return load_u32_le(p) * kWindowMultiplier >> (32 - kWindowHashBits);
}

struct WindowTable {
  std::uint8_t stamp = 0;
  std::uint8_t seen[std::size_t{1} << kWindowHashBits] = {};
};

// On the heap, made at a thread's first screen: a library loaded at run time finds little room
// for thread storage.
thread_local std::unique_ptr<WindowTable> t_windows;

}  // namespace

bool snappy_surely_incompressible(std::span<const std::uint8_t> chunk) {
  const std::size_t n = chunk.size();
  if (n > kSnappyInputChunk) return false;
  // Compressed when the block is shorter than n - n/8: the savings must stay within this.
  const std::ptrdiff_t allowed = static_cast<std::ptrdiff_t>((n < 128 ? 1 : 2) + n / 8);
  if (n < 4) return true;
  if (!t_windows) t_windows = std::make_unique<WindowTable>();
  WindowTable& t = *t_windows;
  if (++t.stamp == 0) {
    std::memset(t.seen, 0, sizeof t.seen);
    t.stamp = 1;
  }
  const std::uint8_t stamp = t.stamp;
  std::uint8_t* const seen = t.seen;  // the thread's table found once, not at every window
  const std::uint8_t* const p = chunk.data();
  const std::size_t starts = n - 3;
  // Per 64 positions: the windows seen before as bits, the positions they cover (those of the
  // last three windows may spill into the next 64), and the runs of covered positions.
  std::uint64_t spill = 0, last_covered = 0;
  std::ptrdiff_t savings = 0;  // sum of (r - 3) over the runs so far; it only grows
  const auto add = [&](std::uint64_t covered) {
    const std::uint64_t run_starts = covered & ~(covered << 1 | last_covered);
    savings += std::popcount(covered) - 3 * std::popcount(run_starts);
    last_covered = covered >> 63;
  };
  for (std::size_t base = 0; base < starts; base += 64) {
    const std::size_t m = std::min<std::size_t>(64, starts - base);
    std::uint64_t repeated = 0;
    std::size_t j = 0;
    const auto look = [&](std::uint32_t h) {
      const std::uint64_t hit = seen[h] == stamp;
      seen[h] = stamp;
      return hit;
    };
#if defined(__SSE4_1__)
    // Four windows hashed at once from the 8 bytes they lie in, then looked up in order.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6);
    const __m128i multiplier = _mm_set1_epi32(static_cast<int>(kWindowMultiplier));
    for (; j + 5 <= m; j += 4) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + base + j));
      const __m128i h = _mm_srli_epi32(_mm_mullo_epi32(_mm_shuffle_epi8(bytes, spread), multiplier),
                                       32 - kWindowHashBits);
      const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(h));
      const auto high = static_cast<std::uint64_t>(_mm_extract_epi64(h, 1));
      const std::uint64_t a = look(static_cast<std::uint32_t>(low));
      const std::uint64_t b = look(static_cast<std::uint32_t>(low >> 32));
      const std::uint64_t c = look(static_cast<std::uint32_t>(high));
      const std::uint64_t d = look(static_cast<std::uint32_t>(high >> 32));
      repeated |= (a | b << 1 | c << 2 | d << 3) << j;
    }
#endif
    for (; j < m; ++j) repeated |= look(window_hash(p + base + j)) << j;
    add(repeated | repeated << 1 | repeated << 2 | repeated << 3 | spill);
    spill = repeated >> 61 | repeated >> 62 | repeated >> 63;
    if (savings > allowed) return false;
  }
  if (spill != 0) add(spill);
  return savings <= allowed;
}

}  // namespace oskel::bytes
