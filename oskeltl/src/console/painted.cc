/*
 * Builds text whose pieces carry terminal styles and writes a byte range of it, coloured or not.
 * The text is stored once without escapes, and a list of spans records where each style starts; a
 * span runs until the next one starts or the text ends. Pushes only append, which keeps the starts
 * in ascending order, and write_range needs that order for its binary search.
 */
#include "oskel/tl/console/painted.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "oskel/value/json/write.h"

namespace oskel::tl {

using value::Value;

Painted Painted::plain(std::string text) {
  Painted p;
  p.text_ = std::move(text);
  return p;
}

Painted Painted::styled(std::string_view text, std::string_view style) {
  Painted p;
  p.push_styled(text, style);
  return p;
}

void Painted::push_styled(std::string_view piece, std::string_view style) {
  // The span goes in before the append, because its start is the text's size at that moment.
  spans_.push_back(Span{text_.size(), style});
  text_.append(piece);
}

void Painted::push_value(const Value& v) {
  if (v.is_null()) {
    push_styled("null", style::kLiteral);
  } else if (v.is_bool()) {
    push_styled(v.as_bool() ? "true" : "false", style::kLiteral);
  } else if (v.is_object()) {
    push_styled("{", style::kPunctuation);
    bool first = true;
    for (const value::Member& m : v.as_members()) {
      if (!first) push_styled(",", style::kPunctuation);
      first = false;
      // Quotes and escaped name share one span, so they are appended directly: {"a":1} gives spans
      // starting at 0, 1, 4, 5 and 6.
      spans_.push_back(Span{text_.size(), style::kKey});
      text_.push_back('"');
      value::escape_json_text(m.name.as_str(), text_);
      text_.push_back('"');
      push_styled(":", style::kPunctuation);
      push_value(m.value);
    }
    push_styled("}", style::kPunctuation);
  } else if (v.is_array()) {
    push_styled("[", style::kPunctuation);
    bool first = true;
    for (const Value& e : v.as_elements()) {
      if (!first) push_styled(",", style::kPunctuation);
      first = false;
      push_value(e);
    }
    push_styled("]", style::kPunctuation);
  } else {
    // Numbers of every form and strings of every form: their JSON text.
    spans_.push_back(Span{text_.size(), v.is_string() ? style::kString : style::kNumber});
    value::write_json_value(v, text_);
  }
}

void Painted::write_range(std::size_t begin, std::size_t end, std::string& out, bool colour) const {
  if (spans_.empty() || !colour) {
    out.append(text_, begin, end - begin);
    return;
  }
  // The last span starting at or before `begin`; the first one when `begin` lies before it.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), begin,
                             [](std::size_t b, const Span& s) { return b < s.start; });
  // With spans starting at 0, 1, 4, 5 and 6 and a range of 2 to 5, the search stops at index 2 and
  // i becomes 1: the rest of the key and the colon are written, each after its style.
  std::size_t i = it == spans_.begin() ? 0 : static_cast<std::size_t>(it - spans_.begin()) - 1;
  for (; i < spans_.size(); ++i) {
    const std::size_t seg_begin = std::max(spans_[i].start, begin);
    const std::size_t span_end = i + 1 < spans_.size() ? spans_[i + 1].start : text_.size();
    const std::size_t seg_end = std::min(span_end, end);
    out.append(spans_[i].style);
    if (seg_end > seg_begin) out.append(text_, seg_begin, seg_end - seg_begin);
    if (seg_end >= end) break;
  }
  out.append(kResetSequence);
}

bool colours_for_standard_output() {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; any other value turns colours off even on a terminal.
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      const std::size_t m = text.find('m', i);
      // An escape is taken to run to the next 'm'; with none left, the rest of the text is
      // dropped.
      if (m == std::string_view::npos) break;
      i = m + 1;
      continue;
    }
    const std::size_t next = text.find('\x1b', i);
    const std::size_t stop = next == std::string_view::npos ? text.size() : next;
    out.append(text, i, stop - i);
    i = stop;
  }
  return out;
}

}  // namespace oskel::tl
