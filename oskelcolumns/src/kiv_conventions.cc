/*
 * Helpers over column paths: comparing two views, moving the segments out of a path that is not a
 * system path, and building a path from optional text.
 */
#include "oskel/columns/kiv_conventions.h"

#include <utility>

namespace oskel::columns {

bool column_paths_equal(ColumnPathView a, ColumnPathView b) {
  if (a.system() != b.system() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.segment(i) != b.segment(i)) return false;
  return true;
}

std::optional<std::vector<std::string>> usr_segments(ColumnPathBuf path) {
  if (path.kind == ColumnPathBuf::Kind::System) return std::nullopt;
  return std::move(path.path);
}

// No text gives a path of zero segments, while empty text gives one empty segment.
std::vector<std::string> single_segment_path(std::optional<std::string_view> text) {
  if (!text) return {};
  return {std::string(*text)};
}

}  // namespace oskel::columns
