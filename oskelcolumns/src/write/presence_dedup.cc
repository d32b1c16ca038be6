/*
 * Finds a presence stream that was recorded before with the same bytes, so that its id can be used
 * again. A 32-byte fingerprint of the value count and the last runs narrows the search, and a
 * comparison of the full bytes decides. `find` answers from what earlier calls of `record` stored,
 * and adds up the bytes reused.
 */
#include "oskel/columns/write/presence_dedup.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

namespace {

// Streams that differ only before their last 512 runs can share a fingerprint; `find` tells them
// apart by their bytes.
constexpr std::size_t kFingerprintRuns = 512;

struct RunFacts {
  bool repeat;
  std::uint64_t count;
  std::uint8_t value;  // a repeat's value, or a singles run's first value
};

// The runs of a presence stream, as its writer produced them: byte values of width 1 (a zero
// repeat has no value byte).
std::vector<RunFacts> presence_runs(std::span<const std::uint8_t> runs) {
  std::vector<RunFacts> out;
  std::size_t at = 0;
  while (at < runs.size()) {
    const std::uint8_t b0 = runs[at];
    RunFacts f{};
    std::size_t width = 0;
    // A short repeat has a one-byte head: the top bit, three bits of width code, four bits of
    // count less 3. 0x92 is code 1 with 5 copies.
    if ((b0 & 0x80) != 0) {
      f.repeat = true;
      width = kRepeatWidths[(b0 >> 4) & 7];
      f.count = (b0 & 0x0F) + 3u;
      at += 1;
    } else {
      if (at + 1 >= runs.size()) panic("all values u8");
      // Any other head has two bytes, the high one first. 0x48 0x01 has the repeat bit 0x4000,
      // code 1 and count 1 + 19 = 20; 0x00 0x02 is a singles run of 3.
      const std::uint32_t h = (std::uint32_t{b0} << 8) | runs[at + 1];
      const std::uint32_t code = (h >> 11) & 7;
      f.repeat = (h & 0x4000) != 0;
      width = f.repeat ? kRepeatWidths[code] : kSinglesWidths[code];
      f.count = (h & 0x7FF) + (f.repeat ? 19u : 1u);
      at += 2;
    }
    if (width > 1) panic("all values u8");
    // A repeat stores its value once, a singles run each of its values.
    const std::size_t payload = f.repeat ? width : width * f.count;
    if (at + payload > runs.size()) panic("all values u8");
    // A repeat of zeros may end the stream, so there may be no byte at `at` to read.
    f.value = width == 0 ? 0 : runs[at];
    at += payload;
    out.push_back(f);
  }
  return out;
}

// Folds the eight bytes of `v` into the ring of 32, lowest first, wrapping at its end.
void xor_u64(PresenceFingerprint& f, std::size_t d, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) f[(d + i) % 32] ^= static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

PresenceFingerprint presence_fingerprint(std::uint64_t count, std::span<const std::uint8_t> runs) {
  PresenceFingerprint f;
  f.fill(0x99);
  xor_u64(f, 0, count);
  const std::vector<RunFacts> facts = presence_runs(runs);
  std::size_t d = 8;
  std::uint64_t s = 0;
  std::uint64_t r = 0;
  const std::size_t visited = std::min(facts.size(), kFingerprintRuns);
  for (std::size_t k = 0; k < visited; ++k) {
    // Walks from the last run back. Each run covers nine bytes, eight for a number and one for its
    // value, so the starts go 8, 17, 26, 3; as 9 and 32 share no factor, a start recurs only after
    // 32 runs.
    const RunFacts& run = facts[facts.size() - 1 - k];
    if (run.repeat) {
      // A repeat adds its ordinal among the repeats met so far, a singles run its count.
      ++r;
      xor_u64(f, d, r);
    } else {
      xor_u64(f, d, run.count);
      ++s;
    }
    f[(d + 8) % 32] ^= run.value;
    d = (d + 9) % 32;
  }
  xor_u64(f, d, s);
  xor_u64(f, d + 8, r);
  return f;
}

std::size_t PresenceDedupTable::Hash::operator()(const PresenceFingerprint& f) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(f.data(), f.size(), seed));
}

PresenceDedupTable::PresenceDedupTable() : table_(0, Hash{platform::random_u64()}) {}

std::optional<bytes::DataStreamId> PresenceDedupTable::find(std::uint64_t count,
                                                            std::span<const std::uint8_t> runs) {
  // Spares parsing the runs while nothing is recorded.
  if (table_.empty()) return std::nullopt;
  auto it = table_.find(presence_fingerprint(count, runs));
  if (it == table_.end()) return std::nullopt;
  for (const Candidate& c : it->second) {
    // Equal runs are equal bytes: a presence stream's writer has one encoding for each run list.
    if (!std::equal(c.runs.begin(), c.runs.end(), runs.begin(), runs.end())) {
      runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnsDedupFalsePositive).increment();
      continue;
    }
    runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnsDedupReusedBytes).add(c.id.len);
    reused_bytes_ += c.id.len;
    return c.id;
  }
  return std::nullopt;
}

// Keeps its own copy of the bytes, so the caller's buffer may go. It does not look for an equal
// entry; calling `find` first avoids storing one twice.
void PresenceDedupTable::record(std::uint64_t count, std::span<const std::uint8_t> runs,
                                bytes::DataStreamId id) {
  table_[presence_fingerprint(count, runs)].push_back(
      Candidate{std::vector<std::uint8_t>(runs.begin(), runs.end()), id});
}

}  // namespace oskel::columns
