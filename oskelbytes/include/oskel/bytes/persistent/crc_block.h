#pragma once

// CRC-checked regions: D data bytes followed by a trailer of CRC-32C words, one per block of B
// bytes (the last block may be short), plus, when there is more than one block, one word over the
// whole data. With one block the trailer is that block's word alone; with no data there is no
// trailer. A reader checks only the blocks it reads, each at most once.
//
//   offset 0        D bytes    data
//   offset D        4n bytes   block CRCs (word i covers [iB, min(D, (i+1)B)))
//   offset D + 4n   4 bytes    CRC of all data, only when n > 1

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr std::uint64_t kCrcBlockSize = 16384;

inline constexpr ErrorDomain kCrcBlockDomain{"crc block", ErrorCategory::kInternal};

class CrcBlockError {
 public:
  enum class Kind : int { TruncatedTrailer, InvalidLength, BlockOutOfRange, IndexOutOfRange, CrcMismatch };

  static CrcBlockError truncated_trailer(std::uint64_t len) {
    return CrcBlockError(Kind::TruncatedTrailer, len, 0, 0);
  }
  static CrcBlockError invalid_length(std::uint64_t crcs, std::uint64_t len) {
    return CrcBlockError(Kind::InvalidLength, crcs, len, 0);
  }
  static CrcBlockError block_out_of_range(std::uint64_t block, std::uint64_t len) {
    return CrcBlockError(Kind::BlockOutOfRange, block, len, 0);
  }
  static CrcBlockError index_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t len) {
    return CrcBlockError(Kind::IndexOutOfRange, start, end, len);
  }
  static CrcBlockError crc_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return CrcBlockError(Kind::CrcMismatch, expected, actual, 0);
  }

  Kind kind() const { return kind_; }
  // Fields by variant: TruncatedTrailer {len=a}; InvalidLength {crcs=a, len=b};
  // BlockOutOfRange {block=a, len=b}; IndexOutOfRange {bounds=a..b, len=c};
  // CrcMismatch {expected=a, actual=b}.
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  std::uint64_t c() const { return c_; }

  std::string message() const;
  std::string debug() const;
  Error to_error() const;
  friend bool operator==(const CrcBlockError&, const CrcBlockError&) = default;

 private:
  CrcBlockError(Kind k, std::uint64_t a, std::uint64_t b, std::uint64_t c)
      : kind_(k), a_(a), b_(b), c_(c) {}
  Kind kind_;
  std::uint64_t a_, b_, c_;
};

// The trailer length for D data bytes in blocks of B.
std::uint64_t crc_block_trailer_len(std::uint64_t data_len, std::uint64_t block_size = kCrcBlockSize);

// Produces block CRCs while data streams out.
class CrcBlockWriter {
 public:
  explicit CrcBlockWriter(std::uint64_t block_size = kCrcBlockSize);

  void write(std::span<const std::uint8_t> bytes);
  // Appends the trailer; the count appended (0, 4, or 4n + 4). Releases the registers.
  std::size_t finish(std::vector<std::uint8_t>& out);
  std::uint64_t total() const { return total_; }

 private:
  std::vector<std::uint32_t> blocks_;
  std::uint64_t block_size_;
  std::uint64_t total_ = 0;
  std::uint32_t whole_ = 0xFFFFFFFFu;
};

// A set of block indexes that collapses into an "all" flag once it covers every block.
class CrcBlockSet {
 public:
  explicit CrcBlockSet(std::uint64_t count = 0) : count_(count) {}
  bool all() const { return all_; }
  bool contains(std::uint64_t i) const;
  // Whether every index of [first, last] is in the set; two searches, however wide the range.
  bool contains_range(std::uint64_t first, std::uint64_t last) const;
  void insert(std::uint64_t i);
  // Adds every index of [first, last] (last < the count).
  void insert_range(std::uint64_t first, std::uint64_t last);
  void set_all();
  void clear();
  bool empty() const { return !all_ && members_.empty(); }
  const std::vector<std::uint64_t>& members() const { return members_; }  // sorted

 private:
  std::uint64_t count_;
  bool all_ = false;
  std::vector<std::uint64_t> members_;
};

class DeferredCRCBlockReader;

// Checks the blocks of one mapped region as they are read. Owned by the reader of the file.
class CrcBlockReader {
 public:
  // Region: the D data bytes followed by the trailer, `region.size()` = L.
  static Result<CrcBlockReader, CrcBlockError> create(std::uint64_t block_size, std::uint64_t data_len,
                                                     std::span<const std::uint8_t> region);

  std::uint64_t data_len() const { return data_len_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t block_count() const { return block_count_; }
  bool all_verified() const { return verified_.all(); }

  // The data slice [start, end), checking every covered block not yet verified.
  Result<std::span<const std::uint8_t>, CrcBlockError> read(std::uint64_t start, std::uint64_t end);

 private:
  friend class DeferredCRCBlockReader;
  CrcBlockReader() = default;

  Result<void, CrcBlockError> check_block(std::uint64_t i) const;
  Result<void, CrcBlockError> check_whole() const;
  Result<void, CrcBlockError> full_pass();
  void mark_verified(std::uint64_t i);

  std::span<const std::uint8_t> region_;
  std::uint64_t data_len_ = 0;
  std::uint64_t block_size_ = 1;
  std::uint64_t block_count_ = 0;
  CrcBlockSet verified_;
  CrcBlockSet touched_;
  bool borrowed_ = false;  // re-entrancy guard on the two sets
};

// Records which blocks a sequence of reads touched and checks them when it completes.
class DeferredCRCBlockReader {
 public:
  // Clears the reader's touched blocks.
  explicit DeferredCRCBlockReader(CrcBlockReader& reader);

  // The slice [start, min(end, D)) without checking it; a range outside the data stops the
  // program.
  std::span<const std::uint8_t> range(std::uint64_t start, std::uint64_t end);
  // The prefix [0, min(end, D)).
  std::span<const std::uint8_t> prefix(std::uint64_t end);
  // Checks every touched block not yet verified; runs once (a second call stops the program).
  Result<void, CrcBlockError> complete();

 private:
  void touch(std::uint64_t start, std::uint64_t end);
  CrcBlockReader* reader_;
  bool completed_ = false;
};

}  // namespace oskel::bytes
