#pragma once

// Tagged meta records: the file-level records that follow the identifier of the file kinds with
// meta records (among them the compression scheme value). A block of meta records is a plain
// concatenation of records, each a u32 little-endian tag, a u32 little-endian value length L and
// the L value bytes. Lookup takes the first record with the tag.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The tag of the compression meta value.
inline constexpr std::uint32_t kCompressionMetaTag = 0xC055C055u;

// Where a record's value lies in the meta bytes.
struct MetaValueRange {
  std::size_t offset = 0;
  std::size_t length = 0;

  std::span<const std::uint8_t> in(std::span<const std::uint8_t> meta) const {
    return meta.subspan(offset, length);
  }
  friend bool operator==(const MetaValueRange&, const MetaValueRange&) = default;
};

// The first record with `tag`: its value range, nothing when absent, or InvalidLength (a value
// running past the end) / TruncatedHeader (1 to 7 stray bytes after the last record).
Result<std::optional<MetaValueRange>, FileMetaError> find_meta_record(
    std::span<const std::uint8_t> meta, std::uint32_t tag);

// Appends one record; a value longer than a u32 can express fails with ValueTooBig and appends
// nothing.
Result<void, FileMetaError> append_meta_record(std::vector<std::uint8_t>& out, std::uint32_t tag,
                                               std::span<const std::uint8_t> value);

// The meta values of a new file, one value per tag, written in ascending tag order.
class FileMetaValues {
 public:
  // Sets (replaces) the value of a tag; a value longer than a u32 can express fails with
  // ValueTooBig and changes nothing.
  Result<void, FileMetaError> set(std::uint32_t tag, std::vector<std::uint8_t> value);
  const std::vector<std::uint8_t>* get(std::uint32_t tag) const;
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& values() const { return values_; }

  // The byte length of the encoded block.
  std::uint64_t encoded_len() const;
  // Appends the encoded block; the count appended.
  std::size_t write_to(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> encode() const;
  // Reads a whole block (later records with a tag already seen are ignored, as lookup would).
  static Result<FileMetaValues, FileMetaError> parse(std::span<const std::uint8_t> meta);

 private:
  std::map<std::uint32_t, std::vector<std::uint8_t>> values_;
};

}  // namespace oskel::bytes
