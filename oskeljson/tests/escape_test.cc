// The one string escaper of the JSON writers.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oskel/json/escape.h"

namespace oskel::json {
namespace {

// The rule written out byte by byte.
std::string escape_by_rule(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// A writer with a raw cursor, as the value writer has: room is made in advance and only then
// written.
class CursorOut {
 public:
  char* room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(len_ + n + 3, '#');
    return buf_.data() + len_;
  }
  void commit(size_t n) { len_ += n; }
  void put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  std::string text() const { return buf_.substr(0, len_); }

 private:
  std::string buf_;
  size_t len_ = 0;
};

TEST(JsonEscape, HandWrittenVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {std::string_view("\b\f\n\r\t", 5), "\\b\\f\\n\\r\\t"},
      {std::string_view("\x00\x01\x1f\x0b", 4), "\\u0000\\u0001\\u001f\\u000b"},
      {"\x7f \x20", "\x7f  "},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF\xFE", "\xFF\xFE"},
      // Specials at every place of an 8-byte word and behind long plain runs.
      {"abcdefgh\"ijklmnop", "abcdefgh\\\"ijklmnop"},
      {"abcdefg\n", "abcdefg\\n"},
      {"abcdefghabcdefgh\\", "abcdefghabcdefgh\\\\"},
      {"a\"b\"c\"d\"e\"f", "a\\\"b\\\"c\\\"d\\\"e\\\"f"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "<";
    escape_json(in, out);
    EXPECT_EQ(out, "<" + std::string(want)) << in;
    std::string quoted;
    append_json_string(in, quoted);
    EXPECT_EQ(quoted, "\"" + std::string(want) + "\"");
  }
}

// The word-at-a-time passage agrees with the byte rule for every byte value at every place, and
// both writer forms give the same bytes.
TEST(JsonEscape, AgreesWithTheByteRule) {
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 19; ++at) {
      std::string in(19, 'x');
      in[at] = static_cast<char>(b);
      std::string out;
      escape_json(in, out);
      ASSERT_EQ(out, escape_by_rule(in)) << b << " at " << at;
      EXPECT_EQ(json_byte_needs_escape(static_cast<unsigned char>(b)), escape_by_rule(in) != in);
    }
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const size_t n = rng() % 70;
    for (size_t i = 0; i < n; ++i) {
      in.push_back(static_cast<char>(rng() % 3 == 0 ? rng() % 0x24 + 0x0 : rng() % 256));
    }
    std::string out;
    escape_json(in, out);
    ASSERT_EQ(out, escape_by_rule(in));
    CursorOut cursor;
    escape_json_into(in, cursor);
    ASSERT_EQ(cursor.text(), out);
  }
}

}  // namespace
}  // namespace oskel::json
