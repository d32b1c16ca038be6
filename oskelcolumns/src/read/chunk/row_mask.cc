#include "oskel/columns/read/chunk/row_mask.h"

#include <algorithm>

#include "oskel/std/panic.h"

namespace oskel::columns {

const std::vector<MaskRun>& RowMask::runs() const {
  static const std::vector<MaskRun> kNone;
  return runs_ ? *runs_ : kNone;
}

bool RowMask::selects_none() const {
  switch (kind_) {
    case Kind::Empty: return true;
    case Kind::All: return false;
    case Kind::Partial:
      for (const MaskRun& r : *runs_)
        if (r.count != 0) return false;
      return true;
  }
  return true;
}

RowMask RowMask::intersect(const RowMask& a, const RowMask& b) {
  const std::uint64_t rows = std::min(a.row_count(), b.row_count());
  if (a.selects_none() || b.selects_none()) return empty(rows);
  if (a.kind() == Kind::All && b.kind() == Kind::All) return all(rows);
  // Walk the stretches of one mask and ask the other for its rows inside each.
  const RowMask& outer = a.kind() == Kind::Partial ? a : b;
  const RowMask& inner = &outer == &a ? b : a;
  std::vector<MaskRun> out;
  MaskTraversal ot = outer.traversal();
  MaskTraversal it = inner.traversal();
  std::uint64_t from = 0;
  while (auto stretch = outer.traverse_checked(ot, from, rows)) {
    std::uint64_t at = stretch->start;
    while (auto both = inner.traverse_checked(it, at, stretch->end)) {
      out.push_back({both->start, both->end - both->start});
      at = both->end;
    }
    from = stretch->end;
  }
  if (out.empty()) return empty(rows);
  return partial(rows, std::move(out));
}

MaskTraversal RowMask::traversal() const { return MaskTraversal(kind_, runs_.get()); }

std::optional<RowRange> RowMask::traverse_checked(MaskTraversal& t, std::uint64_t from,
                                                  std::uint64_t to) const {
  if (t.kind_ != kind_ || t.runs_ != runs_.get()) panic("mask traversal does not match mask");
  if (from >= to) return std::nullopt;
  switch (kind_) {
    case Kind::Empty: return std::nullopt;
    case Kind::All: return RowRange{from, to};
    case Kind::Partial: {
      const std::vector<MaskRun>& runs = *runs_;
      // Runs wholly before `from` are never needed again: ranges only move forward.
      while (t.next_ < runs.size() &&
             (runs[t.next_].count == 0 || runs[t.next_].start + runs[t.next_].count <= from))
        ++t.next_;
      if (t.next_ == runs.size()) return std::nullopt;
      const MaskRun& r = runs[t.next_];
      std::uint64_t start = std::max(r.start, from);
      if (start >= to) return std::nullopt;
      return RowRange{start, std::min(r.start + r.count, to)};
    }
  }
  return std::nullopt;
}

}  // namespace oskel::columns
