#pragma once

// The file bytes of the "snapshots" channel. The leader cuts the bytes of each Write operation
// into pieces of at most 32 MiB, so that every piece fits one transport message (the transport
// refuses messages above 64 MiB) whether it is compressed or not, and sends each piece as one
// binary message after its Apply command, as a raw deflate stream (RFC 1951, level 7) when the
// exchange compresses. The follower inflates a piece into at most its chunk's width: a stream
// that would give more is refused, so a small message can never make it allocate more than the
// leader's chunk announced.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/std/error.h"

namespace oskel::cluster::snapshots {

// The largest piece of a file sent in one message.
inline constexpr std::uint64_t kPayloadPieceBytes = 33'554'432;
// The deflate level of compressed pieces.
inline constexpr int kDeflateLevel = 7;

// Compression bytes of an Apply command.
inline constexpr std::uint8_t kCompressionNone = 0;
inline constexpr std::uint8_t kCompressionDeflate = 1;

// `bytes` as a raw deflate stream at level 7.
std::string deflate_raw(std::span<const std::uint8_t> bytes);
// The bytes a raw deflate stream holds, at most `limit` of them (PayloadTooLarge naming the limit
// when it holds more, CorruptDeflate when it is not a complete valid stream).
Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> stream,
                                              std::uint64_t limit);

// The range of a chunk request: Included(x) starts at x and Excluded(x) at x + 1, Unbounded at 0;
// Included(y) ends after y, Excluded(y) at y, Unbounded at `end`.
struct RequestedRange {
  bytes::PayloadBound start;
  bytes::PayloadBound end;
};

// The leader's current Write operation, whose bytes go out piece by piece.
struct CurrentPayload {
  bytes::ReplicationOperation operation;  // its action is a Write
  std::shared_ptr<const bytes::ReplicationLeader::Source> source;
  // Where the next piece of an uncut range starts, while bytes remain.
  std::optional<std::uint64_t> remaining_from;
};

// One piece: the operation narrowed to it, its bytes as sent and whether bytes remain after it.
struct PayloadPiece {
  bytes::ReplicationOperation operation;
  std::string bytes;
  bool remaining = false;
};

// The piece of `current` that starts where a request says (or, without one, where the remaining
// range starts, else at the operation's start): InvalidChunkRange (the leader's error) when the
// requested range ends before it starts or lies outside the operation's chunk. Reads the bytes
// from the source and compresses them when `compress`. A `current` that is not a Write is a
// broken invariant ("missing current payload").
Result<PayloadPiece> slice_snapshot_payload(CurrentPayload& current,
                                            const std::optional<RequestedRange>& request,
                                            bool compress);

// The follower's compression gauge: payload bytes after decompression per compressed byte
// received, times 100, saturated to 64 bits (no compressed bytes and some payload: the largest
// value; nothing at all: 0).
std::uint64_t compression_percentage(std::uint64_t compressed, std::uint64_t decompressed);

}  // namespace oskel::cluster::snapshots
