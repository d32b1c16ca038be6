/*
 * Orders run cursors by start row, with an insertion sort for up to 20 of them and std::sort above
 * that.
 */
#include "oskel/columns/read/chunk/aligned_cursors.h"

namespace oskel::columns {

void sort_run_cursors(std::vector<RunCursor>& cursors) {
  auto before = [](const RunCursor& a, const RunCursor& b) {
    return a.start_row() < b.start_row();
  };
  // The insertion sort keeps cursors with equal start rows in their given order; std::sort makes
  // no such promise.
  if (cursors.size() <= 20) {
    for (std::size_t i = 1; i < cursors.size(); ++i) {
      if (!before(cursors[i], cursors[i - 1])) continue;
      RunCursor moving = std::move(cursors[i]);
      std::size_t j = i;
      do {
        cursors[j] = std::move(cursors[j - 1]);
        --j;
      } while (j > 0 && before(moving, cursors[j - 1]));
      cursors[j] = std::move(moving);
    }
    return;
  }
  std::sort(cursors.begin(), cursors.end(), before);
}

}  // namespace oskel::columns
