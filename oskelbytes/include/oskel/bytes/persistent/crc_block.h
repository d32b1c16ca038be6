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

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr std::uint64_t kCrcBlockSize = 16384;

inline constexpr ErrorDomain kCrcBlockDomain{"crc block", ErrorCategory::kCorruption};

class CrcBlockError : public TableError<CrcBlockError> {
 public:
  enum class Kind : int {
    TruncatedTrailer,
    InvalidLength,
    BlockOutOfRange,
    IndexOutOfRange,
    CrcMismatch
  };
  static constexpr const ErrorDomain& kDomain = kCrcBlockDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TruncatedTrailer", "the input of {len} bytes cannot fit a CRC trailer", {"len"}},
      {"InvalidLength",
       "the read count of {crcs} CRC values is invalid for a length of {len}",
       {"crcs", "len"}},
      {"BlockOutOfRange",
       "the CRC block {block} is out of range for a length of {len}",
       {"block", "len"}},
      {"IndexOutOfRange",
       "the bounds {bounds} are out of range for a length of {len}",
       {"bounds", "len"}},
      {"CrcMismatch",
       "the computed CRC value {actual} does not match the expected value {expected}",
       {"expected", "actual"}},
  };

  static CrcBlockError truncated_trailer(std::uint64_t len) {
    return {Kind::TruncatedTrailer, {len}};
  }
  static CrcBlockError invalid_length(std::uint64_t crcs, std::uint64_t len) {
    return {Kind::InvalidLength, {crcs, len}};
  }
  static CrcBlockError block_out_of_range(std::uint64_t block, std::uint64_t len) {
    return {Kind::BlockOutOfRange, {block, len}};
  }
  static CrcBlockError index_out_of_range(std::uint64_t start, std::uint64_t end,
                                          std::uint64_t len) {
    return {Kind::IndexOutOfRange, {ErrorRange{start, end}, len}};
  }
  static CrcBlockError crc_mismatch(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::CrcMismatch, {std::uint64_t{expected}, std::uint64_t{actual}}};
  }

  // Fields by variant: TruncatedTrailer {len=a}; InvalidLength {crcs=a, len=b};
  // BlockOutOfRange {block=a, len=b}; IndexOutOfRange {bounds=a..b, len=c};
  // CrcMismatch {expected=a, actual=b}.
  std::uint64_t a() const {
    if (const auto* r = values().empty() ? nullptr : values()[0].get<ErrorRange>()) return r->start;
    return value_or<std::uint64_t>(0);
  }
  std::uint64_t b() const {
    if (const auto* r = values().empty() ? nullptr : values()[0].get<ErrorRange>()) return r->end;
    return value_or<std::uint64_t>(1);
  }
  std::uint64_t c() const {
    return kind() == Kind::IndexOutOfRange ? value_or<std::uint64_t>(1) : 0;
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// The trailer length for D data bytes in blocks of B.
std::uint64_t crc_block_trailer_len(std::uint64_t data_len,
                                    std::uint64_t block_size = kCrcBlockSize);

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
  static Result<CrcBlockReader, CrcBlockError> create(std::uint64_t block_size,
                                                      std::uint64_t data_len,
                                                      std::span<const std::uint8_t> region);

  std::uint64_t data_len() const { return data_len_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t block_count() const { return block_count_; }
  bool all_verified() const { return verified_.all(); }

  // The data slice [start, end), checking every covered block not yet verified.
  Result<std::span<const std::uint8_t>, CrcBlockError> read(std::uint64_t start, std::uint64_t end);
  // `read(start, end)`, also copying the slice's first n bytes (n <= end - start) to `dst`, which
  // must not overlap the region. The copy is made beside the checksum of the first block that is
  // checked, where it costs little more than the checksum alone; the slice is answered only when
  // every check has passed. On failure `dst` may hold any of the bytes.
  Result<std::span<const std::uint8_t>, CrcBlockError> read_into(std::uint64_t start,
                                                                 std::uint64_t end,
                                                                 std::uint8_t* dst,
                                                                 std::uint64_t n);

 private:
  friend class DeferredCRCBlockReader;
  CrcBlockReader() = default;

  // With `side`, the copy is made while the block's checksum is computed.
  Result<void, CrcBlockError> check_block(std::uint64_t i, const SideCopy* side = nullptr) const;
  Result<void, CrcBlockError> check_whole() const;
  Result<void, CrcBlockError> full_pass();
  Result<bool, CrcBlockError> check_range(std::uint64_t start, std::uint64_t end,
                                          const SideCopy* side);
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
