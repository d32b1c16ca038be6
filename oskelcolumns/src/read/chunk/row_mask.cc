/*
 * Keeps a selection over a fixed number of rows as Empty, All or Partial, where only Partial uses
 * a bin set. The set operations settle the Empty and All cases first and touch bins only when both
 * sides are Partial. Masks may share one bin set, so code that changes bins in place must first
 * make sure it is the sole owner. Traversals remember the kind and bin set they were made from and
 * can only be used with a mask that still has both.
 */
#include "oskel/columns/read/chunk/row_mask.h"

#include <algorithm>
#include <bit>
#include <string>

#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

// Full and empty sets are reduced to the kinds that need no bins: for 5 rows, a set of 5 becomes
// All, a set of 0 becomes Empty and a set of 6 panics.
RowMask RowMask::from_bin_set(BinSet bins, std::uint64_t row_count) {
  const std::uint64_t size = bins.size();
  if (size == 0) return empty(row_count);
  if (size == row_count) return all(row_count);
  if (size > row_count)
    panic("`BinSet` length " + std::to_string(size) + " exceeds underlying rowset count " +
          std::to_string(row_count));
  return RowMask(Kind::Partial, row_count, std::make_shared<BinSet>(std::move(bins)));
}

// The kind is Partial even if the runs cover no row or every row, which is why the selects_
// methods check sizes as well as kinds. A run with start 4 and count 3 selects rows 4 to 6.
RowMask RowMask::partial(std::uint64_t row_count, const std::vector<MaskRun>& runs) {
  BinSetBuilder b;
  for (const MaskRun& r : runs) b.push_range(r.start, r.start + r.count);
  return RowMask(Kind::Partial, row_count, std::make_shared<BinSet>(std::move(b).finish()));
}

std::vector<MaskRun> RowMask::runs() const {
  std::vector<MaskRun> out;
  switch (kind_) {
    case Kind::Empty: return out;
    case Kind::All:
      if (row_count_ != 0) out.push_back({0, row_count_});
      return out;
    case Kind::Partial: break;
  }
  BinSet::Ranges ranges = bins_->ranges();
  while (auto r = ranges.next()) {
    // Ranges that touch are joined, so 0 to 100 followed by 100 to 150 comes out as one run with
    // start 0 and count 150.
    if (!out.empty() && out.back().start + out.back().count == r->start) {
      out.back().count += r->end - r->start;
    } else {
      out.push_back({r->start, r->end - r->start});
    }
  }
  return out;
}

std::uint64_t RowMask::count() const {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::All: return row_count_;
    case Kind::Partial: return bins_->size();
  }
  return 0;
}

bool RowMask::selects_none() const {
  switch (kind_) {
    case Kind::Empty: return true;
    case Kind::All: return row_count_ == 0;
    case Kind::Partial: return bins_->size() == 0;
  }
  return true;
}

// For a mask over zero rows both this and selects_none return true, whatever its kind.
bool RowMask::selects_all() const {
  switch (kind_) {
    case Kind::Empty: return row_count_ == 0;
    case Kind::All: return true;
    case Kind::Partial: return bins_->size() == row_count_;
  }
  return false;
}

// Leaves the mask Empty with its row count unchanged. The set is moved out when this mask is its
// only owner and copied otherwise, so masks that share it keep their bins.
Result<BinSet> RowMask::into_partial_bins() {
  if (kind_ != Kind::Partial)
    return fail(ColumnSourceError::make(ColumnSourceError::Kind::MaskNotPartial));
  BinSet out = bins_.use_count() == 1 ? std::move(*bins_) : BinSet(*bins_);
  clear();
  return out;
}

void RowMask::clear() {
  bins_.reset();
  kind_ = Kind::Empty;
}

// Copy on write: call it before changing bins in place, or masks sharing the set would change too.
// The mask must be Partial, since other kinds may have no set to dereference.
BinSet& RowMask::exclusive_bins() {
  if (bins_.use_count() != 1) bins_ = std::make_shared<BinSet>(*bins_);
  return *bins_;
}

void RowMask::check_same_rows(const RowMask& other) const {
  if (row_count_ != other.row_count_)
    panic("assertion `left == right` failed: mask row counts " + std::to_string(row_count_) +
          " and " + std::to_string(other.row_count_));
}

void RowMask::and_assign(const RowMask& other) {
  check_same_rows(other);
  if (kind_ == Kind::Empty || other.kind_ == Kind::All) return;
  // The result equals the other mask here, so its bin set is shared rather than copied. Past this
  // point both sides are Partial.
  if (kind_ == Kind::All || other.kind_ == Kind::Empty) {
    *this = other;
    return;
  }
  // A set no other mask shares is narrowed in place (no new stores for its bitmaps).
  if (bins_.use_count() == 1) {
    bins_->intersect_with(*other.bins_);
    return;
  }
  // The set is shared, so the intersection goes into a new one. The kind stays Partial even if no
  // bins remain.
  bins_ = std::make_shared<BinSet>(BinSet::intersection(*bins_, *other.bins_));
}

RowMask RowMask::and_(const RowMask& other) const {
  check_same_rows(other);
  if (kind_ == Kind::All || other.kind_ == Kind::Empty) return other;
  if (kind_ == Kind::Empty || other.kind_ == Kind::All) return *this;
  return RowMask(Kind::Partial, row_count_,
                 std::make_shared<BinSet>(BinSet::intersection(*bins_, *other.bins_)));
}

void RowMask::or_assign(const RowMask& other) {
  check_same_rows(other);
  if (kind_ == Kind::All || other.kind_ == Kind::Empty) return;
  if (kind_ == Kind::Empty || other.kind_ == Kind::All) {
    *this = other;
    return;
  }
  exclusive_bins().unite(*other.bins_);
}

void RowMask::subtract(const RowMask& other) {
  check_same_rows(other);
  if (kind_ == Kind::Empty || other.kind_ == Kind::Empty) return;
  if (kind_ == Kind::All) {
    // Removing everything goes through deselect_range, which leaves a Partial mask with an empty
    // set, or leaves All as it is when there are no rows.
    if (other.kind_ == Kind::All) {
      deselect_range(0, row_count_);
      return;
    }
    // The first removed run turns this mask from All into Partial and later runs shrink that set.
    // Each step resumes at the end of the run before.
    MaskTraversal t = other.traversal();
    std::uint64_t at = 0;
    while (auto r = other.traverse_checked(t, at, row_count_)) {
      deselect_range(r->start, r->end);
      at = r->end;
    }
    return;
  }
  if (other.kind_ == Kind::All) {
    clear();
    return;
  }
  exclusive_bins().subtract(*other.bins_);
}

// Accepts masks with different row counts and works on the shorter range, so counts of 100 and 80
// give a mask over 80 rows. Unlike and_assign, it reduces an empty Partial result to Empty.
RowMask RowMask::intersect(const RowMask& a, const RowMask& b) {
  const std::uint64_t rows = std::min(a.row_count(), b.row_count());
  auto cut = [rows](const RowMask& m) {
    RowMask out = m;
    // All and Empty only need the new row count, but a Partial set must also lose its rows past
    // the cut.
    if (m.row_count_ > rows && m.kind_ == Kind::Partial) out.deselect_from(rows);
    out.row_count_ = rows;
    return out;
  };
  RowMask out = cut(a);
  out.and_assign(cut(b));
  if (out.kind_ == Kind::Partial && out.bins_->size() == 0) return empty(rows);
  return out;
}

void RowMask::deselect_range(std::uint64_t start, std::uint64_t end) {
  switch (kind_) {
    case Kind::Empty: return;
    case Kind::All: {
      if (row_count_ == 0) return;
      BinSetBuilder b;
      // Rebuilds the rows to keep as two ranges: for 10 rows and a removed range of 3 to 6, they
      // are 0 to 3 and 6 to 10, ends excluded. The clamping keeps bounds past the last row from
      // selecting rows that do not exist.
      b.push_range(0, std::min(start, row_count_));
      b.push_range(std::min(end, row_count_), row_count_);
      bins_ = std::make_shared<BinSet>(std::move(b).finish());
      kind_ = Kind::Partial;
      return;
    }
    case Kind::Partial: break;
  }
  // Tested before exclusive_bins, so an empty range never copies a shared set.
  if (start >= end) return;
  std::vector<BinSetStore>& stores = exclusive_bins().stores();
  // Clearing the low bits of start gives the high part of its block, the first store that can hold
  // affected rows. The search relies on the stores being sorted by high.
  const std::uint64_t first_block = start & ~kBinLowMask;
  auto it = std::lower_bound(stores.begin(), stores.end(), first_block,
                             [](const BinSetStore& s, std::uint64_t h) { return s.high < h; });
  // Stores emptied by this stay in the vector, so readers such as RowMaskRows must be able to step
  // over them.
  for (; it != stores.end() && it->high < end; ++it) (void)it->remove_range(start, end);
}

MaskTraversal RowMask::traversal() const { return MaskTraversal(kind_, bins_.get()); }

// Returns the next selected run between from and to, end excluded, or nothing. Calls on one
// traversal must move forward, because both its cursor and next_selected_ carry over from call to
// call.
std::optional<RowRange> RowMask::traverse_checked(MaskTraversal& t, std::uint64_t from,
                                                  std::uint64_t to) const {
  if (from >= to) return std::nullopt;
  if (t.kind_ != kind_ || t.bins_ != bins_.get()) panic("mask traversal does not match mask");
  switch (kind_) {
    case Kind::Empty: return std::nullopt;
    case Kind::All: t.position_ = to; return RowRange{from, to};
    case Kind::Partial: break;
  }
  // The last lookup already found the next selected row. If that is 500, a window from 100 to 200
  // is answered without touching the bins.
  if (t.next_selected_ && *t.next_selected_ >= to) return std::nullopt;
  const BinSetStep step = bins_->next_run(t.cursor_, from, to);
  switch (step.kind) {
    case BinSetStep::Kind::Run:
      t.next_selected_ = step.start;
      return RowRange{step.start, step.end};
    case BinSetStep::Kind::Beyond: t.next_selected_ = step.start; return std::nullopt;
    // UINT64_MAX records that no selected row is left, so later calls return at the check above.
    case BinSetStep::Kind::Exhausted: t.next_selected_ = UINT64_MAX; return std::nullopt;
  }
  return std::nullopt;
}

bool RowMask::contains_in_order(MaskTraversal& t, std::uint64_t row) const {
  if (t.kind_ != kind_ || t.bins_ != bins_.get()) panic("mask traversal does not match mask");
  switch (kind_) {
    case Kind::Empty: return false;
    case Kind::All: t.position_ = row; return row < row_count_;
    case Kind::Partial: break;
  }
  // Rows must be asked for in ascending order. Once 500 is known as the next selected row, 499 is
  // refused without a seek, and so would be any earlier row, selected or not.
  if (t.next_selected_ && *t.next_selected_ > row) return false;
  const std::optional<std::uint64_t> m = bins_->seek(t.cursor_, row);
  t.next_selected_ = m ? *m : UINT64_MAX;
  return m && *m == row;
}

RowMaskRows::RowMaskRows(const RowMask& mask) {
  switch (mask.kind()) {
    case RowMask::Kind::Empty: break;
    case RowMask::Kind::All: end_ = mask.row_count(); break;
    case RowMask::Kind::Partial: bins_ = mask.bins(); break;
  }
}

std::optional<std::uint64_t> RowMaskRows::next() {
  // Without bins the rows are simply counted up to end_, which the constructor sets for an All
  // mask.
  if (bins_ == nullptr) {
    if (row_ < end_) return row_++;
    return std::nullopt;
  }
  const std::vector<BinSetStore>& stores = bins_->stores();
  while (store_ < stores.size()) {
    const BinSetStore& s = stores[store_];
    if (s.is_bitmap()) {
      for (;;) {
        // Takes the lowest set bit and clears it. offset_ already points past the loaded word,
        // hence the minus 1: offset_ 3 and bit 5 give 2 * 64 + 5 = 133, which is combined with the
        // store's high part.
        if (word_loaded_ && word_ != 0) {
          const auto bit = static_cast<std::uint64_t>(std::countr_zero(word_));
          word_ &= word_ - 1;
          return s.high | ((offset_ - 1) * 64 + bit);
        }
        if (offset_ == kBitmapWords) break;
        word_ = s.words[offset_++];
        word_loaded_ = true;
      }
    } else if (offset_ < s.list.size()) {
      return s.high | s.list[offset_++];
    }
    // The position state belongs to one store, so it is reset before the next; a word_loaded_ left
    // set would apply to the wrong bitmap.
    ++store_;
    offset_ = 0;
    word_loaded_ = false;
  }
  return std::nullopt;
}

}  // namespace oskel::columns
