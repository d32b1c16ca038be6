/*
 * Cuts the chunk of a Write into pieces of at most kPayloadPieceBytes, compressed with raw deflate
 * if asked, and inflates such streams again under a size limit. slice_snapshot_payload keeps its
 * progress in CurrentPayload::remaining_from, so calls without a request walk the chunk from front
 * to back and must not overlap on one payload. deflate_raw and inflate_raw have to agree on
 * kRawWindowBits, since a raw stream has no header to tell.
 */
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"

namespace oskel::cluster::snapshots {

namespace {

// Raw deflate: no zlib or gzip wrapper.
constexpr int kRawWindowBits = -15;
// The output grows by at least this much, and doubles once it is larger.
constexpr std::size_t kInflateStep = 1 << 16;

// zlib can leave msg null, as when the input merely runs out; the fallback covers that.
Error corrupt(const z_stream& z, const char* fallback) {
  return ClusterError::corrupt_deflate(z.msg != nullptr ? z.msg : fallback).to_error();
}

}  // namespace

std::string deflate_raw(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    panic("deflate cannot start");
  }
  // Called after the init because the bound depends on its settings; with this much room one
  // Z_FINISH call must reach the end.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) panic("deflate did not finish within its bound");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Returns at most limit bytes, and fewer is not an error. A stream that would give more, stops
// early, is damaged or is followed by other bytes fails.
Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> stream,
                                              std::uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, kRawWindowBits) != Z_OK) panic("inflate cannot start");
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<std::uint8_t> out;
  // The chunk's width up front, as the operation announced it; never more.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kPayloadPieceBytes)));
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::size_t produced = 0;
  for (;;) {
    // With a limit of 0 the buffer starts empty, so the probe runs at once.
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Full: one more byte would go beyond the chunk. A stream that ends here is fine.
        std::uint8_t probe = 0;
        z.next_out = &probe;
        z.avail_out = 1;
        const int rc = inflate(&z, Z_FINISH);
        if (rc == Z_STREAM_END && z.avail_out == 1) break;
        // A byte that landed in the probe means too much output, whatever rc says.
        if (z.avail_out == 0) return fail(ClusterError::payload_too_large(limit).to_error());
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
          return fail(corrupt(z, "the stream ends early"));
        }
        return fail(corrupt(z, "invalid stream"));
      }
      // 40000 bytes become 105536 and 100000 become 200000, unless limit is lower.
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit, out.size() + std::max(kInflateStep, out.size()))));
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&z, Z_FINISH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // With Z_FINISH a full output also gives Z_BUF_ERROR, and the loop then grows the buffer; with
    // room left it means the input ran out.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) return fail(corrupt(z, "the stream ends early"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(corrupt(z, "invalid stream"));
  }
  if (z.avail_in != 0) return fail(corrupt(z, "bytes after the end of the stream"));
  out.resize(produced);
  return out;
}

Result<PayloadPiece> slice_snapshot_payload(CurrentPayload& current,
                                            const std::optional<RequestedRange>& request,
                                            bool compress) {
  auto* write = std::get_if<bytes::Action::Write>(&current.operation.action.value);
  if (write == nullptr || current.source == nullptr) panic("missing current payload");
  const bytes::ByteRange whole = write->chunk;
  // Without a request the piece starts where the last one stopped, or at the chunk's start.
  std::uint64_t start = current.remaining_from.value_or(whole.start);
  std::uint64_t end = whole.end;
  // The bounds become a half-open range: Excluded 9 to Included 19 is 10 to 20.
  if (request) {
    using K = bytes::PayloadBound::Kind;
    switch (request->start.kind) {
      case K::Included: start = request->start.position; break;
      case K::Excluded:
        // Adding 1 to the largest position would wrap to 0.
        if (request->start.position == std::numeric_limits<std::uint64_t>::max()) {
          return fail(
              bytes::ReplicationLeaderError(bytes::ReplicationLeaderError::Kind::InvalidChunkRange)
                  .to_error());
        }
        start = request->start.position + 1;
        break;
      case K::Unbounded: start = 0; break;
    }
    switch (request->end.kind) {
      case K::Included:
        if (request->end.position == std::numeric_limits<std::uint64_t>::max()) {
          return fail(
              bytes::ReplicationLeaderError(bytes::ReplicationLeaderError::Kind::InvalidChunkRange)
                  .to_error());
        }
        end = request->end.position + 1;
        break;
      case K::Excluded: end = request->end.position; break;
      case K::Unbounded: end = whole.end; break;
    }
    // Only bytes of this operation are served, however the follower names them.
    if (end < start || start < whole.start || end > whole.end) {
      return fail(
          bytes::ReplicationLeaderError(bytes::ReplicationLeaderError::Kind::InvalidChunkRange)
              .to_error());
    }
  }
  // The length is compared because start plus the piece size could overflow near the top of the
  // range.
  const std::uint64_t piece_end =
      end - start > kPayloadPieceBytes ? start + kPayloadPieceBytes : end;
  // A copy: only the piece's chunk is narrowed, and current keeps the whole one for later calls to
  // check against.
  PayloadPiece piece{current.operation, std::string(), false};
  std::get<bytes::Action::Write>(piece.operation.action.value).chunk = {start, piece_end};
  if (compress) {
    auto bytes_read = bytes::ReplicationLeader::read_payload(*current.source, start, piece_end);
    if (!bytes_read) return fail(bytes_read.error().to_error());
    piece.bytes = deflate_raw(*bytes_read);
  } else {
    // Uncompressed, the file's bytes go straight into the message that carries them.
    std::optional<bytes::ReplicationLeaderError> failed;
    // The piece's length, not the one the callback is given: the standard library of GCC 12
    // hands it the string's new capacity, which is larger when a short string grows (16 to 29
    // bytes become 30), and the piece would read past its range.
    const std::size_t n = piece_end - start;
    // The callback can only return a length, so an error leaves through failed and the string is
    // cut to 0.
    piece.bytes.resize_and_overwrite(n, [&](char* data, std::size_t) {
      auto r = bytes::ReplicationLeader::read_payload_into(
          *current.source, start, {reinterpret_cast<std::uint8_t*>(data), n});
      if (!r) {
        failed = std::move(r).error();
        return std::size_t{0};
      }
      return n;
    });
    if (failed) return fail(failed->to_error());
  }
  // Measured against the requested end: a request served in full clears remaining_from even if the
  // chunk goes on.
  piece.remaining = piece_end < end;
  if (piece.remaining) {
    current.remaining_from = piece_end;
  } else {
    current.remaining_from.reset();
  }
  return piece;
}

// 200 bytes from 50 compressed give 400. With nothing compressed the division yields infinity or
// NaN, as doubles do, and saturate_to_u64 receives that.
std::uint64_t compression_percentage(std::uint64_t compressed, std::uint64_t decompressed) {
  const double quotient =
      static_cast<double>(decompressed) / static_cast<double>(compressed) * 100.0;
  return saturate_to_u64(quotient);
}

}  // namespace oskel::cluster::snapshots
