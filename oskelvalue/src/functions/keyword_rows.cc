/*
 * Turns keyword entries into system table rows, each holding a one-member object whose value is a
 * view of the entry's text, so that text must outlive the rows.
 */
#include "oskel/value/functions/keyword_rows.h"

#include <algorithm>
#include <new>

namespace oskel::value {

std::vector<SystemTableRow> keyword_rows(std::span<const expr::KeywordEntry> keywords,
                                         uint64_t start) {
  std::vector<SystemTableRow> rows;
  if (keywords.empty()) return rows;
  rows.reserve(std::max<size_t>(keywords.size(), 4));
  for (const expr::KeywordEntry& k : keywords) {
    Value row = Value::object_in_place(1, [&](void* slot, size_t) {
      new (slot) Member(ShortStr::borrowed("keyword"), false, Value::str_view(k.text, true));
    });
    // The size is read before the push, so start 10 numbers the rows 10, 11, 12.
    rows.push_back({start + rows.size(), 0, std::move(row)});
  }
  return rows;
}

}  // namespace oskel::value
