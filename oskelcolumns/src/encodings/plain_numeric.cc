/*
 * Counts rows that are both selected and present, or looks for the first such row. Both functions
 * try the mask and the descriptor's figures before opening the presence stream.
 */
#include "oskel/columns/encodings/plain_numeric.h"

namespace oskel::columns {

namespace {

// Walks the present runs beside the mask, calling f(selected run) until f answers false.
template <class F>
Result<void> walk_present_selected(const RowMask& mask, bytes::DataStreamId presence,
                                   const bytes::ColumnSpanHandle& span, F&& f) {
  BitRunReader present(OSKEL_TRY(StreamCursor::open(span, presence)));
  MaskTraversal t = mask.traversal();
  const std::uint64_t rows = mask.row_count();
  for (;;) {
    const auto run = OSKEL_TRY(present.next());
    if (!run) break;
    // Runs are taken to come in row order, so one that starts past the last row ends the walk; a
    // run that crosses the end is cut there.
    if (run->start >= rows) return {};
    const std::uint64_t end = std::min(run->end, rows);
    for (std::uint64_t at = run->start;;) {
      const auto r = mask.traverse_checked(t, at, end);
      if (!r) break;
      // Goes on behind the range just handled. A run of rows 2 to 5 with rows 3, 4 and 8 selected
      // yields the range 3 to 5, end excluded, and adds 2 to a count.
      at = r->end;
      if (!f(*r)) return {};
    }
  }
  return {};
}

}  // namespace

Result<std::uint64_t> count_present(const RowMask& mask, std::uint64_t value_count,
                                    std::optional<bytes::DataStreamId> presence,
                                    const bytes::ColumnSpanHandle& span) {
  const std::uint64_t selected = mask.count();
  // With all rows selected the stored count is the answer, so `value_count` must be the number of
  // present values, not of rows.
  if (selected == mask.row_count()) return value_count;
  if (!presence) return selected;
  if (selected == 0) return 0;
  std::uint64_t n = 0;
  OSKEL_TRY(walk_present_selected(mask, *presence, span, [&](const RowRange& r) {
    n += r.end - r.start;
    return true;
  }));
  return n;
}

Result<bool> any_present(const RowMask& mask, std::optional<bytes::DataStreamId> presence,
                         const bytes::ColumnSpanHandle& span) {
  if (mask.selects_none()) return false;
  if (!presence) return true;
  bool any = false;
  OSKEL_TRY(walk_present_selected(mask, *presence, span, [&](const RowRange&) {
    any = true;
    // One hit settles the question, so the walk ends here.
    return false;
  }));
  return any;
}

}  // namespace oskel::columns
