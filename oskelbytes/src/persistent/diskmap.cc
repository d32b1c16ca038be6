/*
 * Builds and reads a compact hash map from 32-bit keys to lists of 32-bit values. The builder
 * collects values per key, replaces overfull lists by a marker, and serialises everything into
 * buckets chosen by key modulo the bucket count. The view answers lookups directly on those bytes
 * by following offsets relative to the start of the map, so writer and view must agree on the
 * layout exactly. A separate function turns a bitmap of 32-bit words into a byte form with short
 * encodings for none and all.
 */
#include "oskel/bytes/persistent/diskmap.h"

#include <algorithm>

#include "oskel/std/byte_reader.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
DiskMap4Builder::DiskMap4Builder(std::uint64_t data_size) {
  // Rounds up to whole units of 4096 before scaling: 100000 becomes 102400, which gives a limit of
  // 102400 / 40960 = 2.
  const std::uint64_t rounded = (data_size + 4095) / 4096 * 4096;
  max_values_per_hash_ = rounded < 40960 ? 1 : rounded / 40960;
}

DiskMap4Builder DiskMap4Builder::with_limit(std::uint64_t max_values_per_hash) {
  DiskMap4Builder b;
  b.max_values_per_hash_ = max_values_per_hash == 0 ? 1 : max_values_per_hash;
  return b;
}

void DiskMap4Builder::insert(std::uint32_t key, std::uint32_t value) {
  DiskMap4BuilderEntry& e = entries_[key];
  if (e.saturated) return;
  const std::uint64_t n = e.values.size();
  // The limit applies to tenths of the value count, not to the count itself. With a limit of 2, a
  // key can reach 20 values; the next insert sees 20 / 10 = 2 and saturates the key, even if that
  // value is already present.
  const std::uint64_t gauge = n < 10 ? 1 : n / 10;
  if (gauge < max_values_per_hash_) {
    e.values.insert(value);
  } else {
    // Saturation is final: later inserts return early, and the marker is the only value written
    // for the key. Whoever reads the values must recognise it.
    e.saturated = true;
    e.values.clear();
    e.values.insert(kDiskMapSaturated);
  }
}

// Saturation on either side wins. Other values go through insert(), so this builder's limit
// applies to the combined list and can saturate a key that neither side had saturated.
void DiskMap4Builder::merge(DiskMap4Builder&& other) {
  for (auto& [key, entry] : other.entries_) {
    if (entry.saturated) {
      // It stands for every value; its stored marker is not a value to insert.
      DiskMap4BuilderEntry& e = entries_[key];
      e.saturated = true;
      e.values.clear();
      e.values.insert(kDiskMapSaturated);
      continue;
    }
    for (std::uint32_t v : entry.values) insert(key, v);
  }
  other.entries_.clear();
}

// Computes the size without building the map, so any layout change in write_to() must be repeated
// here. One key with two values takes 4 for the bucket offset, 8 for its value offset and key, and
// 8 for the values: 20 bytes. An empty map takes 12.
std::uint64_t DiskMap4Builder::encoded_len() const {
  const std::uint64_t k = entries_.size();
  const std::uint64_t b = k >= 8 ? k / 8 : 1;
  std::vector<bool> used(b, false);
  std::uint64_t total = 4 * b;
  for (const auto& [key, entry] : entries_) {
    used[key % b] = true;
    total += 8 + 4 * entry.values.size();
  }
  for (bool u : used)
    if (!u) total += 8;
  return total;
}

// Writes all bucket offsets first, then for each bucket its value offsets, its keys and its
// values. Positions must be computed in a first pass because offsets precede what they point to.
// They count from the start of the map, not of `out`, which may already hold other data.
std::size_t DiskMap4Builder::write_to(std::vector<std::uint8_t>& out) && {
  const std::uint64_t k = entries_.size();
  const std::uint32_t b = static_cast<std::uint32_t>(k >= 8 ? k / 8 : 1);
  struct Bucket {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (value count, key)
    std::vector<std::uint32_t> values;
  };
  std::vector<Bucket> buckets(b);
  for (auto& [key, entry] : entries_) {
    Bucket& bk = buckets[key % b];
    bk.entries.emplace_back(static_cast<std::uint32_t>(entry.values.size()), key);
    bk.values.insert(bk.values.end(), entry.values.begin(), entry.values.end());
  }
  entries_.clear();
  for (Bucket& bk : buckets)
    if (bk.entries.empty()) bk.entries.emplace_back(0, 0);

  const std::size_t before = out.size();
  std::uint64_t o = 4ull * b;
  std::vector<std::uint32_t> bucket_offsets(b);
  std::vector<std::vector<std::uint32_t>> value_offsets(b);
  for (std::uint32_t i = 0; i < b; ++i) {
    bucket_offsets[i] = static_cast<std::uint32_t>(o);
    o += 8ull * buckets[i].entries.size();
    for (const auto& [count, key] : buckets[i].entries) {
      value_offsets[i].push_back(static_cast<std::uint32_t>(o));
      o += 4ull * count;
    }
  }
  out.reserve(before + o);
  for (std::uint32_t off : bucket_offsets) put_le32(out, off);
  for (std::uint32_t i = 0; i < b; ++i) {
    for (std::uint32_t off : value_offsets[i]) put_le32(out, off);
    for (const auto& [count, key] : buckets[i].entries) put_le32(out, key);
    for (std::uint32_t v : buckets[i].values) put_le32(out, v);
  }
  const std::size_t written = out.size() - before;
  if (written != o)
    panic("assertion `left == right` failed\n  left: " + std::to_string(written) +
          "\n right: " + std::to_string(o));
  return written;
}

std::vector<std::uint8_t> DiskMap4Builder::into_bytes() && {
  std::vector<std::uint8_t> out;
  std::move(*this).write_to(out);
  return out;
}

std::uint32_t DiskMap4View::bucket_count() const {
  auto w = word(0);
  // The first bucket begins right behind the table of bucket offsets, so its offset is 4 times the
  // number of buckets.
  return w ? *w / 4 : 0;
}

std::optional<DiskMap4View::Entry> DiskMap4View::locate(std::uint32_t key,
                                                        std::uint32_t b_count) const {
  const Probe p = probe(key, b_count);
  if (p.state != Probe::State::Found) return std::nullopt;
  return p.entry;
}

// Tells a key that is not there (Absent) from offsets that lead outside the map or backwards
// (Damaged); locate() folds both into nullopt.
DiskMap4View::Probe DiskMap4View::probe(std::uint32_t key, std::uint32_t b_count) const {
  const Probe damaged{Probe::State::Damaged, {}};
  if (b_count == 0) return damaged;
  const std::uint32_t b = key % b_count;
  auto start = word(4ull * b);
  if (!start) return damaged;
  auto first = word(*start);  // the bucket's first value offset
  if (!first || *first < *start) return damaged;
  // Each entry has 8 bytes, an offset and a key, ahead of the first value. A bucket at 4 whose
  // first value offset is 12 has (12 - 4) / 8 = 1 entry, with its key at 8.
  const std::uint64_t e = (std::uint64_t(*first) - *start) / 8;
  // The bucket's e keys follow its e value offsets; the walk ends with them (the reader's check
  // is the loop's only one: the compressor walks a bucket for every text it looks up).
  auto keys = ByteReader(map_, static_cast<std::size_t>(*start + 4 * e)).sub(4 * e);
  if (!keys) return damaged;
  for (std::uint64_t i = 0; const auto k = keys->le32(); ++i) {
    if (*k != key) continue;
    auto from = word(*start + 4 * i);
    if (!from) return damaged;
    // No value count is stored. A list ends where the next one begins: at the next key's offset,
    // at the next bucket's start for a bucket's last key, or at the end of the map for the last
    // bucket.
    std::optional<std::uint32_t> to;
    if (i + 1 < e) {
      to = word(*start + 4 * (i + 1));
    } else if (b + 1 < b_count) {
      to = word(4ull * (b + 1));
    } else {
      to = static_cast<std::uint32_t>(std::min<std::uint64_t>(map_.size(), 0xFFFFFFFFu));
    }
    if (!to) return damaged;
    return Probe{Probe::State::Found, Entry{*from, *to}};
  }
  return Probe{Probe::State::Absent, {}};
}

std::optional<std::span<const std::uint8_t>> DiskMap4View::find(std::uint32_t key) const {
  auto entry = locate(key);
  // probe() does not compare the two offsets with each other or with the map's size, so this test
  // must precede subspan().
  if (!entry || entry->to < entry->from || entry->to > map_.size()) return std::nullopt;
  const std::uint64_t len = (entry->to - entry->from) / 4 * 4;
  return map_.subspan(entry->from, len);
}

std::optional<std::vector<std::uint32_t>> DiskMap4View::values(std::uint32_t key) const {
  auto raw = find(key);
  if (!raw) return std::nullopt;
  std::vector<std::uint32_t> out;
  ByteReader r(*raw);
  for (auto v = r.le32(); v; v = r.le32()) out.push_back(*v);
  return out;
}

// Returns an empty vector if no bit is set, the single byte 0xFF if all nbits are, and the full
// bitmap otherwise. Bits past nbits in the last word are ignored. The order within a byte changes:
// word bits count from the lowest, output bits from the highest, so page 10 becomes 0x80 >> 2 =
// 0x20 in byte 1.
std::vector<std::uint8_t> bitmap_index_output(std::span<const std::uint32_t> words,
                                              std::uint64_t nbits) {
  bool any = false, all = true;
  const std::uint64_t full = nbits / 32;
  for (std::uint64_t w = 0; w < full; ++w) {
    any |= words[w] != 0;
    all &= words[w] == 0xFFFFFFFFu;
  }
  if (const std::uint64_t rest = nbits % 32; rest != 0) {
    const std::uint32_t mask = (1u << rest) - 1;
    any |= (words[full] & mask) != 0;
    all &= (words[full] & mask) == mask;
  }
  if (!any) return {};
  if (all) return {0xFF};
  std::vector<std::uint8_t> out((nbits + 7) / 8, 0);
  for (std::uint64_t w = 0; w < (nbits + 31) / 32; ++w) {
    std::uint32_t bits = words[w];
    // Stray high bits would index past the output: with 33 bits it has 5 bytes, and page 40 would
    // land in byte 5.
    if (w == full && nbits % 32 != 0) bits &= (1u << (nbits % 32)) - 1;
    while (bits != 0) {
      const std::uint64_t page = w * 32 + static_cast<std::uint64_t>(__builtin_ctz(bits));
      out[page / 8] |= static_cast<std::uint8_t>(0x80u >> (page % 8));
      // Clears the lowest set bit, so the loop runs once per set page rather than once per bit.
      bits &= bits - 1;
    }
  }
  return out;
}

}  // namespace oskel::bytes
