#pragma once

// Run-length bit streams: one bit per row (row r is bit r % 8 of byte r / 8, least significant
// first), the bytes run-length encoded with single-byte values: a repeat of width 0 stands for
// `count` zero bytes, a repeat of width 1 for `count` copies of its byte, singles of width 1 for
// literal bytes. Rows past the last byte read as clear.
//
// `BitRunReader` yields runs of consecutive set bits, `BitIndexReader` the positions of set bits
// with skipping; zero and 0xFF bytes are passed over in bulk, repeats of them in one step.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/columns/read/mask/bin_set.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

// A bit stream whose runs break their format, or that holds fewer set bits than its reader was
// told to pass: the span it was read from is damaged.
inline constexpr ErrorDomain kBitStreamDomain{"bit stream", ErrorCategory::kCorruption};

class BitStreamError : public TableError<BitStreamError> {
 public:
  enum class Kind : int { UnexpectedRepeatValue, AdvancedPastEnd };
  static constexpr const ErrorDomain& kDomain = kBitStreamDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"UnexpectedRepeatValue", "unexpected repeat value", {}},
      {"AdvancedPastEnd", "advanced past end of stream", {}},
  };
  static BitStreamError make(Kind kind) { return BitStreamError(kind); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The reading state shared by both readers: the cursor, the loaded run, the current byte and the
// index of the next bit to examine.
class BitReader {
 public:
  explicit BitReader(StreamCursor cursor) : cursor_(std::move(cursor)) {}

  std::uint64_t position() const { return position_; }

  // Loads the next run when none is loaded; at the end of the stream none stays loaded.
  Result<void> next_repeat();

 protected:
  enum class RunKind : std::uint8_t { None, Singles, Repeat };

  // The next set bit at or after the position (the position is left at its byte); none at end.
  Result<std::optional<std::uint64_t>> find_set();
  // The first clear bit after `from` (a set bit); the end of the stream when none.
  Result<std::uint64_t> find_clear(std::uint64_t from);

  StreamCursor cursor_;
  RunKind run_ = RunKind::None;
  const std::uint8_t* payload_ = nullptr;
  std::uint64_t left_ = 0;  // Singles: bytes not yet taken; Repeat: copies left
  std::uint8_t repeat_byte_ = 0;
  std::uint8_t byte_ = 0;
  std::uint64_t position_ = 0;
};

class BitRunReader : public BitReader {
 public:
  using BitReader::BitReader;
  // The next run of consecutive set bits [start, end), none at the end.
  Result<std::optional<RowRange>> next();
};

class BitIndexReader : public BitReader {
 public:
  using BitReader::BitReader;
  // The position of the next set bit, none at the end.
  Result<std::optional<std::uint64_t>> next();
  // Moves just past the n-th next set bit; "advanced past end of stream" when there are fewer.
  Result<void> advance(std::uint64_t n);
};

// The bin set of all rows whose bit is set. Errors are column read errors (`ColumnReadError`):
// header failures `RleDecode`, widths other than a bit stream's `UnexpectedDataFormat`, a payload
// that cannot be read, and a set bit at or past `row_count`, `OutOfRange`.
Result<BinSet> read_bits_into_bin_set(StreamCursor cursor, std::uint64_t row_count);

}  // namespace oskel::columns
