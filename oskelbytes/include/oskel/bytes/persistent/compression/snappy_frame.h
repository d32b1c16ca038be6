#pragma once

// The Snappy payload scheme: a payload is a sequence of chunks in the chunk layout of the
// published Snappy framing format, each chunk's data a raw Snappy block (type 0) or the bytes
// themselves (type 1). This dialect writes no stream identifier and accepts none, rejects padding,
// cuts input into 1024-byte chunks, and refuses any chunk that does not fit the reader's fixed
// buffers.
//
//   offset 0  1 byte    chunk type
//   offset 1  3 bytes   chunk length L (bytes after this 4-byte head), little-endian
//   offset 4  4 bytes   masked CRC-32C of the chunk's uncompressed data
//   offset 8  L - 4     raw Snappy block (type 0) or the uncompressed bytes (type 1)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr std::size_t kSnappyInputChunk = 1024;
// Head, CRC and the raw codec's largest output for 1024 bytes (32 + n + n/6).
inline constexpr std::size_t kSnappyMaxFramedChunk = 1234;
inline constexpr std::size_t kSnappyDecodedBuffer = 1024;

// The masking of the framing format: ((c >> 15) | (c << 17)) + 0xA282EAD8.
std::uint32_t snappy_mask_crc(std::uint32_t crc);

inline constexpr ErrorDomain kSnappyErrorDomain{"snappy framing", ErrorCategory::kInternal};

class SnappyError {
 public:
  enum class Kind : int {
    BufferTooSmall,
    UnsupportedChunkType,
    UnsupportedChunkLength,
    Checksum,
    Io
  };

  Kind kind = Kind::Io;
  std::string src;                      // the debug rendering of the payload source
  std::string op;                       // the operation that failed
  std::uint64_t given = 0, min = 0;     // BufferTooSmall
  std::uint8_t byte = 0;                // UnsupportedChunkType
  std::uint64_t len = 0;                // UnsupportedChunkLength
  bool header = false;                  // UnsupportedChunkLength
  std::uint32_t expected = 0, got = 0;  // Checksum
  std::optional<Error> inner;           // Io

  // The table its sentences and debug forms come from (see oskel/std/error_table.h): every
  // variant carries `src` and `op` first, then its own values.
  static constexpr ErrorVariant kVariants[] = {
      {"BufferTooSmall",
       "snappy error {op} in {src}: output buffer (size = {given}) is smaller than required "
       "(size = {min})",
       {"src", "op", "given", "min"}},
      {"UnsupportedChunkType",
       "snappy error {op} in {src}: corrupt input (unsupported chunk type: {byte})",
       {"src", "op", "byte"}},
      {"UnsupportedChunkLength",
       "snappy error {op} in {src}: corrupt input (unsupported chunk length: {len})",
       {"src", "op", "len", "header"}},
      {"Checksum",
       "snappy error {op} in {src}: corrupt input (bad checksum; expected: {expected}, got: {got})",
       {"src", "op", "expected", "got"}},
      {"Io", "snappy error {op} in {src}", {"src", "op", "inner"}},
  };

  std::string message() const;
  // e.g. `Checksum { src: <src>, op: "reading frame body", expected: 1, got: 2 }`.
  std::string debug() const;
  // The I/O error carrying it: kind Other for BufferTooSmall, InvalidData for the corruptions,
  // the inner error's kind for Io (the inner error is the cause); the SnappyError is the detail.
  Error to_io_error() const;
};

// Frames an input slice, handing out framed bytes on each `read` (pull style).
class SnappyFrameWriter {
 public:
  explicit SnappyFrameWriter(std::span<const std::uint8_t> input) : input_(input) {}
  // A framer with no input whose spill buffer already holds one framed chunk, for reuse.
  SnappyFrameWriter() { pending_.reserve(kSnappyMaxFramedChunk); }

  // Points the framer at a new input, keeping its buffer; the previous input is forgotten.
  void reset(std::span<const std::uint8_t> input) {
    input_ = input;
    pos_ = 0;
    pending_.clear();
    pending_pos_ = 0;
  }

  // Fills `out` as far as it can; 0 once everything was handed out.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
};

// The framed size bound for n input bytes: what a caller reserves.
inline std::size_t snappy_frame_max_len(std::size_t n) {
  return (n + kSnappyInputChunk - 1) / kSnappyInputChunk * kSnappyMaxFramedChunk;
}

// Frames the whole input, appending to `out`; the count appended.
Result<std::size_t> snappy_frame_encode(std::span<const std::uint8_t> input,
                                        std::vector<std::uint8_t>& out);

// The reader's two fixed buffers, allocated on first use; a consumer keeps them between readers.
struct SnappyReadBuffers {
  std::vector<std::uint8_t> decoded;  // capacity kSnappyDecodedBuffer
  std::vector<std::uint8_t> chunk;    // capacity kDefaultPayloadBufferCapacity
};

// Decodes one framed payload (single-chunk payloads in place, multi-chunk ones as a stream).
class SnappyFrameReader {
 public:
  explicit SnappyFrameReader(ChunkedPayload payload, SnappyReadBuffers buffers = {});

  // Decoded bytes written into `out`; 0 at the end of the payload.
  Result<std::size_t> read(std::span<std::uint8_t> out);

  std::uint64_t compressed_consumed() const { return consumed_; }
  std::uint64_t decoded_returned() const { return returned_; }
  SnappyReadBuffers take_buffers() { return std::move(bufs_); }

 private:
  Result<std::optional<std::size_t>> read_chunk(std::span<std::uint8_t> out);
  // Multi-chunk source: reads exactly dest.size() bytes, else an Io error with `op`.
  Result<void, SnappyError> read_exact(std::span<std::uint8_t> dest, const char* op);
  SnappyError error(SnappyError::Kind kind, const char* op) const;
  std::span<std::uint8_t> decoded_buffer(std::size_t n);
  std::span<std::uint8_t> chunk_buffer(std::size_t n);

  PayloadReader source_;
  std::span<const std::uint8_t> slice_;  // single-chunk source
  std::size_t pos_ = 0;                  // position in slice_
  SnappyReadBuffers bufs_;
  std::size_t decoded_len_ = 0;
  std::size_t decoded_pos_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t returned_ = 0;
};

// Decodes a whole framed payload, appending to `out` (grown by doubling, at least 128 bytes at a
// time). Returns the compressed bytes consumed.
Result<std::uint64_t> snappy_frame_decode(ChunkedPayload payload, std::vector<std::uint8_t>& out,
                                          SnappyReadBuffers* buffers = nullptr);

// Decodes and checks a whole framed payload as `snappy_frame_decode` does, keeping none of the
// output: the decoded length, or the error `snappy_frame_decode` gives.
Result<std::uint64_t> snappy_frame_decoded_len(ChunkedPayload payload,
                                               SnappyReadBuffers* buffers = nullptr);

}  // namespace oskel::bytes
