#pragma once

// The stored bytes of one record. In a paged file a record may cross page frames, so its bytes
// lie in several pieces of the mapped file; `ChunkedPayload` presents the pieces as one stream
// without copying. `PayloadReader` reads a payload in place when it is contiguous and through a
// fixed-size buffer otherwise.
//
// The chunk ranges are built by the file readers from their own framing, which they have already
// bounds-checked; a range outside the buffer is an internal invariant and stops the program.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace oskel::bytes {

// The default capacity of a payload reader's buffer: room for the largest framed Snappy chunk.
inline constexpr std::size_t kDefaultPayloadBufferCapacity = 1234;

struct ChunkRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
};

class ChunkedPayload {
 public:
  // The whole buffer is the payload (no chunk list).
  static ChunkedPayload whole(std::span<const std::uint8_t> buffer);
  // The payload is the concatenation of `chunks` within `buffer` (at least one).
  static ChunkedPayload from_chunks(std::span<const std::uint8_t> buffer,
                                    std::vector<ChunkRange> chunks);

  // Two words that travel with the payload for the code that built it.
  std::pair<std::uint64_t, std::uint64_t> owner{0, 0};

  bool is_contiguous() const { return chunks_.size() <= 1; }
  // The payload's bytes as one slice when there is at most one chunk.
  std::optional<std::span<const std::uint8_t>> contiguous() const;
  std::size_t chunk_count() const { return chunks_.size(); }
  std::span<const std::uint8_t> buffer() const { return buffer_; }

  // Copies up to `dest.size()` bytes; 0 at the end of the payload.
  std::size_t read(std::span<std::uint8_t> dest);
  // Consumes n bytes of the current chunk (stops the program if fewer remain in it).
  void advance(std::size_t n);
  std::uint64_t remaining_len() const;
  // The unread part of the current chunk.
  std::span<const std::uint8_t> current_chunk() const;
  // The chunks after the current one, untouched so far (ranges within `buffer()`).
  std::span<const ChunkRange> following_chunks() const {
    if (index_ + 1 >= chunks_.size()) return {};
    return std::span<const ChunkRange>(chunks_).subspan(index_ + 1);
  }
  // Total payload length.
  std::uint64_t len() const;

  std::string debug() const;

 private:
  ChunkedPayload(std::span<const std::uint8_t> buffer, std::vector<ChunkRange> chunks);
  ChunkRange chunk_at(std::size_t i) const;
  std::size_t last_index() const { return chunks_.empty() ? 0 : chunks_.size() - 1; }

  std::span<const std::uint8_t> buffer_;
  std::vector<ChunkRange> chunks_;
  std::size_t index_ = 0;
  std::size_t pos_ = 0;
};

// Appends all unread bytes of the payload to `out` (one copy) and returns the consumed payload.
ChunkedPayload read_payload_to_end(ChunkedPayload payload, std::vector<std::uint8_t>& out);
ChunkedPayload read_payload_to_end(ChunkedPayload payload, std::string& out);

// The buffer choice of a payload reader: an explicit capacity or the default.
struct PayloadBufferOption {
  std::optional<std::size_t> capacity;
  static PayloadBufferOption default_capacity() { return {}; }
  static PayloadBufferOption with_capacity(std::size_t n) { return {n}; }
};

// A reader over one payload: in place when contiguous, else buffered.
class PayloadReader {
 public:
  PayloadReader(ChunkedPayload payload, PayloadBufferOption option);

  bool in_place() const { return in_place_; }
  // The in-place bytes (only when in_place()).
  std::span<const std::uint8_t> slice() const { return *payload_.contiguous(); }
  ChunkedPayload& payload() { return payload_; }
  const ChunkedPayload& payload() const { return payload_; }
  std::size_t capacity() const { return capacity_; }

  // Copies up to `dest.size()` bytes; 0 at the end of the payload.
  std::size_t read(std::span<std::uint8_t> dest);
  // Fills `dest` completely: the number of bytes read, which is less only at the end.
  std::size_t read_full(std::span<std::uint8_t> dest);

 private:
  ChunkedPayload payload_;
  bool in_place_;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t filled_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace oskel::bytes
