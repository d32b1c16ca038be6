#pragma once

// The bytes of a key-value store file.
//
//   identifier (8)  [0x21, u32 M, M bytes of meta records]  [legacy checkpoint record]
//   transactions: (put | delete)+ commit
//
//   field   = u32 length N, u32 CRC-32C of the N bytes, the N bytes
//   put     = 0x02, key field, value field
//   delete  = 0x03, key field
//   commit  = 0x08
//   legacy checkpoint record = 0x01, u32 body length B, u32 CRC of the body, B body bytes; the
//     body is a u64 entry count, then per entry u64 key length, key, u64 value length, value.
//
// All integers are little-endian. Parsers take the whole buffer and a position and return
// absolute byte ranges, so that a caller holding a mapped file addresses values in place.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/persistent/key_value_store/key.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr std::uint8_t kKeyValueTagLegacyCheckpoint = 0x01;
inline constexpr std::uint8_t kKeyValueTagPut = 0x02;
inline constexpr std::uint8_t kKeyValueTagDelete = 0x03;
inline constexpr std::uint8_t kKeyValueTagCommit = 0x08;
inline constexpr std::uint8_t kKeyValueTagMetaFrame = 0x21;

inline constexpr std::uint64_t kKeyValueFieldHeader = 8;
// The largest key or value the format can express.
inline constexpr std::uint64_t kKeyValueMaxFieldLength = 0xFFFFFFFFull;

// A half-open byte range [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct KeyValueField {
  // Appends one field (length, CRC, bytes). The caller has checked the length fits a u32.
  static void write(Bytes& buf, std::span<const std::uint8_t> bytes);
  // Parses the field at `pos`: the range of its bytes (the next field starts at range.end).
  static Result<ByteRange, KeyValueFrameError> parse(std::span<const std::uint8_t> buf,
                                                     std::uint64_t pos);
};

struct KeyValueFrame {
  // Writes into the first 8 bytes of `slice` the length and CRC of the bytes after them.
  // The slice must be at least 8 bytes long.
  static void fill_header(std::span<std::uint8_t> slice);
};

struct KeyValueOperation {
  enum class Kind : std::uint8_t { kPut, kDelete, kCommit };
  Kind kind = Kind::kCommit;
  ByteRange key;           // put, delete
  ByteRange value;         // put
  std::uint64_t next = 0;  // where the next record starts

  // Parses the record at `pos` (which must be below buf.size()).
  static Result<KeyValueOperation, KeyValueFrameError> parse(std::span<const std::uint8_t> buf,
                                                             std::uint64_t pos);
  // The end of the put or delete record at `pos` framed by its tag and length fields alone (CRCs
  // not checked); none for any other tag or a record that runs past the end.
  static std::optional<std::uint64_t> framed_end(std::span<const std::uint8_t> buf,
                                                 std::uint64_t pos);

  // Encoders into a growable buffer. `encode_put` fills the value header after the value, and
  // returns the value's range within the buffer.
  static ByteRange encode_put(Bytes& buf, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> value);
  static void encode_delete(Bytes& buf, std::span<const std::uint8_t> key);
  static void encode_commit(Bytes& buf) { buf.push_back(kKeyValueTagCommit); }
};

// Meta records of a key-value store file, keyed by tag (written in ascending tag order).
using KeyValueMeta = std::map<std::uint32_t, Bytes>;

struct KeyValueMetaFrame {
  // The meta length as a u32; stops the program with "the meta frame length is too wide for a
  // u32" when it does not fit.
  static std::uint32_t encode_length(std::uint64_t length);
  // Appends 0x21, M and the records in ascending tag order. Empty meta appends nothing. A value
  // too long for a u32 fails with ValueTooBig and appends nothing.
  static Result<void, FileMetaError> encode(Bytes& buf, const KeyValueMeta& meta);
  // `rest` is the bytes after the identifier: no meta frame, or its length M. A frame whose
  // records run past the end fails with kInputTooShort.
  static Result<std::optional<std::uint32_t>, KeyValueFrameError> parse_header(
      std::span<const std::uint8_t> rest);
};

// The body of a legacy checkpoint record, held in memory: a shared copy of the body bytes and the
// entries in record order (a later equal key replaces an earlier one when applied).
struct KeyValueLegacyCheckpoint {
  std::shared_ptr<const Bytes> body;
  std::vector<std::pair<StoreKey, ByteRange>> entries;  // ranges into *body
  std::uint64_t next = 0;                               // file position after the record
};

struct KeyValueCheckpointRecord {
  // At `pos` (the first byte after the header): none, or the decoded record. A short or damaged
  // record fails with kInvalidFrame, an undecodable body with kEncoding.
  static Result<std::optional<KeyValueLegacyCheckpoint>> parse(std::span<const std::uint8_t> buf,
                                                               std::uint64_t pos);
  // Encodes a record (tests and tools only; the store never writes one).
  static void encode(Bytes& buf, const std::vector<std::pair<std::string, std::string>>& entries);
};

// The parsed header of a whole key-value store file.
struct KeyValueFileHeader {
  std::optional<ByteRange> meta;
  std::optional<KeyValueLegacyCheckpoint> legacy;
  std::uint64_t body_start = 8;
};

// Checks the identifier (kind 6, or kind 5) and parses the meta frame and the legacy checkpoint
// record. Errors are key-value store errors (kInvalidFileHeader, kInvalidFrame, kEncoding).
Result<KeyValueFileHeader> parse_key_value_file_header(std::span<const std::uint8_t> file);

}  // namespace oskel::bytes
