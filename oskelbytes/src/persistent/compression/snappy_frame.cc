#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/compression/snappy_frame_into.h"
#include "oskel/bytes/persistent/compression/snappy_incompressible.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

constexpr std::uint8_t kTypeCompressed = 0x00;
constexpr std::uint8_t kTypeUncompressed = 0x01;
constexpr std::uint8_t kTypePadding = 0xFE;

// A chunk head: the type byte, then the 24-bit little-endian length; one little-endian word.
void store_head(std::uint8_t* p, std::uint8_t type, std::uint32_t len, std::uint32_t masked) {
  store_u32_le(p, std::uint32_t{type} | len << 8);
  store_u32_le(p + 4, masked);
}

std::uint32_t head_len(const std::uint8_t* head) { return load_u32_le(head) >> 8; }

// Whether the thread's last chunk was stored. Chunks that follow one another are mostly alike:
// the screen below is tried after a stored chunk only, so that texts that compress do not pay
// for it as well.
thread_local bool t_last_stored = true;

// Frames one input chunk into `dst` (room for 8 + MaxCompressedLength(n)); the framed size.
std::size_t frame_chunk(std::span<const std::uint8_t> chunk, std::uint8_t* dst) {
  const std::size_t n = chunk.size();
  // A chunk shown to stay stored is not compressed only to be stored after all; its checksum is
  // taken as it is copied.
  if (t_last_stored && snappy_surely_incompressible(chunk)) {
    const std::uint32_t masked = snappy_mask_crc(crc32c_copy(dst + 8, chunk));
    store_head(dst, kTypeUncompressed, static_cast<std::uint32_t>(n + 4), masked);
    return n + 8;
  }
  const std::uint32_t masked = snappy_mask_crc(crc32c(chunk));
  std::size_t clen = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), n,
                      reinterpret_cast<char*>(dst + 8), &clen);
  t_last_stored = clen >= n - n / 8;
  if (!t_last_stored) {
    store_head(dst, kTypeCompressed, static_cast<std::uint32_t>(clen + 4), masked);
    return clen + 8;
  }
  std::memcpy(dst + 8, chunk.data(), n);
  store_head(dst, kTypeUncompressed, static_cast<std::uint32_t>(n + 4), masked);
  return n + 8;
}

// A frame cut short: the record's framing gives the payload's exact length.
Error truncated() {
  return corrupt_data_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

}  // namespace

std::uint32_t snappy_mask_crc(std::uint32_t c) { return ((c >> 15) | (c << 17)) + 0xA282EAD8u; }

namespace {
std::vector<ErrorValue> snappy_values(const SnappyError& e) {
  using K = SnappyError::Kind;
  std::vector<ErrorValue> v{ErrorText{e.src}, e.op};
  switch (e.kind) {
    case K::BufferTooSmall:
      v.emplace_back(e.given);
      v.emplace_back(e.min);
      break;
    case K::UnsupportedChunkType: v.emplace_back(std::uint64_t{e.byte}); break;
    case K::UnsupportedChunkLength:
      v.emplace_back(e.len);
      v.emplace_back(ErrorText{e.header ? "true" : "false"});
      break;
    case K::Checksum:
      v.emplace_back(std::uint64_t{e.expected});
      v.emplace_back(std::uint64_t{e.got});
      break;
    case K::Io:
      if (e.inner) v.emplace_back(*e.inner);
      break;
  }
  return v;
}
}  // namespace

std::string SnappyError::message() const {
  const auto values = snappy_values(*this);
  return format_error_sentence(kVariants[static_cast<int>(kind)], values);
}

std::string SnappyError::debug() const {
  const auto values = snappy_values(*this);
  return format_error_debug(kVariants[static_cast<int>(kind)], values, std::nullopt);
}

Error SnappyError::to_io_error() const {
  switch (kind) {
    case Kind::BufferTooSmall: return io_error(IoErrorKind::Other, message()).with_detail(*this);
    case Kind::Io: return io_error(io_error_kind(*inner), message(), *inner).with_detail(*this);
    default: return corrupt_data_error(IoErrorKind::InvalidData, message()).with_detail(*this);
  }
}

// ---- writer ----

Result<std::size_t> SnappyFrameWriter::read(std::span<std::uint8_t> out) {
  std::size_t written = 0;
  while (written < out.size()) {
    if (pending_pos_ < pending_.size()) {
      const std::size_t n = std::min(out.size() - written, pending_.size() - pending_pos_);
      std::memcpy(out.data() + written, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      written += n;
      continue;
    }
    if (pos_ == input_.size()) break;
    auto chunk = input_.subspan(pos_, std::min(kSnappyInputChunk, input_.size() - pos_));
    const std::size_t worst = 8 + snappy::MaxCompressedLength(chunk.size());
    if (out.size() - written >= worst) {
      written += frame_chunk(chunk, out.data() + written);
    } else {
      pending_.resize(worst);
      pending_.resize(frame_chunk(chunk, pending_.data()));
      pending_pos_ = 0;
    }
    pos_ += chunk.size();
  }
  return written;
}

Result<std::size_t> snappy_frame_encode(std::span<const std::uint8_t> input,
                                        std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  out.resize(before + snappy_frame_max_len(input.size()));
  SnappyFrameWriter w(input);
  std::size_t total = 0;
  while (true) {
    auto n = w.read(std::span(out).subspan(before + total));
    if (!n) {
      out.resize(before);
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    total += *n;
  }
  out.resize(before + total);
  return total;
}

std::size_t snappy_frame_into(std::span<const std::uint8_t> input, std::uint8_t* dst) {
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < input.size(); pos += kSnappyInputChunk) {
    total += frame_chunk(input.subspan(pos, std::min(kSnappyInputChunk, input.size() - pos)),
                         dst + total);
  }
  return total;
}

// ---- reader ----

SnappyFrameReader::SnappyFrameReader(ChunkedPayload payload, SnappyReadBuffers buffers)
    : source_(std::move(payload), PayloadBufferOption::default_capacity()),
      bufs_(std::move(buffers)) {
  if (source_.in_place()) slice_ = source_.slice();
}

SnappyError SnappyFrameReader::error(SnappyError::Kind kind, const char* op) const {
  SnappyError e;
  e.kind = kind;
  e.op = op;
  e.src = source_.in_place()
              ? "PersistentReadPayload { src: " + source_.payload().debug() + " }"
              : "PersistentReadPayloadReader { src: " + source_.payload().debug() + " }";
  return e;
}

std::span<std::uint8_t> SnappyFrameReader::decoded_buffer(std::size_t n) {
  if (n > kSnappyDecodedBuffer)
    panic("attempt to advance past fixed capacity (" + std::to_string(n) + " > " +
          std::to_string(kSnappyDecodedBuffer) + ")");
  if (bufs_.decoded.size() < kSnappyDecodedBuffer) bufs_.decoded.resize(kSnappyDecodedBuffer);
  return std::span(bufs_.decoded).first(n);
}

std::span<std::uint8_t> SnappyFrameReader::chunk_buffer(std::size_t n) {
  if (n > kDefaultPayloadBufferCapacity)
    panic("attempt to advance past fixed capacity (" + std::to_string(n) + " > " +
          std::to_string(kDefaultPayloadBufferCapacity) + ")");
  if (bufs_.chunk.size() < kDefaultPayloadBufferCapacity)
    bufs_.chunk.resize(kDefaultPayloadBufferCapacity);
  return std::span(bufs_.chunk).first(n);
}

Result<void, SnappyError> SnappyFrameReader::read_exact(std::span<std::uint8_t> dest,
                                                        const char* op) {
  const std::size_t got = source_.read_full(dest);
  consumed_ += got;
  if (got != dest.size()) {
    SnappyError e = error(SnappyError::Kind::Io, op);
    e.inner = truncated();
    return fail(std::move(e));
  }
  return {};
}

Result<std::size_t> SnappyFrameReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  while (true) {
    if (decoded_pos_ < decoded_len_) {
      const std::size_t n = std::min(out.size(), decoded_len_ - decoded_pos_);
      std::memcpy(out.data(), bufs_.decoded.data() + decoded_pos_, n);
      decoded_pos_ += n;
      returned_ += n;
      return n;
    }
    auto r = read_chunk(out);
    if (!r) return fail(std::move(r).error());
    if (!r->has_value()) return 0;  // end of the payload
    if (**r > 0) {
      returned_ += **r;
      return **r;
    }
    // An empty chunk, or one decoded into the internal buffer: go round.
  }
}

// One chunk: decoded straight into `out` (its length), or into the decoded buffer (0 with
// decoded_len_ set), or nothing at the end of the payload.
Result<std::optional<std::size_t>> SnappyFrameReader::read_chunk(std::span<std::uint8_t> out) {
  using K = SnappyError::Kind;
  const bool single = source_.in_place();
  auto fail_with = [&](SnappyError e) -> Result<std::optional<std::size_t>> {
    return fail(e.to_io_error());
  };
  while (true) {
    std::uint8_t head[4];
    std::uint32_t len;
    if (single) {
      const std::size_t rem = slice_.size() - pos_;
      if (rem == 0) return std::nullopt;
      if (rem < 4) {
        SnappyError e = error(K::BufferTooSmall, "reading buffered frame header");
        e.given = slice_.size();
        e.min = pos_ + 4;
        return fail_with(e);
      }
      std::memcpy(head, slice_.data() + pos_, 4);
      len = head_len(head);
      if (rem - 4 < len) {
        SnappyError e = error(K::UnsupportedChunkLength, "reading buffered frame header");
        e.len = len;
        return fail_with(e);
      }
      pos_ += 4;
      consumed_ += 4;
    } else {
      const std::size_t got = source_.read_full(head);
      consumed_ += got;
      if (got == 0) return std::nullopt;
      if (got < 4) {
        // A head cut short is corruption here as it is in a contiguous payload: the record's
        // framing gives the payload's exact length, and whole chunks never end mid-head.
        SnappyError e = error(K::Io, "reading unbuffered chunk type");
        e.inner = truncated();
        return fail_with(e);
      }
      len = head_len(head);
      if (len > kDefaultPayloadBufferCapacity) {
        SnappyError e = error(K::UnsupportedChunkLength, "reading unbuffered frame header");
        e.len = len;
        return fail_with(e);
      }
    }
    if (len < 4) {
      SnappyError e = error(K::UnsupportedChunkLength, "reading frame header");
      e.len = len;
      return fail_with(e);
    }
    const std::uint8_t type = head[0];

    if (type >= 0x80 && type <= 0xFD) {  // skippable
      if (single) {
        pos_ += len;
        consumed_ += len;
      } else if (auto r = read_exact(chunk_buffer(len), "reading skippable chunk"); !r) {
        return fail_with(r.error());
      }
      continue;
    }
    if (type == kTypePadding) {
      SnappyError e = error(K::UnsupportedChunkType, "padding while reading frame body");
      e.byte = type;
      return fail_with(e);
    }
    if (type != kTypeCompressed && type != kTypeUncompressed) {
      SnappyError e = error(K::UnsupportedChunkType, "reading frame body");
      e.byte = type;
      return fail_with(e);
    }

    const std::size_t w = len - 4;
    std::uint32_t stored_crc;
    std::span<const std::uint8_t> body;  // the chunk data (compressed block, or for single type 1)
    if (single) {
      stored_crc = load_u32_le(slice_.data() + pos_);
      body = slice_.subspan(pos_ + 4, w);
      pos_ += len;
      consumed_ += len;
    } else {
      std::uint8_t crc_bytes[4];
      const char* op = type == kTypeUncompressed ? "reading unbuffered uncompressed chunk checksum"
                                                 : "reading unbuffered compressed chunk checksum";
      if (auto r = read_exact(crc_bytes, op); !r) return fail_with(r.error());
      stored_crc = load_u32_le(crc_bytes);
    }

    if (type == kTypeUncompressed) {
      std::span<std::uint8_t> dst;
      bool direct = w <= out.size();
      if (direct) {
        dst = out.first(w);
      } else {
        if (w > kSnappyDecodedBuffer) {
          SnappyError e = error(K::UnsupportedChunkLength, "buffering uncompressed chunk");
          e.len = w;
          return fail_with(e);
        }
        dst = decoded_buffer(w);
      }
      if (single) {
        if (w > 0) std::memcpy(dst.data(), body.data(), w);
      } else if (auto r = read_exact(dst, "reading unbuffered uncompressed chunk"); !r) {
        return fail_with(r.error());
      }
      const std::uint32_t got = snappy_mask_crc(crc32c(dst));
      if (got != stored_crc) {
        SnappyError e = error(K::Checksum, "reading uncompressed chunk");
        e.expected = stored_crc;
        e.got = got;
        return fail_with(e);
      }
      if (direct) return w;
      decoded_len_ = w;
      decoded_pos_ = 0;
      return std::size_t{0};
    }

    // Compressed chunk.
    if (!single) {
      if (len > kDefaultPayloadBufferCapacity) {
        SnappyError e = error(K::UnsupportedChunkLength, "reading unbuffered compressed chunk");
        e.len = len;
        return fail_with(e);
      }
      auto buf = chunk_buffer(w);
      if (auto r = read_exact(buf, "reading compressed chunk"); !r) return fail_with(r.error());
      body = buf;
    }
    std::size_t v = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(body.data()), body.size(), &v))
      return fail(corrupt_data_error(IoErrorKind::InvalidData,
                                     "snappy: corrupt input (invalid block length)"));
    const bool direct = v <= out.size();
    const char* op = direct ? "decompressing unbuffered chunk into output"
                            : "decompressing unbuffered chunk into internal";
    std::span<std::uint8_t> dst;
    if (direct) {
      dst = out.first(v);
    } else {
      if (v > kSnappyDecodedBuffer) {
        SnappyError e = error(K::UnsupportedChunkLength, "buffering compressed chunk");
        e.len = v;
        return fail_with(e);
      }
      dst = decoded_buffer(v);
    }
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(body.data()), body.size(),
                               reinterpret_cast<char*>(dst.data()))) {
      SnappyError e = error(K::Io, op);
      e.inner = corrupt_data_error(IoErrorKind::InvalidData, "snappy: corrupt input");
      return fail_with(e);
    }
    const std::uint32_t got = snappy_mask_crc(crc32c(dst));
    if (got != stored_crc) {
      SnappyError e = error(K::Checksum, op);
      e.expected = stored_crc;
      e.got = got;
      return fail_with(e);
    }
    if (direct) return v;
    decoded_len_ = v;
    decoded_pos_ = 0;
    return std::size_t{0};
  }
}

namespace {

// The unread bytes of a payload as its pieces in the mapping, read in order without consuming
// the payload itself.
class PieceCursor {
 public:
  explicit PieceCursor(const ChunkedPayload& p)
      : buffer_(p.buffer()), rest_(p.following_chunks()), piece_(p.current_chunk()) {}

  bool at_end() {
    settle();
    return piece_.empty();
  }

  // The next n bytes: in place when the current piece holds them all, else gathered into
  // `gather`. False when fewer than n bytes are left or they would not fit `gather`.
  bool take(std::size_t n, std::span<std::uint8_t> gather, std::span<const std::uint8_t>& out) {
    settle();
    if (piece_.size() >= n) {
      out = piece_.first(n);
      piece_ = piece_.subspan(n);
      return true;
    }
    if (n > gather.size()) return false;
    std::size_t got = 0;
    while (got < n) {
      settle();
      if (piece_.empty()) return false;
      const std::size_t k = std::min(n - got, piece_.size());
      std::memcpy(gather.data() + got, piece_.data(), k);
      piece_ = piece_.subspan(k);
      got += k;
    }
    out = gather.first(n);
    return true;
  }

 private:
  // Steps over used-up (and empty) pieces.
  void settle() {
    while (piece_.empty() && !rest_.empty()) {
      piece_ = buffer_.subspan(rest_.front().start, rest_.front().size());
      rest_ = rest_.subspan(1);
    }
  }

  std::span<const std::uint8_t> buffer_;
  std::span<const ChunkRange> rest_;
  std::span<const std::uint8_t> piece_;
};

// Where the sound-payload decoder puts each chunk's decoded data: appended to a vector, which
// grows by exactly the decoded length (so nothing is zero-filled that is not overwritten at
// once, and a reused buffer does not reallocate).
class AppendTo {
 public:
  static constexpr bool kKeeps = true;
  explicit AppendTo(std::vector<std::uint8_t>& out) : out_(out), before_(out.size()) {}
  std::uint8_t* room(std::size_t v) {
    const std::size_t at = out_.size();
    out_.resize(at + v);
    return out_.data() + at;
  }
  void drop() { out_.resize(before_); }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t before_;
};

// Or only counted: each chunk is decoded into one small buffer, reused, that stays in cache; a
// stored chunk is checked where it lies.
class CountOnly {
 public:
  static constexpr bool kKeeps = false;
  std::uint8_t* room(std::size_t v) {
    total_ += v;
    return scratch_;
  }
  void drop() { total_ = 0; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::uint8_t scratch_[kSnappyDecodedBuffer];
};

// Decodes one compressed or uncompressed chunk (`body`: its checksum, then its data) into the
// sink; false when the chunk is oversized, its block is corrupt or its checksum does not match
// (the sink then holds what the caller drops).
template <class Sink>
inline bool decode_sound_chunk(std::uint8_t type, std::span<const std::uint8_t> body, Sink& sink) {
  const std::uint32_t stored_crc = load_u32_le(body.data());
  const char* data = reinterpret_cast<const char*>(body.data() + 4);
  const std::size_t w = body.size() - 4;
  std::size_t v = w;
  if (type == kTypeCompressed && !snappy::GetUncompressedLength(data, w, &v)) return false;
  if (v > kSnappyDecodedBuffer) return false;
  std::uint8_t* dst = sink.room(v);
  std::uint32_t crc;
  if (type == kTypeCompressed) {
    if (!snappy::RawUncompress(data, w, reinterpret_cast<char*>(dst))) return false;
    crc = crc32c(dst, v);
  } else if constexpr (Sink::kKeeps) {
    crc = crc32c_copy(dst, body.subspan(4));  // checked as it is copied
  } else {
    crc = crc32c(body.subspan(4));
  }
  return snappy_mask_crc(crc) == stored_crc;
}

// decode_sound (below) over a payload in one piece: plain bounds checks on one span, no cursor.
template <class Sink>
bool decode_sound_contiguous(std::span<const std::uint8_t> bytes, Sink& sink) {
  const std::uint8_t* p = bytes.data();
  std::size_t rem = bytes.size();
  bool sound = false;
  for (;;) {
    if (rem == 0) {
      sound = true;
      break;
    }
    if (rem < 4) break;
    const std::uint32_t len = head_len(p);
    const std::uint8_t type = p[0];
    if (len < 4 || rem - 4 < len) break;
    const std::uint8_t* body = p + 4;
    p += 4 + std::size_t{len};
    rem -= 4 + std::size_t{len};
    if (type >= 0x80 && type <= 0xFD) continue;  // skippable
    if (type != kTypeCompressed && type != kTypeUncompressed) break;
    if (!decode_sound_chunk(type, std::span(body, len), sink)) break;
  }
  if (!sound) sink.drop();
  return sound;
}

// The common case of a sound payload, decoded chunk by chunk straight from the mapping into the
// sink. A chunk cut across two pieces of a payload is gathered into a small stack buffer first;
// nothing else is staged. Anything unusual (a bad or cut head, an oversized chunk, a chunk type
// the reader refuses, a corrupt block or a checksum mismatch) answers false with the sink's
// additions dropped, and the general reader then decodes the payload again and gives its exact
// answer.
template <class Sink>
bool decode_sound(const ChunkedPayload& payload, Sink& sink) {
  const bool one_piece = payload.is_contiguous();
  // The unread rest of a payload in one piece is its current chunk, as the cursor would see it.
  if (one_piece) return decode_sound_contiguous(payload.current_chunk(), sink);
  PieceCursor cursor(payload);
  std::uint8_t gather[kDefaultPayloadBufferCapacity];
  bool sound = false;
  for (;;) {
    if (cursor.at_end()) {
      sound = true;
      break;
    }
    std::span<const std::uint8_t> head;
    if (!cursor.take(4, gather, head)) break;
    const std::uint32_t len = head_len(head.data());
    const std::uint8_t type = head[0];
    // Beyond one piece the general reader stages each chunk in a buffer of fixed size.
    if (len < 4 || (!one_piece && len > kDefaultPayloadBufferCapacity)) break;
    std::span<const std::uint8_t> body;
    if (type >= 0x80 && type <= 0xFD) {  // skippable
      if (!cursor.take(len, gather, body)) break;
      continue;
    }
    if (type != kTypeCompressed && type != kTypeUncompressed) break;
    if (!cursor.take(len, gather, body)) break;
    if (!decode_sound_chunk(type, body, sink)) break;
  }
  if (!sound) sink.drop();
  return sound;
}

}  // namespace

Result<std::uint64_t> snappy_frame_decode(ChunkedPayload payload, std::vector<std::uint8_t>& out,
                                          SnappyReadBuffers* buffers) {
  AppendTo sink(out);
  if (decode_sound(payload, sink)) return payload.remaining_len();
  SnappyFrameReader reader(std::move(payload), buffers ? std::move(*buffers) : SnappyReadBuffers{});
  const std::size_t before = out.size();
  std::size_t len = before;
  Result<std::uint64_t> result = 0;
  while (true) {
    // Room for a whole chunk lets every chunk decode straight into the output.
    if (out.size() - len < kSnappyDecodedBuffer)
      out.resize(std::max<std::size_t>(out.size() * 2, len + kSnappyDecodedBuffer));
    auto n = reader.read(std::span(out).subspan(len));
    if (!n) {
      len = before;
      result = fail(std::move(n).error());
      break;
    }
    if (*n == 0) {
      result = reader.compressed_consumed();
      break;
    }
    len += *n;
  }
  out.resize(len);
  if (buffers) *buffers = reader.take_buffers();
  return result;
}

Result<std::uint64_t> snappy_frame_decoded_len(ChunkedPayload payload, SnappyReadBuffers* buffers) {
  {
    CountOnly sink;
    if (decode_sound(payload, sink)) return sink.total();
  }
  // Not sound: the general reader's answer, through an output of its own.
  std::vector<std::uint8_t> out;
  if (auto r = snappy_frame_decode(std::move(payload), out, buffers); !r) {
    return fail(std::move(r).error());
  }
  return out.size();
}

}  // namespace oskel::bytes
