#pragma once

// The selected rows of one column span: none, all of them, or a sorted list of disjoint runs of
// rows, together with the number of rows of the span inside the query range. A traversal walks a
// mask front to back, handing out the selected stretches of ascending row ranges.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace oskel::columns {

// A stretch of selected rows [start, start + count).
struct MaskRun {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  friend bool operator==(const MaskRun&, const MaskRun&) = default;
};

// Selected rows [start, end).
struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

class MaskTraversal;

class RowMask {
 public:
  enum class Kind : std::uint8_t { Empty = 0, Partial = 1, All = 2 };

  static RowMask empty(std::uint64_t row_count) { return RowMask(Kind::Empty, row_count, nullptr); }
  static RowMask all(std::uint64_t row_count) { return RowMask(Kind::All, row_count, nullptr); }
  // Runs in ascending order, disjoint, inside [0, row_count).
  static RowMask partial(std::uint64_t row_count, std::vector<MaskRun> runs) {
    return RowMask(Kind::Partial, row_count,
                   std::make_shared<const std::vector<MaskRun>>(std::move(runs)));
  }

  Kind kind() const { return kind_; }
  std::uint64_t row_count() const { return row_count_; }
  // The runs of a partial mask; empty for the other kinds.
  const std::vector<MaskRun>& runs() const;

  // True for an empty mask and for a partial mask whose runs hold no row.
  bool selects_none() const;

  // The rows both masks select, over the smaller of their row counts.
  static RowMask intersect(const RowMask& a, const RowMask& b);

  // A traversal positioned at the start of this mask.
  MaskTraversal traversal() const;

  // The next stretch of rows the mask selects inside [from, to), or none. Ranges are asked in
  // ascending order. A traversal made for another mask stops the program.
  std::optional<RowRange> traverse_checked(MaskTraversal& traversal, std::uint64_t from,
                                           std::uint64_t to) const;

 private:
  RowMask(Kind kind, std::uint64_t row_count, std::shared_ptr<const std::vector<MaskRun>> runs)
      : kind_(kind), row_count_(row_count), runs_(std::move(runs)) {}

  Kind kind_;
  std::uint64_t row_count_;
  std::shared_ptr<const std::vector<MaskRun>> runs_;
};

class MaskTraversal {
 private:
  friend class RowMask;
  MaskTraversal(RowMask::Kind kind, const std::vector<MaskRun>* runs) : kind_(kind), runs_(runs) {}

  RowMask::Kind kind_;
  const std::vector<MaskRun>* runs_;  // identity of a partial mask's runs
  std::size_t next_ = 0;              // first run that may still hold rows at or after `from`
};

}  // namespace oskel::columns
