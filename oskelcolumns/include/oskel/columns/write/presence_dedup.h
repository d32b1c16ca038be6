#pragma once

// The presence deduplication table of one column span being built: columns whose values lie in
// exactly the same rows have byte-equal presence streams, and every such stream after the first
// is referenced instead of written again.
//
// Streams are found by a 32-byte fingerprint of their runs taken from the end (at most 512 runs:
// the ordinal of each repeat and its value, each singles run's count and first value, and the
// count given with the stream); candidates with the same fingerprint are compared in full. The
// bytes reused and the failed comparisons are counted in COLUMNS_DEDUP_REUSED_BYTES and
// COLUMNS_DEDUP_FALSE_POSITIVE.

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"

namespace oskel::columns {

using PresenceFingerprint = std::array<std::uint8_t, 32>;

// The fingerprint of a presence stream (the run-length runs of a bitmap) given with `count`.
PresenceFingerprint presence_fingerprint(std::uint64_t count, std::span<const std::uint8_t> runs);

class PresenceDedupTable final : public bytes::PresenceDedup {
 public:
  PresenceDedupTable();

  std::optional<bytes::DataStreamId> find(std::uint64_t count,
                                          std::span<const std::uint8_t> runs) override;
  void record(std::uint64_t count, std::span<const std::uint8_t> runs,
              bytes::DataStreamId id) override;

  // The total length of the streams referenced again.
  std::uint64_t reused_bytes() const { return reused_bytes_; }

 private:
  struct Candidate {
    std::vector<std::uint8_t> runs;
    bytes::DataStreamId id;
  };
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(const PresenceFingerprint& f) const noexcept;
  };
  boost::unordered_flat_map<PresenceFingerprint, std::vector<Candidate>, Hash> table_;
  std::uint64_t reused_bytes_ = 0;
};

}  // namespace oskel::columns
