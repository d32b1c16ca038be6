#include "oskel/value/functions/message_template.h"

#include <re2/re2.h>

#include <new>
#include <string>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

// The hole grammar. RE2's \w and \d are ASCII-only, so the word and digit classes are spelled as
// Unicode categories: a hole may be named in any script. The format runs to the closing brace and
// may not hold "]".
constexpr std::string_view kHolePattern =
    R"(\{[@$]?(?P<name>[\p{L}\p{M}\p{Nd}\p{Pc}_]+)(,-?\p{Nd}+)?(:(?P<format>[^\]]*))?\})";
constexpr int kHoleGroups = 5;  // whole, name, alignment, colon with format, format

const re2::RE2& hole_pattern() {
  static const re2::RE2* const pattern = [] {
    auto* re = new re2::RE2(re2::StringPiece(kHolePattern.data(), kHolePattern.size()));
    if (!re->ok()) panic("message template hole pattern does not compile");
    return re;
  }();
  return *pattern;
}

// One fragment of a template before it becomes a value: a literal run, or a hole with its name.
struct Token {
  std::string_view text;  // the literal, or the hole as written
  std::string_view name;  // holes only
  bool hole = false;
  bool has_format = false;
};

// Splits the template into tokens, in order. Literal runs stop at every brace, so "a}}b" is three
// tokens; a "{" that does not open a valid hole takes everything up to and including the next
// "}" (or the rest of the template) as literal text.
void tokenize(std::string_view t, std::vector<Token>& out) {
  size_t p = 0;
  const size_t n = t.size();
  while (p < n) {
    const char c = t[p];
    if (c == '}') {
      out.push_back({t.substr(p, 1), {}, false, false});
      p += (p + 1 < n && t[p + 1] == '}') ? 2 : 1;
    } else if (c == '{') {
      if (p + 1 < n && t[p + 1] == '{') {
        out.push_back({t.substr(p, 1), {}, false, false});
        p += 2;
        continue;
      }
      const size_t close = t.find('}', p + 1);
      const size_t end = close == std::string_view::npos ? n : close + 1;
      const std::string_view raw = t.substr(p, end - p);
      if (auto hole = parse_template_hole(raw)) {
        out.push_back({raw, hole->name, true, hole->has_format});
      } else {
        out.push_back({raw, {}, false, false});
      }
      p = end;
    } else {
      const size_t stop = t.find_first_of("{}", p);
      const size_t end = stop == std::string_view::npos ? n : stop;
      out.push_back({t.substr(p, end - p), {}, false, false});
      p = end;
    }
  }
}

// The preformatted text a number value gets when its hole has no format: numbers a client would
// show inexactly as a double keep their exact JSON text. Absent for every other value.
Value formatted_from_value(const Value& v) {
  std::string text;
  if (v.is_decimal()) {
    const Decimal d = v.as_decimal();
    const Decimal whole = d.normalized();
    constexpr u128 kExactLimit = u128(1) << 53;
    if (whole.scale() == 0 && whole.coefficient() <= kExactLimit) return Value::absent();
    write_json_decimal(d, text);
  } else if (v.is_number_text()) {
    return Value::string(v.as_number_text(), true);
  } else if (v.is_uint128()) {
    write_json_uint128(v.as_uint128(), text);
  } else {
    return Value::absent();
  }
  return Value::string(text, true);
}

struct HoleContext {
  std::span<const Member> properties;
  std::span<const Value> renderings;
  bool have_renderings = false;
  size_t cursor = 0;
};

// The object of one hole: members in name order (formatted, name, raw, value).
Value hole_object(const Token& token, HoleContext& ctx) {
  Value formatted = Value::absent();
  if (token.has_format && ctx.have_renderings && ctx.cursor < ctx.renderings.size()) {
    const Value& rendering = ctx.renderings[ctx.cursor++];
    if (rendering.is_string()) formatted = Value::string(rendering.as_str(), true);
  }
  Value value = Value::absent();
  if (const Value* property = member_value(ctx.properties, token.name)) {
    value = property->clone();
    if (!token.has_format) formatted = formatted_from_value(value);
  }
  const size_t count = 2 + (formatted.is_present() ? 1 : 0) + (value.is_present() ? 1 : 0);
  size_t next = 0;
  Member members[4];
  if (formatted.is_present()) {
    members[next++] = Member(ShortStr::borrowed("formatted"), true, std::move(formatted));
  }
  members[next++] = Member(ShortStr::borrowed("name"), true, Value::string(token.name, true));
  members[next++] = Member(ShortStr::borrowed("raw"), true, Value::string(token.text, true));
  if (value.is_present())
    members[next++] = Member(ShortStr::borrowed("value"), true, std::move(value));
  return Value::object_in_place(
      count, [&](void* slot, size_t i) { new (slot) Member(std::move(members[i])); });
}

bool is_ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The hole grammar read by hand, for holes that are plain ASCII (nearly all of them): the same
// answer as the pattern, which the non-ASCII holes still go through, without the pattern
// engine's per-match setup and allocations. Each part is decided by one byte: a name is a run of
// word bytes, which never holds ',', ':' or '}'; an alignment is ',' with an optional '-' and
// digits; a format runs from ':' to the closing brace, which is the hole's last byte.
std::optional<TemplateHole> parse_ascii_hole(std::string_view hole) {
  const size_t n = hole.size();
  if (n < 3 || hole[0] != '{' || hole[n - 1] != '}') return std::nullopt;
  const size_t last = n - 1;  // the closing brace
  size_t p = 1;
  if (hole[p] == '@' || hole[p] == '$') ++p;
  const size_t name_start = p;
  while (p < last && is_ascii_word(static_cast<unsigned char>(hole[p]))) ++p;
  if (p == name_start) return std::nullopt;
  TemplateHole out;
  out.name = hole.substr(name_start, p - name_start);
  if (p < last && hole[p] == ',') {
    ++p;
    if (p < last && hole[p] == '-') ++p;
    const size_t digits = p;
    while (p < last && hole[p] >= '0' && hole[p] <= '9') ++p;
    if (p == digits) return std::nullopt;
  }
  if (p < last && hole[p] == ':') {
    if (hole.substr(p + 1, last - p - 1).find(']') != std::string_view::npos) return std::nullopt;
    out.has_format = true;
    p = last;
  }
  if (p != last) return std::nullopt;
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<TemplateHole> parse_template_hole(std::string_view hole) {
  if (is_ascii(hole)) return parse_ascii_hole(hole);
  return parse_template_hole_by_pattern(hole);
}

std::optional<TemplateHole> parse_template_hole_by_pattern(std::string_view hole) {
  re2::StringPiece groups[kHoleGroups];
  const re2::StringPiece subject(hole.data(), hole.size());
  if (!hole_pattern().Match(subject, 0, hole.size(), re2::RE2::ANCHOR_BOTH, groups, kHoleGroups)) {
    return std::nullopt;
  }
  TemplateHole out;
  out.name = std::string_view(groups[1].data(), groups[1].size());
  // A format that is present but empty ("{x:}") still counts: the colon group took part.
  out.has_format = groups[3].data() != nullptr;
  return out;
}

Value fn_kiv_structuredmessage(Value event) {
  if (!event.is_object()) return Value::absent();
  const std::span<const Member> members = event.as_members();
  const Value* message_template = member_value(members, "@mt");
  if (message_template == nullptr || !message_template->is_string()) return Value::absent();

  HoleContext ctx;
  ctx.properties = members;
  if (const Value* renderings = member_value(members, "@r"); renderings && renderings->is_array()) {
    ctx.renderings = renderings->as_elements();
    ctx.have_renderings = true;
  }

  // The token list is scratch reused by the thread's later calls, so that a call allocates only
  // what its result keeps.
  thread_local std::vector<Token> tokens;
  tokens.clear();
  tokenize(message_template->as_str(), tokens);

  return Value::array_in_place(tokens.size(), [&](void* slot, size_t i) {
    const Token& token = tokens[i];
    if (token.hole) {
      new (slot) Value(hole_object(token, ctx));
    } else {
      new (slot) Value(Value::string(token.text, true));
    }
  });
}

}  // namespace oskel::value
