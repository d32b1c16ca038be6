/*
 * Turns column path segments into accessor text: an identifier is joined with a dot and other text
 * is quoted in brackets, so `a`, `it's` gives `a['it''s']`.
 */
#include "oskel/columns/read/dimension/accessor_text.h"

#include "oskel/value/expr/tokenizer.h"
#include "oskel/value/value/utf8.h"

namespace oskel::columns {

void append_accessor_segment(std::string& out, std::string_view segment) {
  // A segment that is not valid UTF-8 is written as an empty one.
  if (!value::is_valid_utf8(segment)) segment = {};
  if (expr::is_identifier(segment)) {
    if (!out.empty()) out.push_back('.');
    out.append(segment);
    return;
  }
  if (out.empty()) out.append("this()");
  out.append("['");
  for (const char c : segment) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.append("']");
}

std::string path_accessor_text(std::span<const std::string> segments) {
  std::string out;
  for (const std::string& s : segments) append_accessor_segment(out, s);
  return out;
}

}  // namespace oskel::columns
