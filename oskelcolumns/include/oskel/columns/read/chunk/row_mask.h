#pragma once

// The selected rows of one rowset (the rows of a column span that a query reads, numbered from
// 0): every row, no row, or the members of a bin set. A partial mask holds its bin set through a
// shared pointer: copying a mask copies the pointer, and an operation that changes a shared one
// copies it first. The in-place operations may leave a partial mask selecting no row or every row,
// so the tests (`selects_none`, `selects_all`, `count`) look at the bin set's size.
//
// A traversal walks a mask front to back, handing out the selected stretches of ascending row
// ranges; a partial traversal remembers the next selected row, so ranges before it cost nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/columns/read/mask/bin_set.h"
#include "oskel/std/error.h"

namespace oskel::columns {

class StreamCursor;

// A stretch of selected rows [start, start + count).
struct MaskRun {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  friend bool operator==(const MaskRun&, const MaskRun&) = default;
};

class MaskTraversal;

class RowMask {
 public:
  enum class Kind : std::uint8_t { Empty = 0, Partial = 1, All = 2 };

  static RowMask empty(std::uint64_t row_count) { return RowMask(Kind::Empty, row_count, nullptr); }
  static RowMask all(std::uint64_t row_count) { return RowMask(Kind::All, row_count, nullptr); }
  // No member: empty; every row: all (the bin set is dropped); otherwise partial. A bin set with
  // more members than rows breaks the caller's contract and stops the program.
  static RowMask from_bin_set(BinSet bins, std::uint64_t row_count);
  // A partial mask over the rows of the runs (ascending, disjoint, inside [0, row_count)),
  // whatever their number.
  static RowMask partial(std::uint64_t row_count, const std::vector<MaskRun>& runs);

  Kind kind() const { return kind_; }
  std::uint64_t row_count() const { return row_count_; }
  // The bin set of a partial mask; null for the other kinds.
  const BinSet* bins() const { return bins_.get(); }
  // The selected stretches in ascending order, without empty ones; none for an empty mask and one
  // for an all-rows mask of at least one row.
  std::vector<MaskRun> runs() const;

  std::uint64_t count() const;
  bool selects_none() const;
  bool selects_all() const;

  // The bin set of a partial mask (moved out when no other mask holds it, else copied); the mask
  // is left empty. The other kinds give "mask is not partial" and stay as they are.
  Result<BinSet> into_partial_bins();
  // Releases the bin set; the mask selects no row.
  void clear();

  // this := this ∩ other, this ∪ other, this minus other. Both masks must have the same row count.
  void and_assign(const RowMask& other);
  void or_assign(const RowMask& other);
  void subtract(const RowMask& other);
  // this ∩ other: one of the two when it is the answer (a copy of its pointer), else a new mask.
  RowMask and_(const RowMask& other) const;
  // The rows both masks select, over the smaller of their row counts.
  static RowMask intersect(const RowMask& a, const RowMask& b);

  // Removes the rows [start, end) / [start, row_count).
  void deselect_range(std::uint64_t start, std::uint64_t end);
  void deselect_from(std::uint64_t start) { deselect_range(start, row_count_); }

  // Narrows this mask to its rows whose bit is set in the bit stream / widens it by them. Both
  // consume the cursor. A stream that sets a bit at or past the row count is corrupt data:
  // `OutOfRange`. After a failure while walking a partial mask the mask is left empty.
  Result<void> and_bits(StreamCursor cursor);
  Result<void> or_bits(StreamCursor cursor);

  // A traversal positioned at the start of this mask.
  MaskTraversal traversal() const;

  // The next stretch of rows the mask selects inside [from, to), or none. Ranges are asked in
  // ascending order. A traversal made for another mask stops the program.
  std::optional<RowRange> traverse_checked(MaskTraversal& traversal, std::uint64_t from,
                                           std::uint64_t to) const;
  // Whether `row` is selected, for rows asked in non-decreasing order.
  bool contains_in_order(MaskTraversal& traversal, std::uint64_t row) const;

 private:
  RowMask(Kind kind, std::uint64_t row_count, std::shared_ptr<BinSet> bins)
      : kind_(kind), row_count_(row_count), bins_(std::move(bins)) {}
  // The bin set for changing: copied first when another mask shares it.
  BinSet& exclusive_bins();
  void check_same_rows(const RowMask& other) const;

  Kind kind_;
  std::uint64_t row_count_;
  std::shared_ptr<BinSet> bins_;
};

class MaskTraversal {
 public:
  RowMask::Kind kind() const { return kind_; }
  // A partial traversal that knows no further selected row.
  bool exhausted() const { return next_selected_ && *next_selected_ == UINT64_MAX; }

 private:
  friend class RowMask;
  MaskTraversal(RowMask::Kind kind, const BinSet* bins) : kind_(kind), bins_(bins) {}

  RowMask::Kind kind_;
  const BinSet* bins_;  // identity of a partial mask's bin set
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> next_selected_ = 0;
  BinSetCursor cursor_;
};

// The selected rows of a mask, ascending, one at a time.
class RowMaskRows {
 public:
  explicit RowMaskRows(const RowMask& mask);
  std::optional<std::uint64_t> next();

 private:
  const BinSet* bins_ = nullptr;
  std::uint64_t row_ = 0;
  std::uint64_t end_ = 0;  // full masks: rows [row_, end_)
  std::size_t store_ = 0;
  std::uint64_t offset_ = 0;  // list: element index; bitmap: word index
  std::uint64_t word_ = 0;    // bitmap: the bits of the current word not yet yielded
  bool word_loaded_ = false;
};

}  // namespace oskel::columns
