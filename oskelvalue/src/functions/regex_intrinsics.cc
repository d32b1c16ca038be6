/*
 * Runs a compiled RE2 pattern over a text value to test for a match, find the first or last match
 * position, or replace matches, and wraps such a call as an evaluation step. The value functions
 * return absent when an argument is not a string. RE2 reports spans as pointers into the text, so
 * positions come from pointer subtraction and are then turned from byte offsets into character
 * indexes. Last-index and replace share one match loop, which overwrites the caller's group spans
 * on each round. Replace first parses a replacement that contains a dollar sign into parts, which
 * also tells it how many spans to request.
 */
#include "oskel/value/functions/regex_intrinsics.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oskel/icu/text_matching.h"

namespace oskel::value {

namespace {

using Piece = re2::StringPiece;

// Borrows the bytes without copying, so spans that RE2 returns point into the same buffer and can
// be subtracted from its start.
Piece piece(std::string_view s) { return Piece(s.data(), s.size()); }

// Group spans for one match: a few on the stack, more in a vector.
class GroupSpans {
 public:
  explicit GroupSpans(int count) : count_(count) {
    if (count > kInline) large_.resize(static_cast<size_t>(count));
  }
  // Picks the storage by the same test as the constructor: 10 spans stay in the array, 11 use the
  // vector.
  Piece* data() { return count_ > kInline ? large_.data() : small_; }
  int count() const { return count_; }

 private:
  static constexpr int kInline = 10;
  int count_;
  Piece small_[kInline];
  std::vector<Piece> large_;
};

// Byte length of the UTF-8 character starting at `at`, read from its lead byte: 0xC3 gives 2, 0xE2
// gives 3. A stray continuation byte counts as 1, and the result is cut to the bytes left, so a
// truncated character cannot push the position past the end. `at` must be below text.size().
size_t char_length_at(std::string_view text, size_t at) {
  auto b = static_cast<unsigned char>(text[at]);
  size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(len, text.size() - at);
}

// Calls visit(spans) for each successive match, left to right: leftmost-first, never overlapping
// the previous match, empty matches included except one that starts where the previous match
// ended. visit returns false to stop.
template <class Visit>
void for_each_match(const re2::RE2& re, std::string_view text, GroupSpans& groups, Visit&& visit) {
  const Piece subject = piece(text);
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  // The bound is inclusive so that an empty match at the very end of the text is still found.
  while (pos <= text.size()) {
    if (!re.Match(subject, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), groups.count())) {
      break;
    }
    // Refers to storage that the next Match overwrites, so start and end are computed before
    // moving on.
    const Piece& whole = groups.data()[0];
    size_t start = static_cast<size_t>(whole.data() - text.data());
    size_t end = start + whole.size();
    if (start == end) {
      // An empty match would be found again at the same place, so the search moves on by a whole
      // character, which keeps later empty matches from landing inside a multi-byte one. At the
      // end of the text, end + 1 stops the loop.
      pos = end < text.size() ? end + char_length_at(text, end) : end + 1;
      // With `a*` on "ba", the matches are the empty one at 0 and "a" at 1..2; the empty one at 2
      // touches the previous end and is dropped here.
      if (have_last && last_end == end) continue;
    } else {
      pos = end;
    }
    have_last = true;
    last_end = end;
    if (!visit(start, end)) break;
  }
}

// Counts the characters before the offset: in "éa", byte offset 2 becomes index 1.
Value char_index(std::string_view text, size_t byte_offset) {
  return Value::decimal(Decimal::from_u64(icu::char_count(text.substr(0, byte_offset))));
}

// A parsed replacement template: literal runs and group references.
struct TemplatePart {
  std::string_view literal;
  int group = -1;  // >= 0: insert this group
};

struct ReplacementTemplate {
  std::vector<TemplatePart> parts;
  int groups_needed = 1;  // spans to ask of the engine: the whole match plus referenced groups
};

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group a reference names: a number when the name is all digits, else a named group;
// -1 when there is no such group.
int resolve_group(const re2::RE2& re, std::string_view name) {
  bool digits = true;
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    uint64_t n = 0;
    for (char c : name) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Stopping as soon as n exceeds the group count also keeps n from overflowing on long digit
      // runs. With two groups, "12" stops at 12 and gives -1.
      if (n > static_cast<uint64_t>(re.NumberOfCapturingGroups())) return -1;
    }
    return static_cast<int>(n);
  }
  const auto& named = re.NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -1 : it->second;
}

// Splits the template into parts, with literal_start marking the first byte not yet emitted. For
// "a$$b$1" with one group, the parts are "a$", "b" and group 1, and groups_needed becomes 2.
ReplacementTemplate parse_template(const re2::RE2& re, std::string_view t) {
  ReplacementTemplate out;
  size_t literal_start = 0;
  auto flush = [&](size_t until) {
    if (until > literal_start)
      out.parts.push_back({t.substr(literal_start, until - literal_start)});
  };
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '$') {
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '$') {
      flush(i + 1);  // keeps one dollar
      i += 2;
      literal_start = i;
      continue;
    }
    std::string_view name;
    size_t next = i;
    if (i + 1 < t.size() && t[i + 1] == '{') {
      size_t close = t.find('}', i + 2);
      // An unclosed or empty brace pair leaves `next` at i, so its dollar is kept as text.
      if (close != std::string_view::npos && close > i + 2) {
        name = t.substr(i + 2, close - i - 2);
        next = close + 1;
      }
    } else {
      // Takes the longest run of name bytes, so "$1x" asks for a group named "1x"; "${1}x" is the
      // way to put an x after group 1.
      size_t j = i + 1;
      while (j < t.size() && is_name_byte(t[j])) ++j;
      if (j > i + 1) {
        name = t.substr(i + 1, j - i - 1);
        next = j;
      }
    }
    if (next == i) {  // no reference: the dollar stays literal
      ++i;
      continue;
    }
    flush(i);
    int group = resolve_group(re, name);
    // A reference to an unknown group adds no part, yet its text is still passed over, so it is
    // replaced by nothing.
    if (group >= 0) {
      out.parts.push_back({std::string_view(), group});
      out.groups_needed = std::max(out.groups_needed, group + 1);
    }
    i = next;
    literal_start = i;
  }
  flush(t.size());
  return out;
}

// Adapts a RegexStep to the virtual StepObject interface; clone goes through the step's own clone.
class RegexStepObject final : public StepObject {
 public:
  explicit RegexStepObject(RegexStep<EvalStep> step) : step_(std::move(step)) {}
  Value evaluate(const ValueSlots& slots) const override { return step_.evaluate(slots); }
  std::unique_ptr<StepObject> clone() const override {
    return std::make_unique<RegexStepObject>(step_.clone());
  }

 private:
  RegexStep<EvalStep> step_;
};

}  // namespace

EvalStep make_regex_step(RegexIntrinsic which, CompiledRegex re, EvalStep text,
                         std::optional<EvalStep> replacement) {
  return make_step<RegexStepObject>(
      RegexStep<EvalStep>(which, std::move(re), std::move(text), std::move(replacement)));
}

std::optional<CompiledRegex> CompiledRegex::compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // A bad pattern is reported through the empty result of compile, so RE2 need not log it too.
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemoryBudget);
  auto program = std::make_shared<const re2::RE2>(piece(pattern), options);
  // Besides syntax errors, ok() is false when the compiled pattern does not fit the memory budget.
  if (!program->ok()) return std::nullopt;
  return CompiledRegex(std::move(program));
}

Value regex_match(const CompiledRegex& re, Value text) {
  if (!text.is_string()) return Value::absent();
  std::string_view t = text.as_str();
  // Asking for zero spans lets RE2 stop once it knows that a match exists.
  return Value::boolean(
      re.program().Match(piece(t), 0, t.size(), re2::RE2::UNANCHORED, nullptr, 0));
}

Value regex_index_of_match(const CompiledRegex& re, Value text) {
  if (!text.is_string()) return Value::absent();
  std::string_view t = text.as_str();
  Piece whole;
  if (!re.program().Match(piece(t), 0, t.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    return Value::absent();
  }
  return char_index(t, static_cast<size_t>(whole.data() - t.data()));
}

// Walks the matches from left to right and keeps the last start, so the cost covers the whole
// text. Empty matches count too.
Value regex_last_index_of_match(const CompiledRegex& re, Value text) {
  if (!text.is_string()) return Value::absent();
  std::string_view t = text.as_str();
  GroupSpans groups(1);
  bool found = false;
  size_t last = 0;
  for_each_match(re.program(), t, groups, [&](size_t start, size_t) {
    found = true;
    last = start;
    return true;
  });
  if (!found) return Value::absent();
  return char_index(t, last);
}

Value regex_replace_match(const CompiledRegex& re, Value text, Value replacement) {
  if (!text.is_string() || !replacement.is_string()) return Value::absent();
  std::string_view t = text.as_str(), r = replacement.as_str();
  std::string out;
  out.reserve(t.size());
  // End of the last replaced match; the bytes from here to the next match are copied unchanged.
  size_t copied = 0;
  // Without a dollar there is nothing to expand, so the template is skipped and one span is
  // enough.
  if (r.find('$') == std::string_view::npos) {
    GroupSpans groups(1);
    for_each_match(re.program(), t, groups, [&](size_t start, size_t end) {
      out.append(t.substr(copied, start - copied)).append(r);
      copied = end;
      return true;
    });
  } else {
    ReplacementTemplate tmpl = parse_template(re.program(), r);
    GroupSpans groups(tmpl.groups_needed);
    for_each_match(re.program(), t, groups, [&](size_t start, size_t end) {
      out.append(t.substr(copied, start - copied));
      for (const TemplatePart& part : tmpl.parts) {
        if (part.group < 0) {
          out.append(part.literal);
        } else {
          const Piece& g = groups.data()[part.group];
          // A group that took no part in the match has a null data pointer and adds nothing.
          if (g.data() != nullptr) out.append(g.data(), g.size());
        }
      }
      copied = end;
      return true;
    });
  }
  out.append(t.substr(copied));
  return Value::string(out, true);
}

}  // namespace oskel::value
