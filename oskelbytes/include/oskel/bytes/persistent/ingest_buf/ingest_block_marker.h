#pragma once

// The items of an ingest buffer file body: a record header (0xEE, timestamp low u64, timestamp
// high u64, payload length u32: 21 bytes), the meta section header (0x33, length u32: 5 bytes),
// and the block end markers commit (0xCC) and abort (0xAA). All integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class IngestBlockMarker {
 public:
  enum class Kind : std::uint8_t { Record, Meta, Commit, Abort };

  static constexpr std::uint8_t kRecordByte = 0xEE;
  static constexpr std::uint8_t kMetaByte = 0x33;
  static constexpr std::uint8_t kCommitByte = 0xCC;
  static constexpr std::uint8_t kAbortByte = 0xAA;
  static constexpr std::size_t kRecordHeaderLen = 21;
  static constexpr std::size_t kMetaHeaderLen = 5;
  // Where the fields of a record header lie from its marker byte.
  static constexpr std::size_t kRecordTimestampOffset = 1;
  static constexpr std::size_t kRecordLengthOffset = 17;
  // Where the length of a meta section header lies from its marker byte.
  static constexpr std::size_t kMetaLengthOffset = 1;

  static constexpr IngestBlockMarker record(u128 timestamp, std::uint32_t length) {
    return {Kind::Record, timestamp, length};
  }
  static constexpr IngestBlockMarker meta(std::uint32_t length) { return {Kind::Meta, 0, length}; }
  static constexpr IngestBlockMarker commit() { return {Kind::Commit, 0, 0}; }
  static constexpr IngestBlockMarker abort() { return {Kind::Abort, 0, 0}; }

  // The end marker that a block completion kind of the write path stands for (2 commit,
  // 3 abort); none for any other value.
  static std::optional<IngestBlockMarker> for_completion_kind(std::uint8_t completion_kind);

  Kind kind() const { return kind_; }
  u128 timestamp() const { return timestamp_; }
  std::uint32_t length() const { return length_; }
  bool is_end() const { return kind_ == Kind::Commit || kind_ == Kind::Abort; }

  // Bytes the form takes: 21, 5, 1 or 1.
  std::size_t encoded_len() const;
  // Encodes the form into `out`; a buffer shorter than `encoded_len()` stops the program
  // ("index out of bounds").
  void write(std::span<std::uint8_t> out) const;

  struct ReadError {
    enum class Kind : std::uint8_t { InvalidMarker, Truncated };
    Kind kind;
    std::uint8_t byte = 0;  // the invalid marker byte
    // Truncated: the offset of the field that does not fit, and the timestamp of a record
    // header whose length alone does not fit (0 otherwise).
    std::size_t field = 0;
    u128 timestamp = 0;
  };
  struct Item;
  // Decodes the item at `pos`: the item and the position after it, or an invalid marker byte /
  // a truncated item (no byte left, or fewer bytes than the form needs).
  static Result<Item, ReadError> read(std::span<const std::uint8_t> bytes, std::size_t pos);

  friend bool operator==(const IngestBlockMarker&, const IngestBlockMarker&) = default;

 private:
  constexpr IngestBlockMarker(Kind kind, u128 timestamp, std::uint32_t length)
      : kind_(kind), timestamp_(timestamp), length_(length) {}

  Kind kind_;
  u128 timestamp_;
  std::uint32_t length_;
};

struct IngestBlockMarker::Item {
  IngestBlockMarker marker;
  std::size_t next;
};

}  // namespace oskel::bytes
