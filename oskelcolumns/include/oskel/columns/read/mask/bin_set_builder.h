#pragma once

// The builders that make bin sets while a stream is read front to back: `BinSetBuilder` appends
// rows, ranges and bytes of bits to nothing; `BinSetIntersectionBuilder` keeps the members of a
// bin set whose bit is set in the bytes handed to it; `BinSetUnionBuilder` adds the rows whose bit
// is set. Every builder takes rows in strictly increasing order; bytes begin at multiples of 8
// rows (byte j at first row R stands for rows R + 8j .. R + 8j + 7, least significant bit first).
//
// A new store is a list; it becomes a bitmap once the rows it may receive could take it past
// 2,048 members. An intersection leaves a bitmap with fewer than 1,024 members as a list.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oskel/columns/read/mask/bin_set.h"

namespace oskel::columns {

class BinSetBuilder {
 public:
  BinSetBuilder() = default;

  void push_row_index(std::uint64_t row);
  // Rows [start, end); nothing when start >= end.
  void push_range(std::uint64_t start, std::uint64_t end);
  // Opens every block the bytes reach, even for bytes without a set bit.
  void push_bit_bytes(std::uint64_t first_row, std::span<const std::uint8_t> bytes);
  // As push_bit_bytes with `byte` repeated `repeat` times; a 0 byte adds nothing.
  void push_repeated_bit_byte(std::uint64_t first_row, std::uint8_t byte, std::uint64_t repeat);
  BinSet finish() &&;

 private:
  BinSetStore& make_current(std::uint64_t row);

  std::vector<BinSetStore> finished_;
  std::uint64_t block_end_ = 0;
  std::optional<BinSetStore> current_;
};

// Whether a source-walking builder may still keep rows.
enum class BinSetFeed : std::uint8_t { Continue, SourceExhausted };

class BinSetIntersectionBuilder {
 public:
  explicit BinSetIntersectionBuilder(BinSet source);

  BinSetFeed and_bit_bytes(std::uint64_t first_row, std::span<const std::uint8_t> bytes);
  BinSetFeed and_repeated_bit_byte(std::uint64_t first_row, std::uint8_t byte,
                                   std::uint64_t repeat);
  BinSet finish() &&;

 private:
  template <class ByteAt>
  BinSetFeed feed(std::uint64_t first_row, std::uint64_t n_bytes, ByteAt byte_at);
  // Makes `row`'s block current; false when the source is exhausted.
  bool position(std::uint64_t row);
  void finish_current();
  std::optional<BinSetStore> take_source();

  std::vector<BinSetStore> finished_;
  std::uint64_t block_first_ = 0;
  std::uint64_t block_end_ = 0;
  bool positioned_ = false;
  std::optional<BinSetStore> current_;
  std::uint64_t visited_ = 0;    // Bitmap: bytes visited; List: read position
  std::uint64_t confirmed_ = 0;  // Bitmap: confirmed members; List: write position
  std::optional<BinSetStore> pending_;
  std::vector<BinSetStore> source_;
  std::size_t next_source_ = 0;
};

class BinSetUnionBuilder {
 public:
  explicit BinSetUnionBuilder(BinSet source);

  void or_bit_bytes(std::uint64_t first_row, std::span<const std::uint8_t> bytes);
  void or_repeated_bit_byte(std::uint64_t first_row, std::uint8_t byte, std::uint64_t repeat);
  BinSet finish() &&;

 private:
  enum class Current : std::uint8_t { None, FreshList, MergingList, Bitmap };
  template <class ByteAt>
  void feed(std::uint64_t first_row, std::uint64_t n_bytes, std::uint64_t added, ByteAt byte_at);
  void position(std::uint64_t row);
  void before_adding(std::uint64_t n);
  void append(std::uint16_t low);
  void finish_current();
  std::optional<BinSetStore> take_source();

  std::vector<BinSetStore> finished_;
  std::optional<BinSetStore> pending_;
  std::vector<BinSetStore> source_;
  std::size_t next_source_ = 0;
  std::uint64_t block_first_ = 0;
  std::uint64_t block_end_ = 0;
  Current kind_ = Current::None;
  BinSetStore store_;                        // the store being filled (list or bitmap)
  std::vector<std::uint16_t> merge_source_;  // MergingList: the source store's list
  std::size_t merge_read_ = 0;
};

}  // namespace oskel::columns
