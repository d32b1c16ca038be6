// The typed pull reader: positioned messages, tagged variants, integers up to 128 bits, the depth
// limit, skipping, and truncated or corrupted input.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>

#include "oskel/json/pull_reader.h"

namespace oskel::json {
namespace {

// The position in this array is the index begin_variant reports. The readers below compare it with
// 0, 1 and 2, so reordering the tags changes which payload is read.
constexpr std::array<std::string_view, 3> kShapes = {"Circle", "Square", "Empty"};

// A small message of a known shape, as a plan block or a manifest is read:
//   {"name": string, "size": u64, "offset": i64, "id": u128, "live": bool,
//    "shapes": [variant...], "note": anything (skipped), "gone": null}
// A circle carries its radius (u64), a square a pair [side, side]; an empty shape nothing.
struct Message {
  std::string name;
  uint64_t size = 0;
  int64_t offset = 0;
  u128 id = 0;
  bool live = false;
  // Pairs a tag's index in kShapes with its number: the radius of a circle, the first side of a
  // square, 0 for an empty shape.
  std::vector<std::pair<size_t, uint64_t>> shapes;
};

// Yields the value on success and otherwise returns the error from the enclosing function, which
// is why the functions and lambdas using it return a JsonReadResult.
#define TRY(x) OSKEL_TRY(x)

// Pulls one member after another and picks the typed read by name. No member is required, so "{}"
// gives a default Message. A repeated scalar member overwrites the earlier value, while repeated
// "shapes" add to the same vector. Every branch must consume exactly its member's value, or the
// next next_member call would start in the wrong place.
JsonReadResult<Message> read_message(JsonPullReader& r) {
  Message m;
  TRY(r.expect_object_begin("a message"));
  // The loop tests the optional, not the string: an empty optional means the closing brace was
  // reached, while a member named "" still enters the body.
  while (std::optional<std::string> name = TRY(r.next_member())) {
    if (*name == "name") {
      m.name = TRY(r.expect_string());
    } else if (*name == "size") {
      m.size = TRY(r.expect_u64());
    } else if (*name == "offset") {
      m.offset = TRY(r.expect_i64());
    } else if (*name == "id") {
      m.id = TRY(r.expect_u128());
    } else if (*name == "live") {
      m.live = TRY(r.expect_bool());
    } else if (*name == "gone") {
      TRY(r.expect_null());
    } else if (*name == "shapes") {
      // Without a label the mismatch message says "a sequence"; the square below passes "a pair"
      // to get its own wording.
      TRY(r.expect_array_begin());
      while (TRY(r.next_element())) {
        // Accepts a bare string tag or an object with a single member. An unknown tag fails here,
        // so the index is within kShapes afterwards.
        const JsonVariantHead head = TRY(r.begin_variant(kShapes));
        uint64_t v = 0;
        if (head.index == 0) {
          // Refuses a bare tag where a value must follow: "Circle" alone gives "invalid type: unit
          // variant, expected newtype variant".
          TRY(r.expect_payload(head, "newtype variant"));
          v = TRY(r.expect_u64());
        } else if (head.index == 1) {
          TRY(r.expect_payload(head, "a pair"));
          TRY(r.expect_array_begin("a pair"));
          // Takes the element's index and the fixed length, so that an array closing early is
          // reported with the count it had: [1] gives "invalid length 1, expected a pair with 2
          // elements".
          TRY(r.expect_element(0, 2, "a pair"));
          v = TRY(r.expect_u64());
          TRY(r.expect_element(1, 2, "a pair"));
          // The second side is read and dropped. It still has to be consumed and be a u64, because
          // expect_array_end looks for the closing bracket right behind it.
          TRY(r.expect_u64());
          TRY(r.expect_array_end());
        } else {
          // Lets both spellings through, the bare "Empty" and {"Empty":null}; another payload such
          // as 1 is refused with "expected unit".
          TRY(r.expect_unit_payload(head));
        }
        // Closes the object around the tag, if there was one. The head is handed back because a
        // bare tag opened no object to close.
        TRY(r.end_variant(head));
        m.shapes.emplace_back(head.index, v);
      }
    } else {
      TRY(r.skip_value());
    }
  }
  // Without this call, text behind the message, as in "{} x", would go unnoticed.
  TRY(r.expect_end());
  return m;
}

JsonReadResult<Message> read_message(std::string_view text, JsonPullOptions options = {}) {
  JsonPullReader r(text, options);
  return read_message(r);
}

// Uses the extreme values of the number types: 2^64 - 1 for the size, -2^63 for the offset and
// 2^128 - 1 for the id. The empty shape appears in both spellings, and the skipped note holds
// every kind of JSON value.
const std::string kFull =
    "{\"name\":\"caf\xC3\xA9 "
    "\\\"q\\\"\",\"size\":18446744073709551615,\"offset\":-9223372036854775808,"
    "\"id\":340282366920938463463374607431768211455,\"live\":true,"
    "\"shapes\":[{\"Circle\":3},{\"Square\":[4,4]},\"Empty\",{\"Empty\":null}],"
    "\"note\":{\"deep\":[1,-2.5e3,\"x\",[{}],null,false,{\"a\":[true]}]},\"gone\":null}";

TEST(JsonPullReader, ReadsAMessageOfAKnownShape) {
  auto m = read_message(kFull);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->name, "caf\xC3\xA9 \"q\"");
  EXPECT_EQ(m->size, UINT64_MAX);
  EXPECT_EQ(m->offset, INT64_MIN);
  EXPECT_TRUE(m->id == kU128Max);
  EXPECT_TRUE(m->live);
  // The last two entries are equal because "Empty" and {"Empty":null} read alike.
  const std::vector<std::pair<size_t, uint64_t>> shapes = {{0, 3}, {1, 4}, {2, 0}, {2, 0}};
  EXPECT_EQ(m->shapes, shapes);
  // Whitespace anywhere JSON allows it.
  std::string spaced;
  bool in_string = false;
  for (size_t i = 0; i < kFull.size(); ++i) {
    const char c = kFull[i];
    // Looking back one byte is enough to tell an escaped quote, as kFull has no escaped backslash
    // in front of a quote.
    if (c == '"' && (i == 0 || kFull[i - 1] != '\\')) in_string = !in_string;
    spaced.push_back(c);
    // Whitespace goes in outside strings only; a raw line feed within a string would be refused as
    // a control character.
    if (!in_string && (c == ',' || c == ':' || c == '[' || c == '{')) spaced += " \n\t\r";
  }
  auto again = read_message(" " + spaced + "\n");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->shapes, shapes);
}

// Every prefix of a valid message, and random corruptions of it, give an error value or a
// message, never a crash; each error names a position inside the text.
TEST(JsonPullReader, ShortAndCorruptedInputGiveErrorValues) {
  // Stops short of the full length: each proper prefix lacks the last closing brace and so must
  // fail, whereas the whole text is valid.
  for (size_t n = 0; n < kFull.size(); ++n) {
    const std::string_view prefix = std::string_view(kFull).substr(0, n);
    auto m = read_message(prefix);
    ASSERT_FALSE(m.has_value()) << n;
    EXPECT_LE(m.error().position().offset, n) << n;
    if (n > 0) {
      EXPECT_GE(m.error().position().column, 1u) << n;
    }
    // The same prefix handed to skip_value.
    JsonPullReader skip(prefix);
    EXPECT_FALSE(skip.skip_value().has_value()) << n;
  }
  std::mt19937 rng(2024);
  // Draws use sizeof noise - 1 so that the terminating zero byte of the literal is not picked.
  const char noise[] = "{}[],:\"\\0123456789-.eE ntfrulx\n\x01\x80\xC3\xFF";
  for (int round = 0; round < 5000; ++round) {
    std::string s = kFull;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty string protects the modulo below, since rng() % 0 is undefined.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = noise[rng() % (sizeof noise - 1)]; break;
        // Up to three bytes go; erase stops at the end of the string if fewer are left behind the
        // chosen place.
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, noise[rng() % (sizeof noise - 1)]);
      }
    }
    auto m = read_message(s);
    // An edit may leave the message readable, for instance by changing one digit to another, so
    // success is accepted and only errors are examined.
    if (!m) {
      EXPECT_LE(m.error().position().offset, s.size());
      // The message is the sentence followed by the position, so the first " at line " must begin
      // exactly where the sentence ends.
      EXPECT_EQ(m.error().message().find(" at line "), m.error().sentence().size());
    }
    JsonPullReader skip(s);
    (void)skip.skip_value();
  }
}

TEST(JsonPullReader, PositionedMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns start at 1. A wrong type points at the value's first byte: {"size": takes 8 bytes, so
  // the value is at column 9. End of input points at the last byte present, so 10 bytes ending
  // inside a string give column 10. A trailing comma is reported at the closing bracket behind it,
  // and a misspelt literal at the first byte that differs: in {"live":tru} that is the brace at
  // column 12.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[]", "invalid type: sequence, expected a message at line 1 column 1"},
      {"{\"size\":\"7\"}", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {"{\"size\":\"a\\nb\"}", "invalid type: string \"a\\nb\", expected u64 at line 1 column 9"},
      {"{\"size\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {"{\"size\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
      {"{\"size\":-3}", "invalid value: integer `-3`, expected u64 at line 1 column 9"},
      {"{\"size\":true}", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
      {"{\"size\":null}", "invalid type: unit value, expected u64 at line 1 column 9"},
      {"{\"size\":{}}", "invalid type: map, expected u64 at line 1 column 9"},
      {"{\"size\":-}", "invalid number at line 1 column 9"},
      {"{\"size\":01}", "invalid number at line 1 column 9"},
      {"{\"live\":tru}", "expected ident at line 1 column 12"},
      {"{\"live\":7}", "invalid type: integer `7`, expected a boolean at line 1 column 9"},
      {"{\"gone\":0}", "invalid type: integer `0`, expected unit at line 1 column 9"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":\"a", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"name\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"name\":\"\\ud800\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"name\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 9"},
      {"{\"name\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"live\":true \"size\":1}", "expected `,` or `}` at line 1 column 14"},
      {"{\"live\":true,}", "trailing comma at line 1 column 14"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"live\" true}", "expected `:` at line 1 column 9"},
      {"{\"live\":true", "EOF while parsing an object at line 1 column 12"},
      {"{\"shapes\":[\"Empty\" \"Empty\"]}", "expected `,` or `]` at line 1 column 20"},
      {"{\"shapes\":[\"Empty\",]}", "trailing comma at line 1 column 20"},
      {"{\"shapes\":[", "EOF while parsing a list at line 1 column 11"},
      {"{\"shapes\":{}}", "invalid type: map, expected a sequence at line 1 column 11"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"note\":[1,}", "expected value at line 1 column 12"},
      {"{\"note\":x}", "expected value at line 1 column 9"},
      // Lines advance at each line feed; a carriage return is a byte of its line.
      {"{\n\"size\":\n  -3}", "invalid value: integer `-3`, expected u64 at line 3 column 3"},
      {"{\r\n\"size\":\r\n  -3}", "invalid value: integer `-3`, expected u64 at line 3 column 3"},
      {"\n\n\n", "EOF while parsing a value at line 3 column 1"},
      {"{\"live\":true,\n", "EOF while parsing an object at line 1 column 14"},
      // Columns count bytes: "é" is two bytes, "😀" four.
      {"{\"name\":\"\xC3\xA9\",\"size\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"{\"note\":\"\xF0\x9F\x98\x80\",\n\"name\":\"\xC3\xA9\", \"size\":x}",
       "expected value at line 2 column 21"},
  };
  for (const Case& c : cases) {
    auto m = read_message(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

TEST(JsonPullReader, ErrorValueCarriesKindPositionAndDomain) {
  auto m = read_message("{\n  \"size\": -1}");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), JsonReadErrorKind::InvalidValue);
  EXPECT_EQ(m.error().sentence(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(m.error().position(), (JsonTextPosition{12, 2, 11}));
  const Error e = m.error().to_error();
  // The conversion keeps the kind as the code within kJsonReadDomain, and the position travels
  // along as a typed detail.
  EXPECT_TRUE(e.is(kJsonReadDomain, static_cast<int>(JsonReadErrorKind::InvalidValue)));
  EXPECT_EQ(e.message(), m.error().message());
  // The detail comes as a pointer that may be null, so it is asserted before the line below
  // dereferences it.
  ASSERT_NE(e.detail<JsonTextPosition>(), nullptr);
  EXPECT_EQ(e.detail<JsonTextPosition>()->line, 2u);

  // The caller's own errors get the same positions.
  JsonPullReader r("{\n\"x\": 1}");
  EXPECT_EQ(r.error_at(2, JsonReadErrorKind::Syntax, "unknown field `x`").message(),
            "unknown field `x` at line 2 column 1");
  EXPECT_EQ(r.error_at(99, JsonReadErrorKind::Syntax, "late").message(), "late at line 2 column 7");
}

TEST(JsonPullReader, TextPositions) {
  const std::string_view text = "ab\ncd\n\nef";
  const std::pair<size_t, JsonTextPosition> cases[] = {
      {0, {0, 1, 1}}, {2, {2, 1, 3}}, {3, {3, 2, 1}},   {6, {6, 3, 1}},
      {7, {7, 4, 1}}, {8, {8, 4, 2}}, {50, {50, 4, 2}},
  };
  for (const auto& [offset, want] : cases)
    EXPECT_EQ(json_text_position(text, offset), want) << offset;
  // With no byte to point at, the column is 0 instead of 1.
  EXPECT_EQ(json_text_position("", 0), (JsonTextPosition{0, 1, 0}));
}

TEST(JsonPullReader, IntegersUpTo128Bits) {
  struct Case {
    std::string text;
    std::string want;  // the value, or the error message
  };
  // The three lambdas turn their result into text, so that values of different widths and error
  // messages fit one table.
  auto u64 = [](JsonPullReader& r) -> JsonReadResult<std::string> {
    return std::to_string(TRY(r.expect_u64()));
  };
  auto i64 = [](JsonPullReader& r) -> JsonReadResult<std::string> {
    return std::to_string(TRY(r.expect_i64()));
  };
  auto u128v = [](JsonPullReader& r) -> JsonReadResult<std::string> {
    return format_u128(TRY(r.expect_u128()));
  };
  using Read = std::function<JsonReadResult<std::string>(JsonPullReader&)>;
  // An integer too wide for the 64-bit readers is described as floating point: 2^64 gives
  // `18446744073709551616.0` for u64. One that fits 64 bits but not the type asked for keeps its
  // digits: 2^63 for i64 is "invalid value: integer `9223372036854775808`". For u128 the same
  // change to floating point comes at 2^128. Negative zero is read as 0, even by the unsigned
  // readers.
  const std::tuple<Read, std::string, std::string> cases[] = {
      {u128v, "0", "0"},
      {u128v, "-0", "0"},
      {u128v, "18446744073709551616", "18446744073709551616"},
      {u128v, "340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {u128v, "340282366920938463463374607431768211456",
       "invalid type: floating point `3.402823669209385e+38`, expected u128 at line 1 column 1"},
      {u128v, "999999999999999999999999999999999999999999",
       "invalid type: floating point `1e+42`, expected u128 at line 1 column 1"},
      {u128v, "-1", "invalid value: integer `-1`, expected u128 at line 1 column 1"},
      {u128v, "1.0", "invalid type: floating point `1.0`, expected u128 at line 1 column 1"},
      {u128v, "\"1\"", "invalid type: string \"1\", expected u128 at line 1 column 1"},
      {u64, "18446744073709551615", "18446744073709551615"},
      {u64, "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 1"},
      {u64, "-0", "0"},
      {u64, "1e400", "invalid type: floating point `0.0`, expected u64 at line 1 column 1"},
      {i64, "9223372036854775807", "9223372036854775807"},
      {i64, "-9223372036854775808", "-9223372036854775808"},
      {i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {i64, "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 1"},
      {i64, "-18446744073709551616",
       "invalid type: floating point `-18446744073709551616.0`, expected i64 at line 1 column 1"},
      {i64, " -12", "-12"},
  };
  for (const auto& [read, text, want] : cases) {
    JsonPullReader r(text);
    auto v = read(r);
    EXPECT_EQ(v ? *v : v.error().message(), want) << text;
    // After a successful read nothing but whitespace may be left, which shows that the whole
    // number was consumed.
    if (v) {
      EXPECT_TRUE(r.expect_end().has_value()) << text;
    }
  }
  // The raw token, for callers that convert numbers themselves.
  JsonPullReader r(" -12.50e+3 ");
  // The token comes back as written, with its sign, trailing zero and exponent, but without the
  // whitespace around it.
  EXPECT_EQ(r.expect_number_text().value(), "-12.50e+3");
  EXPECT_TRUE(r.expect_end().has_value());
}

TEST(JsonPullReader, TaggedVariants) {
  auto shape = [](std::string_view text) -> std::string {
    JsonPullReader r(text);
    // The inner lambda gives TRY a function to return errors from; the outer one then folds value
    // and error into a single string.
    auto read = [&]() -> JsonReadResult<std::string> {
      const JsonVariantHead head = TRY(r.begin_variant(kShapes));
      std::string out(kShapes[head.index]);
      if (head.index == 0) {
        TRY(r.expect_payload(head, "newtype variant"));
        out += " " + std::to_string(TRY(r.expect_u64()));
      } else if (head.index == 2) {
        TRY(r.expect_unit_payload(head));
      } else {
        TRY(r.expect_payload(head, "a pair"));
        TRY(r.skip_value());
      }
      TRY(r.end_variant(head));
      TRY(r.expect_end());
      // The suffix tells the two spellings of a tag apart, which are otherwise read to the same
      // text.
      return out + (head.bare ? " (bare)" : "");
    };
    auto v = read();
    return v ? *v : v.error().message();
  };
  // An unknown tag is reported at its opening quote, but a bare tag lacking its payload at its
  // closing quote: "Circle" is 8 bytes, hence column 8. A second member is refused at the comma,
  // because the object around a tag may hold just one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Circle":2})", "Circle 2"},
      {R"( { "Circle" : 2 } )", "Circle 2"},
      {R"("Empty")", "Empty (bare)"},
      {R"({"Empty":null})", "Empty"},
      {R"({"Square":[1,[2,{}]]})", "Square"},
      {R"({"Empty":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Square")", "invalid type: unit variant, expected a pair at line 1 column 8"},
      {R"({"Oval":1})",
       "unknown variant `Oval`, expected one of `Circle`, `Square`, `Empty` at line 1 column 2"},
      {R"("Oval")",
       "unknown variant `Oval`, expected one of `Circle`, `Square`, `Empty` at line 1 column 1"},
      {R"({"Circle":2,"Empty":null})", "expected value at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Circle" 2})", "expected `:` at line 1 column 11"},
      {R"({"Circle":2)", "EOF while parsing an object at line 1 column 11"},
      {R"({)", "EOF while parsing a value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
      {R"(7)", "expected value at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shape(text), want) << text;

  // The list of tags in an unknown-variant message, for one, two and more tags.
  const std::array<std::string_view, 1> one = {"Unnest"};
  // Two tags are joined by "or"; the "one of" list seen above starts with three.
  const std::array<std::string_view, 2> two = {"Asc", "Desc"};
  JsonPullReader r1(R"("Nest")");
  EXPECT_EQ(r1.read_unit_variant(one).error().message(),
            "unknown variant `Nest`, expected `Unnest` at line 1 column 1");
  JsonPullReader r2(R"({"Up":null})");
  EXPECT_EQ(r2.read_unit_variant(two).error().message(),
            "unknown variant `Up`, expected `Asc` or `Desc` at line 1 column 2");
  JsonPullReader r3(R"([{"Desc":null},"Asc"])");
  ASSERT_TRUE(r3.expect_array_begin().has_value());
  std::vector<size_t> got;
  while (r3.next_element().value()) got.push_back(r3.read_unit_variant(two).value());
  // The object spelling and the bare one give plain indexes in text order: "Desc" is 1 and "Asc"
  // is 0.
  EXPECT_EQ(got, (std::vector<size_t>{1, 0}));
  // The last next_element call consumed the closing bracket, and that also took the depth back to
  // 0.
  EXPECT_EQ(r3.depth(), 0u);
}

TEST(JsonPullReader, FixedLengthArrays) {
  auto pair = [](std::string_view text) -> std::string {
    JsonPullReader r(text);
    auto read = [&]() -> JsonReadResult<std::string> {
      TRY(r.expect_array_begin("a pair"));
      TRY(r.expect_element(0, 2, "a pair"));
      const uint64_t a = TRY(r.expect_u64());
      TRY(r.expect_element(1, 2, "a pair"));
      const uint64_t b = TRY(r.expect_u64());
      // With both elements read, only the closing bracket may follow. The byte behind a further
      // comma decides the message: in [1,2,3] the 3 is "trailing characters", in [1,2,] the
      // bracket shows a "trailing comma".
      TRY(r.expect_array_end());
      return std::to_string(a) + "," + std::to_string(b);
    };
    auto v = read();
    return v ? *v : v.error().message();
  };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,2]", "1,2"},
      {" [ 1 , 2 ] ", "1,2"},
      {"[]", "invalid length 0, expected a pair with 2 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected a pair with 2 elements at line 1 column 3"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{}", "invalid type: map, expected a pair at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pair(text), want) << text;
}

TEST(JsonPullReader, SkipsNestedValuesAndGoesOn) {
  // The strings "x\"]" and "}" contain brackets and an escaped quote, so a skip that merely
  // counted brackets would stop at the wrong place.
  const std::string_view text =
      R"({"a":[1,{"b":[[],{},"x\"]",-0.5e-3]},true,null],"c":{"d":{"e":[{"f":"}"}]}},"k":7})";
  JsonPullReader r(text);
  ASSERT_TRUE(r.expect_object_begin().has_value());
  std::vector<std::string> names;
  uint64_t k = 0;
  while (auto name = r.next_member().value()) {
    names.push_back(*name);
    if (*name == "k") {
      k = r.expect_u64().value();
    } else {
      ASSERT_TRUE(r.skip_value().has_value()) << *name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "k"}));
  // Reading 7 here depends on both earlier skips having stopped right behind their values.
  EXPECT_EQ(k, 7u);
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_TRUE(r.expect_end().has_value());

  // Scalars are skipped too, and a broken value inside is an error at its place.
  JsonPullReader s("\"s\" 12");
  EXPECT_TRUE(s.skip_value().has_value());
  // One skip takes one value: "s" ends at column 3 and the unread 12 starts at column 5.
  EXPECT_EQ(s.expect_end().error().message(), "trailing characters at line 1 column 5");
  JsonPullReader bad(R"([1,{"b":[tru]}])");
  // The skip checks nested values as it passes them. The literal tru starts at column 10 and fails
  // at the bracket in column 13, where an e was due.
  EXPECT_EQ(bad.skip_value().error().message(), "expected ident at line 1 column 13");
}

// Names as views: a plain name points into the text, an escaped one is resolved; every prefix
// and every corrupted text gives the owned reader's answer, error for error.
TEST(JsonPullReader, MemberNamesAsViewsAgreeWithOwnedNames) {
  const std::string_view text = R"({"plain":1,"esc\u0061ped":2,"tab\t":3,"":4,"caf\u00e9":5})";
  JsonPullReader r(text);
  ASSERT_TRUE(r.expect_object_begin().has_value());
  std::vector<std::pair<std::string, bool>> names;
  while (auto name = r.next_member_text().value()) {
    const std::string_view v = name->view();
    // An empty view counts as inside without a look at its pointer, since it has no bytes that
    // could lie in the text.
    const bool inside = v.empty() || (v.data() >= text.data() && v.end() <= text.end());
    EXPECT_EQ(inside, !name->is_owned()) << v;
    // The name is copied because a resolved one lives in storage held by the optional, which is
    // destroyed at the end of each round of the loop.
    names.emplace_back(std::string(v), name->is_owned());
    ASSERT_TRUE(r.skip_value().has_value());
  }
  const std::vector<std::pair<std::string, bool>> want = {
      {"plain", false}, {"escaped", true}, {"tab\t", true}, {"", false}, {"caf\xC3\xA9", true}};
  EXPECT_EQ(names, want);

  // Both readers walk the same text member by member and must agree at every step.
  const auto agree = [](std::string_view s) {
    JsonPullReader owned(s);
    JsonPullReader viewed(s);
    auto a = owned.expect_object_begin();
    auto b = viewed.expect_object_begin();
    // A failed assertion returns from this lambda only, so the loops that call it go on with their
    // next text.
    ASSERT_EQ(a.has_value(), b.has_value()) << s;
    if (!a) return;
    // The full text has three members, well under 16. The bound ends the walk even if a reader
    // were to stop advancing.
    for (int step = 0; step < 16; ++step) {
      auto x = owned.next_member();
      auto y = viewed.next_member_text();
      ASSERT_EQ(x.has_value(), y.has_value()) << s;
      if (!x) {
        EXPECT_EQ(x.error(), y.error()) << s;
        return;
      }
      ASSERT_EQ(x->has_value(), y->has_value()) << s;
      if (!*x) return;
      EXPECT_EQ(**x, (*y)->view()) << s;
      // Equal names are not enough: both readers must also have consumed the same number of bytes,
      // or later members could drift apart.
      EXPECT_EQ(owned.offset(), viewed.offset()) << s;
      // Either failed skip ends the walk. The second is not tried after the first fails, and
      // errors of skipped values are not compared here.
      if (!owned.skip_value() || !viewed.skip_value()) return;
    }
  };
  const std::string full = R"({"a":1,"b\"c":[2],"d\u00e9":{"e":3}})";
  // Includes the full length, unlike the prefix loop over kFull, because two readers that both
  // succeed are agreement too.
  for (size_t n = 0; n <= full.size(); ++n) agree(std::string_view(full).substr(0, n));
  const std::string_view broken[] = {
      "{\"a\x01\":1}", "{\"\xC3\":1}", "{\"a\\q\":1}", "{\"\\ud800\":1}", "{a:1}",
      "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{,}", "{\"a\"",
  };
  for (std::string_view s : broken) agree(s);
  std::mt19937 rng(61);
  const char noise[] = "{}[],:\"\\u0aé\x01\x80";
  for (int round = 0; round < 2000; ++round) {
    std::string s = full;
    const size_t at = rng() % s.size();
    if (rng() % 2 == 0) {
      s[at] = noise[rng() % (sizeof noise - 1)];
    } else {
      s.erase(at, 1 + rng() % 3);
    }
    agree(s);
  }
}

TEST(JsonPullReader, PeekKindConsumesNothing) {
  const std::pair<std::string_view, JsonValueKind> cases[] = {
      {" null", JsonValueKind::Null}, {"true", JsonValueKind::Bool},
      {"false", JsonValueKind::Bool}, {"-1", JsonValueKind::Number},
      {"0", JsonValueKind::Number},   {"\"\"", JsonValueKind::String},
      {"[", JsonValueKind::Array},    {"\n{", JsonValueKind::Object},
  };
  for (const auto& [text, kind] : cases) {
    JsonPullReader r(text);
    EXPECT_EQ(r.peek_kind().value(), kind) << text;
    // The same question again: an equal answer shows that the first peek left the reader in place.
    // The lone "[" passes because the first byte that is not whitespace settles the kind.
    EXPECT_EQ(r.peek_kind().value(), kind) << text;
  }
  JsonPullReader bad("  +1");
  EXPECT_EQ(bad.peek_kind().error().message(), "expected value at line 1 column 3");
  JsonPullReader empty(" ");
  // Whitespace alone counts as end of input, not as a bad value.
  EXPECT_EQ(empty.peek_kind().error().kind(), JsonReadErrorKind::Eof);
}

TEST(JsonPullReader, DepthLimitAtTheLimitAndOneBeyond) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Wraps a bare "Empty" in n square objects. The bare tag opens no object, so the depth is
  // exactly n.
  auto variants = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "{\"Square\":";
    s += "\"Empty\"";
    for (size_t i = 0; i < n; ++i) s += "}";
    return s;
  };
  // Variants nest through their payloads: a square holds a shape.
  std::function<JsonReadResult<size_t>(JsonPullReader&)> nesting =
      [&](JsonPullReader& r) -> JsonReadResult<size_t> {
    // A tag opening one object too many fails in this call, before its payload is looked at.
    const JsonVariantHead head = TRY(r.begin_variant(kShapes));
    size_t n = 0;
    // Goes down one level for each square and counts it on the way back, so the result is the
    // number of objects around the innermost "Empty".
    if (head.index == 1) n = 1 + TRY(nesting(r));
    TRY(r.end_variant(head));
    return n;
  };
  for (const uint32_t limit : {1u, 5u, kJsonPullDefaultMaxDepth}) {
    JsonPullOptions options;
    options.max_depth = limit;
    // The texts are named variables because the readers work on views of them, so the strings must
    // outlive the readers.
    const std::string at_text = arrays(limit);
    const std::string beyond_text = arrays(limit + 1);
    const std::string v_at_text = variants(limit);
    const std::string v_beyond_text = variants(limit + 1);
    JsonPullReader at(at_text, options);
    EXPECT_TRUE(at.skip_value().has_value()) << limit;
    JsonPullReader beyond(beyond_text, options);
    auto e = beyond.skip_value();
    ASSERT_FALSE(e.has_value()) << limit;
    EXPECT_EQ(e.error().kind(), JsonReadErrorKind::RecursionLimit);
    // The first bracket over the limit is the one reported: with a limit of 5 it is the sixth
    // byte, column 6.
    EXPECT_EQ(e.error().message(),
              "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));

    JsonPullReader v_at(v_at_text, options);
    EXPECT_EQ(nesting(v_at).value(), limit) << limit;
    JsonPullReader v_beyond(v_beyond_text, options);
    auto ve = nesting(v_beyond);
    ASSERT_FALSE(ve.has_value()) << limit;
    // Each level opens with {"Square": which is 10 bytes, so the first brace over the limit
    // follows limit * 10 bytes: column 51 for a limit of 5.
    EXPECT_EQ(ve.error().message(),
              "recursion limit exceeded at line 1 column " + std::to_string(limit * 10 + 1));
  }
  // Far deeper input is refused the same way, without exhausting the stack.
  const std::string far_text = arrays(1000000);
  JsonPullReader far(far_text);
  EXPECT_EQ(far.skip_value().error().kind(), JsonReadErrorKind::RecursionLimit);
}

TEST(JsonPullReader, FoundStringsQuotedTheCallersWay) {
  JsonPullOptions options;
  // The callback gets the string with its escapes already resolved and appends it in its own
  // quotes, so the inner quote shows up without a backslash.
  options.quote_found_string = [](std::string& out, std::string_view text) {
    out += '\'';
    out += text;
    out += '\'';
  };
  JsonPullReader r("\"a\\\"b\"", options);
  EXPECT_EQ(r.expect_bool().error().message(),
            "invalid type: string 'a\"b', expected a boolean at line 1 column 1");
  JsonPullReader d("\"a\\\"b\\u0001\"");
  EXPECT_EQ(d.expect_bool().error().message(),
            "invalid type: string \"a\\\"b\\u0001\", expected a boolean at line 1 column 1");
}

}  // namespace
}  // namespace oskel::json
