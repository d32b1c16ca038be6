#pragma once

// The byte forms of the metadata's keys and values. Every value is written in one compact form
// with no field names and no framing: u32/u64/u128 little-endian; a string or byte string as a u64
// length then its bytes (strings must be UTF-8); an optional value as a tag byte 0 (absent) or 1
// (present, then the value); a duration as u64 seconds then u32 nanoseconds; a structure as its
// fields in order. Decoding fails when the bytes end before the last field; bytes after it are
// ignored.
//
// The metadata file passed its frame checksums before a value reaches this layer, but a value
// that still does not decode must not stop the host: every decoder returns an error value, and
// the readers of a stored (key, value) pair name the key in it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A stored metadata value that cannot be used; names the key it is stored under. The values come
// from the metadata file, so each is damage of that file.
inline constexpr ErrorDomain kMetadataValueDomain{"metadata value", ErrorCategory::kCorruption};

class MetadataValueError : public TableError<MetadataValueError> {
 public:
  enum class Kind : int { Corrupted, InvalidConstLen, ZeroTickInterval };
  static constexpr const ErrorDomain& kDomain = kMetadataValueDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Corrupted", "corrupted metadata value under key `{key}`", {"key", "source"}},
      {"InvalidConstLen",
       "invalid const value len {len} under key `{key}`: expected {width}",
       {"key", "len", "width"}},
      {"ZeroTickInterval", "the stored `tick_interval` under key `{key}` is 0", {"key"}},
  };
  static MetadataValueError corrupted(std::span<const std::uint8_t> key, Error source);
  static MetadataValueError invalid_const_len(std::span<const std::uint8_t> key, std::uint64_t len,
                                              std::uint64_t width);
  static MetadataValueError zero_tick_interval(std::span<const std::uint8_t> key);
  std::string key() const { return value_or<std::string>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// A field of a stored file record that the store cannot use (the source of a Corrupted value): a
// file name that does not name a file in the store directory, a last-modified time beyond the
// file time range. The metadata file is damaged.
inline constexpr ErrorDomain kFileRecordFieldDomain{"file record field",
                                                    ErrorCategory::kCorruption};

class FileRecordFieldError : public TableError<FileRecordFieldError> {
 public:
  enum class Kind : int { ForeignFileName, LastModifiedOutOfRange };
  static constexpr const ErrorDomain& kDomain = kFileRecordFieldDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ForeignFileName",
       "the file name `{name}` does not name a file in the store directory",
       {"name"}},
      {"LastModifiedOutOfRange", "the last-modified time is out of range"},
  };
  static FileRecordFieldError foreign_file_name(std::string_view name) {
    return {Kind::ForeignFileName, {name}};
  }
  static FileRecordFieldError last_modified_out_of_range() {
    return FileRecordFieldError(Kind::LastModifiedOutOfRange);
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// A key as text for messages: a 24-byte record key is its 8-byte prefix then the id in
// hexadecimal; other keys show printable ASCII as it is and other bytes as \xHH.
std::string metadata_key_text(std::span<const std::uint8_t> key);

// The value encoding's primitive parts.
struct MetadataDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const MetadataDuration&, const MetadataDuration&) = default;
};

// Record key prefixes.
namespace metadata_prefix {
inline constexpr std::string_view kStreamBuf = "strmbf2-";
inline constexpr std::string_view kSeriesBuf = "srisbf2-";
inline constexpr std::string_view kStreamSpan = "stblsp3-";
inline constexpr std::string_view kSeriesSpan = "colspan-";
inline constexpr std::string_view kCollection = "doccoll-";
inline constexpr std::string_view kIndexSet = "indxset-";
inline constexpr std::string_view kVersion = "metaver-";
// Written only by earlier versions; rewritten by the migrations.
inline constexpr std::string_view kIngestBuf001 = "igstbuf-";
inline constexpr std::string_view kStreamBuf001 = "instbuf-";
inline constexpr std::string_view kStreamBuf001WriteHead = "strmbuf-";
inline constexpr std::string_view kSeriesBuf001 = "sersbuf-";
inline constexpr std::string_view kSeriesBuf001WriteHead = "srisbuf-";
inline constexpr std::string_view kStableSpan001 = "stblspn-";
inline constexpr std::string_view kStreamSpan001 = "stblsp2-";
}  // namespace metadata_prefix

inline constexpr std::string_view kReplicationGroupKey = "node-replicationgroup";
inline constexpr std::string_view kClusterGenerationKey = "store-clustergen";
inline constexpr std::string_view kMaxBufOrderingKey = "store-maxbufordering";

struct MetadataKey {
  // prefix (8 bytes) + id.
  static StoreKey record(std::string_view prefix, const FileId& id);
  // "metaver-" + 16 zero bytes.
  static StoreKey version() { return record(metadata_prefix::kVersion, FileId{}); }
  // Bytes 8..24 of a 24-byte key, whatever its prefix; none for another length.
  static std::optional<FileId> file_id(std::span<const std::uint8_t> key);
  static std::optional<FileId> file_id(const StoreKey& key) { return file_id(key.as_bytes()); }
};

// Decodes `bytes` with `decode`, naming `key` in the error.
template <class T, class D>
Result<T> decode_stored(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes,
                        D&& decode) {
  auto r = decode(bytes);
  if (!r) return fail(MetadataValueError::corrupted(key, std::move(r).error()).to_error());
  return std::move(*r);
}

// Ingest buffer record of both schemas (stream under "strmbf2-", series under "srisbf2-").
struct StreamBufMetadata {
  u128 tick_start = 0;
  std::string file_name;
  std::optional<MetadataDuration> last_modified_since_epoch;
  std::uint64_t order_within_tick = 0;
  std::optional<std::uint64_t> write_head;
  std::optional<std::uint64_t> sequence_recover_min;

  std::size_t encoded_size() const;
  Bytes encode() const;
  static Result<StreamBufMetadata> decode(std::span<const std::uint8_t> bytes);
  // (id, record) for a 24-byte key, none for another key length; the value is decoded first.
  static Result<std::optional<std::pair<FileId, StreamBufMetadata>>> decode_entry(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  friend bool operator==(const StreamBufMetadata&, const StreamBufMetadata&) = default;
};
using SeriesBufMetadata = StreamBufMetadata;

struct StreamSpanMetadata {
  u128 logical_range_start = 0;
  u128 logical_range_end = 0;
  u128 physical_range_start = 0;
  u128 physical_range_end = 0;
  std::string file_name;
  std::optional<FileId> index_set;
  std::uint64_t file_size = 0;
  std::uint64_t physical_count = 0;
  std::optional<std::uint64_t> sequence_recover_max;

  std::size_t encoded_size() const;
  Bytes encode() const;
  static Result<StreamSpanMetadata> decode(std::span<const std::uint8_t> bytes);
  static Result<std::optional<std::pair<FileId, StreamSpanMetadata>>> decode_entry(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  friend bool operator==(const StreamSpanMetadata&, const StreamSpanMetadata&) = default;
};

struct SeriesSpanMetadata {
  u128 logical_range_start = 0;
  u128 logical_range_end = 0;
  u128 physical_range_start = 0;
  u128 physical_range_end = 0;
  std::string file_name;
  std::uint64_t file_size = 0;

  std::size_t encoded_size() const { return 80 + file_name.size(); }
  Bytes encode() const;
  static Result<SeriesSpanMetadata> decode(std::span<const std::uint8_t> bytes);
  static Result<std::optional<std::pair<FileId, SeriesSpanMetadata>>> decode_entry(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  friend bool operator==(const SeriesSpanMetadata&, const SeriesSpanMetadata&) = default;
};

struct DocumentCollectionMetadata {
  std::string file_name;
  std::string collection_name;

  std::size_t encoded_size() const { return 16 + file_name.size() + collection_name.size(); }
  Bytes encode() const;
  static Result<DocumentCollectionMetadata> decode(std::span<const std::uint8_t> bytes);
  // The store-open form: (id, record) for a 24-byte key.
  static Result<std::optional<std::pair<FileId, DocumentCollectionMetadata>>> decode(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  friend bool operator==(const DocumentCollectionMetadata&,
                         const DocumentCollectionMetadata&) = default;
};

struct ReplicationGroup {
  FileId number{};
  Bytes encode() const;  // u64 length 16, then the 16 bytes
  static Result<ReplicationGroup> decode(std::span<const std::uint8_t> bytes);
};

// A single string value (the file name of an index set).
Bytes encode_metadata_string(std::string_view s);
Result<std::string> decode_metadata_string(std::span<const std::uint8_t> bytes);
// A single u64 entry: the first 8 bytes, little-endian; a longer value is accepted.
Bytes encode_metadata_u64(std::uint64_t v);
Result<std::uint64_t> decode_metadata_u64(std::span<const std::uint8_t> bytes);

// Record versions written by earlier versions of the store.
struct IngestBufMetadata001 {
  u128 tick_start = 0;
  std::string file_name;
  Bytes encode() const;
  static Result<IngestBufMetadata001> decode(std::span<const std::uint8_t> bytes);
};

// The 4-field form ("instbuf-", "sersbuf-") and the 5-field form with `write_head` ("strmbuf-",
// "srisbuf-"), told apart only by their prefix.
struct StreamBufMetadata001 {
  u128 tick_start = 0;
  std::string file_name;
  std::optional<MetadataDuration> last_modified_since_epoch;
  std::uint64_t order_within_tick = 0;
  std::optional<std::uint64_t> write_head;  // the 5-field form only

  Bytes encode(bool with_write_head) const;
  static Result<StreamBufMetadata001> decode(std::span<const std::uint8_t> bytes,
                                             bool with_write_head);
};
using SeriesBufMetadata001 = StreamBufMetadata001;

struct StableSpanMetadata001 {
  u128 range_start_inc = 0;
  u128 range_end_excl = 0;
  std::string file_name;
  std::optional<FileId> index_set;
  Bytes encode() const;
  static Result<StableSpanMetadata001> decode(std::span<const std::uint8_t> bytes);
};

struct StreamSpanMetadata001 {
  u128 logical_range_start = 0;
  u128 logical_range_end = 0;
  u128 physical_range_start = 0;
  u128 physical_range_end = 0;
  std::string file_name;
  std::optional<FileId> index_set;
  std::uint64_t file_size = 0;
  std::uint64_t physical_count = 0;
  Bytes encode() const;
  static Result<StreamSpanMetadata001> decode(std::span<const std::uint8_t> bytes);
};

// Checks that a stored value under `key` decodes as the form its key names (record prefixes of
// every version, the index set names, the version, the single u64 entries, the replication group
// and the store parameters); keys this layer does not know pass. Run on every value at open, so
// that the values held in memory afterwards are known to decode.
Result<void> validate_metadata_value(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> value);

}  // namespace oskel::bytes
