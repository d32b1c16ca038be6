/*
 * Derives a cache key from a set of entries and a range by writing them as canonical text and
 * hashing that text with SHA-256. One writer produces the text for both the digest and the
 * readable form, so the two cannot drift apart. Entries are sorted first, so their order in the
 * source does not affect the key.
 */
#include "oskel/queries/exec/rowset_cache_key.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

bool entry_less(const RowsetCacheKeyEntry* a, const RowsetCacheKeyEntry* b) {
  if (a->id != b->id) return a->id < b->id;
  if (a->id_range != b->id_range) return a->id_range < b->id_range;  // absent first
  return a->byte_range < b->byte_range;
}

// Writes the canonical text to `put(std::string_view)` piece by piece.
template <class Put>
void write_key_text(const RowsetCacheKeySource& source, Put&& put) {
  // Sorts pointers, so the caller's entries are neither copied nor reordered. Entries 7 with ids
  // 1..5 and 3 with bytes 0..64, in range 10..20, give "3 bytes[0..64], 7 id[1..5] @10..20".
  std::vector<const RowsetCacheKeyEntry*> order;
  order.reserve(source.entries.size());
  for (const auto& e : source.entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), entry_less);
  // Each number overwrites this buffer, so `put` must use up its piece before it returns.
  char digits[kU128MaxDigits];
  auto number = [&](u128 v) { put(std::string_view(digits, format_u128(v, digits) - digits)); };
  bool first = true;
  for (const RowsetCacheKeyEntry* e : order) {
    if (!first) put(", ");
    first = false;
    number(e->id);
    if (e->id_range) {
      put(" id[");
      number(e->id_range->start);
      put("..");
      number(e->id_range->end);
      put("]");
    }
    if (e->byte_range) {
      put(" bytes[");
      number(e->byte_range->start);
      put("..");
      number(e->byte_range->end);
      put("]");
    }
  }
  put(" @");
  number(source.start);
  put("..");
  number(source.end);
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::vector<std::uint8_t> rowset_cache_key(const RowsetCacheKeySource& source) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    panic("infallible write");
  }
  // The text goes to the digest through one 64-byte block.
  unsigned char block[64];
  std::size_t used = 0;
  auto flush = [&] {
    if (used != 0 && EVP_DigestUpdate(ctx.get(), block, used) != 1) panic("infallible write");
    used = 0;
  };
  write_key_text(source, [&](std::string_view piece) {
    // `used` is below 64 at the top of each pass, so every pass copies something. With 60 bytes
    // held, a 10-byte piece fills the block with 4 and starts the next with 6.
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), sizeof(block) - used);
      std::memcpy(block + used, piece.data(), n);
      used += n;
      piece.remove_prefix(n);
      if (used == sizeof(block)) flush();
    }
  });
  // Hands over the last, partly filled block; without this the end of the text would be missing
  // from the key.
  flush();
  std::vector<std::uint8_t> key(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), key.data(), &len) != 1 || len != 32) panic("infallible write");
  return key;
}

std::string rowset_cache_key_text(const RowsetCacheKeySource& source) {
  std::string out;
  write_key_text(source, [&](std::string_view piece) { out.append(piece); });
  return out;
}

bool partition_cacheable(std::optional<std::uint64_t> bound, u128 end) {
  if (!bound) return false;
  constexpr u128 kMargin = 3'000'000'000ULL;
  // Widened before the shift, since shifting a 64-bit value by 64 is undefined. A bound of 1 gives
  // 2^64, and a bound of 0 fails the margin check below.
  const u128 limit = static_cast<u128>(*bound) << 64;
  // A bound too small to leave the margin makes nothing cacheable.
  if (limit < kMargin) return false;
  // The margin is taken from the limit, not added to `end`, so an `end` near the top of the range
  // cannot wrap around.
  return end <= limit - kMargin;
}

}  // namespace oskel::queries
