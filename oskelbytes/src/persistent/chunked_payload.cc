/*
 * Keeps a read cursor over a borrowed byte buffer, taken either whole or as a list of ranges that
 * read as one stream. The cursor is the pair index_ and pos_, the current chunk and the offset
 * inside it; reading, advancing and remaining_len work from it, while len and contiguous ignore
 * it. PayloadReader wraps such a payload and adds a buffer of its own unless the payload is
 * contiguous. The bytes are viewed through a span, so the caller has to keep them alive.
 */
#include "oskel/bytes/persistent/chunked_payload.h"

#include <algorithm>
#include <cstring>

#include "oskel/std/panic.h"

namespace oskel::bytes {

ChunkedPayload::ChunkedPayload(std::span<const std::uint8_t> buffer, std::vector<ChunkRange> chunks)
    : buffer_(buffer), chunks_(std::move(chunks)) {
  // Later subspan and memcpy calls rely on this check and do none of their own. For a buffer of 10
  // bytes, 4..10 and the empty 5..5 pass, 4..11 panics. Order and overlap of the chunks are not
  // checked.
  for (const ChunkRange& c : chunks_)
    if (c.start > c.end || c.end > buffer_.size())
      panic("chunk range " + std::to_string(c.start) + ".." + std::to_string(c.end) +
            " is out of bounds for a buffer of " + std::to_string(buffer_.size()) + " bytes");
}

ChunkedPayload ChunkedPayload::whole(std::span<const std::uint8_t> buffer) {
  // An empty chunk list stands for the whole buffer; chunk_at turns it into 0..size.
  return ChunkedPayload(buffer, {});
}

ChunkedPayload ChunkedPayload::from_chunks(std::span<const std::uint8_t> buffer,
                                           std::vector<ChunkRange> chunks) {
  // An empty list would otherwise be taken as the whole buffer.
  if (chunks.empty()) panic("attempt to create a chunked payload with zero chunks");
  return ChunkedPayload(buffer, std::move(chunks));
}

ChunkRange ChunkedPayload::chunk_at(std::size_t i) const {
  if (chunks_.empty()) return {0, buffer_.size()};
  return chunks_[i];
}

std::optional<std::span<const std::uint8_t>> ChunkedPayload::contiguous() const {
  if (!is_contiguous()) return std::nullopt;
  // This is the full chunk even after part of it has been read; current_chunk gives the unread
  // rest.
  const ChunkRange c = chunk_at(0);
  return buffer_.subspan(c.start, c.size());
}

std::span<const std::uint8_t> ChunkedPayload::current_chunk() const {
  const ChunkRange c = chunk_at(index_);
  return buffer_.subspan(c.start + pos_, c.size() - pos_);
}

std::size_t ChunkedPayload::read(std::span<std::uint8_t> dest) {
  std::size_t copied = 0;
  while (copied < dest.size()) {
    ChunkRange c = chunk_at(index_);
    // The step to the next chunk is made here, at the start of a pass, which also skips empty
    // chunks. With chunks 0..3 and 5..9 and a dest of 5 bytes, the passes copy 3 bytes, step on,
    // then copy 2 from offset 5.
    if (pos_ == c.size()) {
      if (index_ < last_index()) {
        ++index_;
        pos_ = 0;
        continue;
      }
      break;
    }
    const std::size_t n = std::min(dest.size() - copied, c.size() - pos_);
    std::memcpy(dest.data() + copied, buffer_.data() + c.start + pos_, n);
    pos_ += n;
    copied += n;
  }
  return copied;
}

void ChunkedPayload::advance(std::size_t n) {
  const ChunkRange c = chunk_at(index_);
  const std::size_t remaining = c.size() - pos_;
  // Unlike read, one call can't cross a chunk boundary.
  if (n > remaining) panic("assertion failed: cnt <= remaining");
  // Using up a chunk moves to the next one at once; in the last chunk pos_ stays at its size,
  // which marks the end.
  if (n == remaining && index_ < last_index()) {
    ++index_;
    pos_ = 0;
  } else {
    pos_ += n;
  }
}

std::uint64_t ChunkedPayload::remaining_len() const {
  std::uint64_t n = chunk_at(index_).size() - pos_;
  for (std::size_t i = index_ + 1; i < chunks_.size(); ++i) n += chunks_[i].size();
  return n;
}

std::uint64_t ChunkedPayload::len() const {
  if (chunks_.empty()) return buffer_.size();
  std::uint64_t n = 0;
  for (const ChunkRange& c : chunks_) n += c.size();
  return n;
}

std::string ChunkedPayload::debug() const {
  return "ChunkedPayload { len: " + std::to_string(len()) +
         ", chunks: " + std::to_string(chunks_.size()) + " }";
}

namespace {
template <class Buf>
ChunkedPayload read_to_end(ChunkedPayload payload, Buf& out) {
  // The slice only tells which path to take. The bytes come from current_chunk, so those already
  // read are not appended again.
  if (auto slice = payload.contiguous()) {
    auto rest = payload.current_chunk();
    out.insert(out.end(), rest.begin(), rest.end());
    payload.advance(rest.size());
    return payload;
  }
  // What out already holds is kept; new bytes go after it.
  const std::size_t before = out.size();
  const std::size_t want = static_cast<std::size_t>(payload.remaining_len());
  out.resize(before + want);
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n = payload.read(
        std::span(reinterpret_cast<std::uint8_t*>(out.data()) + before + got, want - got));
    if (n == 0) break;
    got += n;
  }
  out.resize(before + got);
  return payload;
}
}  // namespace

ChunkedPayload read_payload_to_end(ChunkedPayload payload, std::vector<std::uint8_t>& out) {
  return read_to_end(std::move(payload), out);
}
ChunkedPayload read_payload_to_end(ChunkedPayload payload, std::string& out) {
  return read_to_end(std::move(payload), out);
}

PayloadReader::PayloadReader(ChunkedPayload payload, PayloadBufferOption option)
    : payload_(std::move(payload)), in_place_(payload_.is_contiguous()) {
  // A contiguous payload needs no buffer, so a capacity of 0 panics only for the others.
  if (in_place_) return;
  capacity_ = option.capacity.value_or(kDefaultPayloadBufferCapacity);
  if (capacity_ == 0) panic("fixed sized buffers must be given an initial capacity");
}

std::size_t PayloadReader::read(std::span<std::uint8_t> dest) {
  if (dest.empty()) return 0;
  if (in_place_) return payload_.read(dest);
  // Refilling or bypassing is allowed only once the buffer is drained, or bytes would come out of
  // order.
  if (pos_ == filled_) {
    // A read at least as large as the buffer bypasses it.
    if (dest.size() >= capacity_) return payload_.read(dest);
    if (buf_.empty()) buf_.resize(capacity_);
    filled_ = payload_.read(buf_);
    pos_ = 0;
    if (filled_ == 0) return 0;
  }
  // May return less than asked: with 3 bytes left buffered and a dest of 10 it returns 3.
  // read_full loops for callers that need the whole dest filled.
  const std::size_t n = std::min(dest.size(), filled_ - pos_);
  std::memcpy(dest.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::size_t PayloadReader::read_full(std::span<std::uint8_t> dest) {
  std::size_t got = 0;
  while (got < dest.size()) {
    const std::size_t n = read(dest.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace oskel::bytes
