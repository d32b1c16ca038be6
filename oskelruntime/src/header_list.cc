/*
 * Parses comma-separated key=value lists, whose values may be split by semicolons into segments,
 * and turns the values back into strings. Values without percent escapes stay views into the
 * input, so the input text must outlive the entries; decoded values own their text. One malformed
 * member makes the whole parse fail.
 */
#include "oskel/runtime/header_list.h"

#include "oskel/runtime/errors.h"
#include "oskel/std/hex.h"

namespace oskel::runtime {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Checks each sequence by rebuilding its code point: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Compares against what is left, so a sequence cut off at the end is refused before its bytes
    // are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses code points written in more bytes than needed, such as C0 80 for 0, as well as
    // surrogates and values above 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The text itself, or its percent-decoded copy when it holds a '%'; none when malformed.
std::optional<HeaderText> decode_value(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return HeaderText(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs three characters, so "%4" at the end is malformed. "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hex_digit_value(s[i + 1]);
    const int lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked after all decoding, because one character may span several escapes, as in "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return HeaderText(std::move(out));
}

// Moves either form into the wider HeaderValue variant; a view stays a view.
HeaderValue to_value(HeaderText t) {
  if (auto* v = std::get_if<std::string_view>(&t)) return *v;
  return std::get<std::string>(std::move(t));
}

}  // namespace

// The result may point into the given object, which must outlive it.
std::string_view header_text_view(const HeaderText& text) noexcept {
  if (const auto* v = std::get_if<std::string_view>(&text)) return *v;
  return std::get<std::string>(text);
}

// For "a=1,b=x;p=2" the result is a with the plain value "1", and b with two segments: x without a
// value, and p with "2".
Result<std::vector<HeaderListEntry>> parse_key_value_list(std::string_view text) {
  auto failed = [] {
    return fail(runtime_error(RuntimeErrc::kBaggageParse, "baggage parser failed"));
  };
  std::vector<HeaderListEntry> entries;
  // A blank list is valid and empty. Past this point an empty member is an error, so "a=1," fails.
  if (trim(text).empty()) return entries;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view member =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Only the first '=' ends the key; a later one sends the value to the segment branch, so
    // "k=a=b" has one segment a with value "b".
    const std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) return failed();
    const std::string_view key = trim(member.substr(0, eq));
    if (key.empty()) return failed();
    const std::string_view raw_value = member.substr(eq + 1);
    if (raw_value.empty()) return failed();

    HeaderListEntry entry{key, std::string_view()};
    if (raw_value.find_first_of(";=") == std::string_view::npos) {
      auto decoded = decode_value(trim(raw_value));
      if (!decoded) return failed();
      entry.value = to_value(std::move(*decoded));
    } else {
      std::vector<HeaderSegment> segments;
      std::size_t spos = 0;
      while (true) {
        const std::size_t semi = raw_value.find(';', spos);
        const std::string_view seg = raw_value.substr(
            spos, semi == std::string_view::npos ? std::string_view::npos : semi - spos);
        const std::size_t seq = seg.find('=');
        // Without '=' seq is npos, so substr takes the whole segment as the name. Names are
        // trimmed but not percent-decoded.
        HeaderSegment segment{trim(seg.substr(0, seq)), std::nullopt};
        if (seq != std::string_view::npos) {
          auto decoded = decode_value(trim(seg.substr(seq + 1)));
          if (!decoded) return failed();
          segment.value = std::move(*decoded);
        }
        segments.push_back(std::move(segment));
        if (semi == std::string_view::npos) break;
        spos = semi + 1;
      }
      entry.value = std::move(segments);
    }
    entries.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return entries;
}

// Appends to out without clearing it. A segment with an empty value keeps its '=', which tells it
// apart from one with no value.
void segment_texts(const std::vector<HeaderSegment>& segments, std::vector<std::string>& out) {
  for (const HeaderSegment& s : segments) {
    std::string t(s.name);
    if (s.value) {
      t += '=';
      t += header_text_view(*s.value);
    }
    out.push_back(std::move(t));
  }
}

// The returned strings are copies and don't depend on the parsed input: a plain value gives one
// string, a segmented value one per segment.
std::vector<std::string> header_value_texts(const HeaderValue& value) {
  std::vector<std::string> out;
  if (const auto* v = std::get_if<std::string_view>(&value)) {
    out.emplace_back(*v);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    out.push_back(*s);
  } else {
    const auto& segments = std::get<std::vector<HeaderSegment>>(value);
    out.reserve(segments.size());
    segment_texts(segments, out);
  }
  return out;
}

}  // namespace oskel::runtime
