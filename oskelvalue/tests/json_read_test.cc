// The trusting reader of stored JSON and the complete-grammar reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "oskel/json/grammar.h"
#include "oskel/json/cpu.h"
#include "oskel/json/number.h"
#include "oskel/json/scan_engine.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "json_random_documents.h"

namespace oskel::value {
namespace {

std::string json_of(const Value& v) {
  std::string out;
  write_json_value(v, out);
  return out;
}

Value trusting(std::string_view text, JsonScanner& s) {
  return read_json_value_trusting(text, s).to_value();
}

TEST(TrustingReader, ObjectsArraysAndStrings) {
  JsonScanner s;
  {
    const std::string text = R"({"a":1,"b":"x","a":2})";
    Value v = trusting(text, s);
    ASSERT_EQ(v.kind(), Kind::Object);
    ASSERT_EQ(v.as_members().size(), 2u);
    EXPECT_EQ(v.as_members()[0].name.as_str(), "a");
    EXPECT_EQ(json_of(v.as_members()[0].value), "2");
    EXPECT_EQ(v.as_members()[1].name.as_str(), "b");
    EXPECT_EQ(v.as_members()[1].value.kind(), Kind::StrView);
  }
  {
    const std::string text = R"([1,"x\nq",[true,null]])";
    Value v = trusting(text, s);
    ASSERT_EQ(v.kind(), Kind::Array);
    const auto e = v.as_elements();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].kind(), Kind::Decimal);
    EXPECT_EQ(e[1].kind(), Kind::InlineStr);
    EXPECT_EQ(e[1].as_str(), "x\nq");
    EXPECT_TRUE(e[1].needs_escape());
    EXPECT_EQ(json_of(e[2]), "[true,null]");
  }
  // Top-level strings.
  Value abc = trusting(R"("abc")", s);
  EXPECT_EQ(abc.kind(), Kind::StrView);
  EXPECT_FALSE(abc.needs_escape());
  Value anb = trusting(R"("a\nb")", s);
  EXPECT_EQ(anb.kind(), Kind::InlineStr);
  EXPECT_TRUE(anb.needs_escape());
  Value long_escaped = trusting(R"("0123456789abcde\tf")", s);  // 17 bytes unescaped
  EXPECT_EQ(long_escaped.kind(), Kind::Str);
  EXPECT_EQ(long_escaped.as_str().size(), 17u);
  // Invalid UTF-8 reads as the empty string.
  Value bad = trusting("\"a\xFF\"", s);
  EXPECT_TRUE(bad.is_string());
  EXPECT_EQ(bad.as_str(), "");
  Value bad_escaped = trusting("\"\\n\xFF\"", s);
  EXPECT_EQ(bad_escaped.as_str(), "");
}

TEST(TrustingReader, FirstByteDecides) {
  JsonScanner s;
  const std::pair<std::string, std::string> cases[] = {
      {"", "null"},         {"t", "true"},      {"tx", "true"}, {"true", "true"},
      {"f", "false"},       {"nope", "null"},   {"\"", "null"}, {"\"abc", "null"},
      {"x", "x"},           {"[1,2]", "[1,2]"}, {"[]", "[]"},   {"{}", "{}"},
      {"{\"a\":1} ", "{}"}, {"[1", "[]"},       {"-0", "0"},    {"007", "7"},
      {"1.50", "1.50"},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(json_of(trusting(text, s)), json) << text;
  }
}

TEST(TrustingReader, MemberNames) {
  JsonScanner s;
  const std::string long_name(29, 'n');
  const std::string text =
      "{\"" + long_name + "\":1,\"k\\u0041\":2,\"escaped\\tname-of-24bytes\":3}";
  Value v = trusting(text, s);
  ASSERT_EQ(v.as_members().size(), 3u);
  const auto& m = v.as_members();
  // Sorted by name: "escaped\tname...", "kA", "nnn..."
  EXPECT_EQ(m[0].name.form(), ShortStr::Form::Boxed);
  EXPECT_TRUE(m[0].name_needs_escape);
  EXPECT_EQ(m[0].name.as_str(), "escaped\tname-of-24bytes");
  EXPECT_EQ(m[1].name.as_str(), "kA");
  EXPECT_EQ(m[1].name.form(), ShortStr::Form::Inline);
  EXPECT_TRUE(m[1].name_needs_escape);
  EXPECT_EQ(m[2].name.form(), ShortStr::Form::Borrowed);
  EXPECT_FALSE(m[2].name_needs_escape);
}

TEST(TrustingReader, NumberTexts) {
  const std::pair<std::string, Kind> cases[] = {
      {"1.5", Kind::Decimal},
      {"-0", Kind::Decimal},
      {"79228162514264337593543950336.", Kind::UInt128},
      {"-79228162514264337593543950336", Kind::NumberTextView},
      {std::string(50, '7'), Kind::NumberTextView},
      {"1e5", Kind::NumberTextView},
      {"2e400", Kind::NumberTextView},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(number_text_to_value(text).kind(), kind) << text;
  }
  EXPECT_EQ(json_of(number_text_to_value("1.5")), "1.5");
  EXPECT_EQ(json_of(number_text_to_value("-0")), "0");
}

// Number texts that keep an exponent (the complete grammar keeps numbers it cannot convert as
// text) must survive writing and trusting reading unchanged, however often.
TEST(TrustingReader, NumberTextsRoundTripExactly) {
  JsonScanner s;
  for (const std::string& text :
       std::vector<std::string>{"1e5", "2e400", "1E-3", "-1e-400", "1.5e+300", "123", "-0.25",
                                "79228162514264337593543950336", "1" + std::string(45, '0')}) {
    auto parsed = json_grammar_parse_complete(text);
    Value v = parsed ? std::move(*parsed) : Value::number_text(text);
    std::string doc = "{\"a\":[" + json_of(v) + "],\"n\":" + json_of(v) + "}";
    for (int round = 0; round < 3; ++round) {
      Value back = trusting(doc, s);
      const std::string again = json_of(back);
      ASSERT_EQ(again, doc) << text;
      doc = again;
    }
    // Text the complete grammar keeps as text reads back as text with the same bytes.
    if (v.is_number_text()) {
      const std::string written = json_of(v);
      Value back = trusting(written, s);
      ASSERT_TRUE(back.is_number_text());
      EXPECT_EQ(back.as_number_text(), v.as_number_text());
    }
  }
  auto big = json_grammar_parse_complete("2e400");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), Kind::NumberTextView);
}

// The same through data-frame rows, which pass rows between tasks and nodes: a row of number texts
// with exponents reads back byte for byte ("1e5" must not become 1.5, nor "2e400" 2.400).
TEST(TrustingReader, NumberTextsSurviveDataFrameRows) {
  std::vector<Value> row;
  for (const char* t : {"1e5", "2e400", "1E-3", "-7.5e+2", "1.5"})
    row.push_back(Value::number_text(t));
  std::string bytes;
  dataframe_write_row(row, bytes);
  TapePool pool;
  auto cursor = pool.cursor();
  std::vector<Value> values;
  auto back = dataframe_read_row(bytes, cursor, values);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), row.size());
  const char* want[] = {"1e5", "2e400", "1E-3", "-7.5e+2", "1.5"};
  for (size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(json_of((*back)[i]), want[i]);
    if (i < 4) {
      EXPECT_TRUE((*back)[i].is_number_text()) << want[i];
    }
  }
  EXPECT_TRUE((*back)[4].is_decimal());
  std::string again;
  dataframe_write_row(*back, again);
  EXPECT_EQ(again, bytes);
}

TEST(TrustingReader, WriteReadRoundTripOfEveryKind) {
  JsonScanner s;
  std::vector<Member> members;
  members.emplace_back(ShortStr::owned("arr"), false, [] {
    std::vector<Value> e;
    e.push_back(Value::null());
    e.push_back(Value::boolean(true));
    e.push_back(Value::boolean(false));
    e.push_back(Value::decimal(*Decimal::from_parts(12345, 3, true)));
    e.push_back(Value::uint128(u128(1) << 100));
    e.push_back(Value::number_text("9e99"));
    e.push_back(Value::string("quote\" back\\ tab\t é"));
    e.push_back(Value::array(std::vector<Value>{}));
    return Value::array(std::move(e));
  }());
  members.emplace_back(ShortStr::owned("n\"ame"), true, Value::string("x"));
  members.emplace_back(ShortStr::owned("obj"), false, [] {
    std::vector<Member> inner;
    inner.emplace_back(ShortStr::owned("k"), false, Value::null());
    return Value::object(std::move(inner));
  }());
  const Value original = Value::object(std::move(members));
  const std::string text = json_of(original);
  const Value back = trusting(text, s);
  EXPECT_TRUE(Value::eq(back, original)) << text;
  EXPECT_EQ(json_of(back), text);
}

TEST(CompleteReader, ValuesAndErrors) {
  auto v = parse_json_bytes(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_of(*v), R"({"a":2,"b":1,"c":3})");
  auto dup = parse_json_bytes(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json_of(*dup), R"({"a":2})");
  auto esc = parse_json_bytes(R"("0123456789abcdef\n")");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->kind(), Kind::Str);
  EXPECT_TRUE(esc->needs_escape());
  auto short_esc = parse_json_bytes(R"("a\nb")");
  EXPECT_EQ(short_esc->kind(), Kind::InlineStr);
  auto plain = parse_json_bytes(R"( "plain string of some length" )");
  EXPECT_EQ(plain->kind(), Kind::StrView);
  EXPECT_FALSE(plain->needs_escape());
  auto ws = parse_json_bytes(" \t\r\nnull \n");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->is_null());

  const std::pair<std::string, std::string> errors[] = {
      {"", "unexpected end of input"},
      {"  ", "unexpected end of input"},
      {"\fnull", "unexpected byte 12"},
      {"\xC2\xA0null", "unexpected byte 194"},
      {"+1", "unexpected byte 43"},
      {".5", "unexpected byte 46"},
      {"]", "unexpected byte 93"},
      {"}", "unexpected byte 125"},
      {"truex", "unexpected byte 120"},
      {"nul", "unexpected byte 110"},
      {"f", "unexpected end of input"},
      {"fals", "unexpected byte 97"},
      {R"("\uD800")", "invalid character"},
      {R"("\uDC00\uD800")", "invalid character"},
      {"1 2", "unexpected byte 50"},
      {"[1,2", "unexpected end of input"},
      {"{\"a\"", "unexpected end of input"},
      {"\"a\xFF\"", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_json_bytes(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  auto pair = parse_json_bytes(R"("\uD83D\uDE00")");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->as_str(), "\xF0\x9F\x98\x80");
}

TEST(CompleteReader, DepthLimit) {
  const auto nest = [](int n, std::string_view inner) {
    return std::string(static_cast<size_t>(n), '[') + std::string(inner) +
           std::string(static_cast<size_t>(n), ']');
  };
  EXPECT_TRUE(parse_json_bytes(nest(96, "")));
  EXPECT_EQ(parse_json_bytes(nest(97, "")).error().message(), "depth limit reached");
  EXPECT_TRUE(parse_json_bytes(nest(95, "1")));
  EXPECT_EQ(parse_json_bytes(nest(96, "1")).error().message(), "depth limit reached");
  std::string objects;
  for (int i = 0; i < 96; ++i) objects += "{\"a\": ";
  objects += "{}";
  for (int i = 0; i < 96; ++i) objects += " }";
  EXPECT_EQ(parse_json_bytes(objects).error().message(), "depth limit reached");
  auto deep = json_grammar_parse_value("", 97);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), json::JsonErrorKind::Limit);
}

TEST(CompleteReader, NumberFromStringValue) {
  EXPECT_EQ(json_of(parse_number_from_string_value(Value::string("12.50"))), "12.50");
  Value big = parse_number_from_string_value(Value::string("2e400"));
  EXPECT_EQ(big.kind(), Kind::NumberText);  // owned, independent of the string
  EXPECT_TRUE(parse_number_from_string_value(Value::string("1 ")).is_absent());
  EXPECT_TRUE(parse_number_from_string_value(Value::string("")).is_absent());
  EXPECT_TRUE(parse_number_from_string_value(Value::boolean(true)).is_absent());
}

// A number reads as the same kind of value as every number equal to it, whatever its exponent:
// only a coefficient that does not fit after the exponent is applied falls back to number text,
// so a zero coefficient is the decimal 0 however large the exponent. Stored text never holds an
// exponent (the ingestion check refuses it): the trusting reader keeps such a token as its text,
// and the trusting reader and data-frame rows carry the complete reader's value unchanged.
TEST(CompleteReader, NumberKindsFollowTheValueNotTheExponent) {
  const auto describe = [](const Value& v) -> std::string {
    if (v.is_decimal()) return "dec " + json_of(v);
    if (v.kind() == Kind::UInt128) return "u128 " + json_of(v);
    if (v.is_number_text()) return "text " + json_of(v);
    return "other " + std::string(kind_name(v.kind()));
  };
  const std::pair<std::string, std::string> cases[] = {
      {"0", "dec 0"},
      {"0e38", "dec 0"},
      {"0e39", "dec 0"},
      {"0E+100", "dec 0"},
      {"0e127", "dec 0"},
      {"0e128", "dec 0"},
      {"-0e400", "dec 0"},
      {"0.000e50", "dec 0"},
      {"0." + std::string(40, '0') + "e50", "dec 0"},
      {"0.000e2", "dec 0.0"},
      {"-0e-28", "dec 0." + std::string(28, '0')},
      {"0e-29", "text 0e-29"},  // no decimal has a scale of 29
      {"0e-400", "text 0e-400"},
      {"1e28", "dec 1" + std::string(28, '0')},
      {"1e29", "text 1e29"},
      {"1e38", "text 1e38"},
      {"1e39", "text 1e39"},
      {"-1e39", "text -1e39"},
      {"2e400", "text 2e400"},
      {"0." + std::string(35, '0') + "1e30", "dec 0.000001"},
      {"1" + std::string(40, '0') + "e-40", "text 1" + std::string(40, '0') + "e-40"},
  };
  JsonScanner scanner;
  TapePool pool;
  for (const auto& [text, want] : cases) {
    auto alone = parse_json_bytes(text);
    ASSERT_TRUE(alone) << text;
    EXPECT_EQ(describe(*alone), want) << text;
    const std::string doc = "{\"n\":[" + text + "]}";  // the values read borrow it
    auto member = parse_json_bytes(doc);
    ASSERT_TRUE(member) << text;
    EXPECT_EQ(describe(member->as_members()[0].value.as_elements()[0]), want) << text;
    EXPECT_EQ(describe(parse_number_from_string_value(Value::string(text))), want) << text;
    if (text.find_first_of("eE") != std::string::npos) {
      EXPECT_EQ(describe(number_text_to_value(text)), "text " + text) << text;
    }
    // The value read goes on unchanged through stored text and data-frame rows.
    const std::string stored = json_of(*member);
    EXPECT_EQ(describe(trusting(stored, scanner).as_members()[0].value.as_elements()[0]), want)
        << text;
    std::vector<Value> written;
    written.push_back(alone->clone());
    std::string row;
    dataframe_write_row(written, row);
    auto cursor = pool.cursor();
    std::vector<Value> values;
    auto back = dataframe_read_row(row, cursor, values);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(describe((*back)[0]), want) << text;
  }
}

TEST(CompleteReader, TruncatedInputIsAnErrorValue) {
  const std::string doc = R"({"a":[1,2.5,{"b":"x\u00e9\"y"}],"c":true,"d":null,"e":-7})";
  ASSERT_TRUE(parse_json_bytes(doc));
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    EXPECT_FALSE(parse_json_bytes(std::string_view(doc).substr(0, cut))) << cut;
  }
}

// Every kind and every byte of a value tree, for comparing two readings of one text.
std::string describe(const Value& v) {
  std::string out(kind_name(v.kind()));
  switch (v.kind()) {
    case Kind::StrView:
    case Kind::InlineStr:
    case Kind::Str:
      out += std::string(v.needs_escape() ? "!" : "") + "<" + std::string(v.as_str()) + ">";
      break;
    case Kind::Object:
    case Kind::ObjectView:
      out += "{";
      for (const auto& m : v.as_members()) {
        out += std::string(m.name_needs_escape ? "!" : "") + "<" + std::string(m.name.as_str()) +
               ">:" + describe(m.value) + ",";
      }
      out += "}";
      break;
    case Kind::Array:
    case Kind::ArrayView:
      out += "[";
      for (const auto& e : v.as_elements()) out += describe(e) + ",";
      out += "]";
      break;
    case Kind::Absent: break;
    default: out += "=" + json_of(v); break;
  }
  return out;
}

// The reading through the tape (the reader's way for text it does not read directly).
Value through_tape(std::string_view text, JsonScanner& s) {
  JsonLazyValue lazy;
  if (text.empty() || (text[0] != '{' && text[0] != '['))
    return read_json_value_trusting(text, s).to_value();
  lazy.kind = text[0] == '{' ? JsonTapeKind::Object : JsonTapeKind::Array;
  lazy.container =
      text[0] == '{' ? parse_json_object_view(text, s) : parse_json_array_view(text, s);
  return lazy.to_value();
}

// Containers of strictly compact text are read straight into values; anything else goes through
// the tape. Both give the same tree for any text: generated documents with repeated names,
// escapes, odd numbers and deep nesting, and damaged copies of them.
TEST(TrustingReader, DirectReadMatchesTapeRead) {
  json_testing::RandomJson gen(11);
  JsonScanner s1;
  JsonScanner s2;
  size_t direct = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string doc = gen.document(round % 4 == 3);
    JsonLazyValue lazy = read_json_value_trusting(doc, s1);
    direct += lazy.direct;
    if (lazy.direct) {
      EXPECT_EQ(lazy.container.tape->invalid, 0);
    }
    const std::string got = describe(lazy.to_value());
    const std::string want = describe(through_tape(doc, s2));
    ASSERT_EQ(got, want) << doc;
    // A second conversion of the same lazy value reads the text again.
    if (lazy.direct) {
      ASSERT_EQ(describe(lazy.to_value()), want) << doc;
    }
  }
  EXPECT_GT(direct, 1500u);  // most generated documents take the direct way
}

// A stream of documents in a few layouts, as a log writes them: the direct reader remembers the
// name orders it found per nesting level and builds members straight into place under them. A
// layout that differs from a remembered one (a name swapped, one more or one fewer, a repeated
// name, a damaged copy) must still read as through the tape.
TEST(TrustingReader, DirectReadOfRepeatedLayoutsMatchesTapeRead) {
  std::mt19937 rng(23);
  json_testing::RandomJson gen(29);
  const std::vector<std::string> pool = {"a",
                                         "b",
                                         "c",
                                         "@t",
                                         "@mt",
                                         "@l",
                                         "zz",
                                         "x\xc3\xbc",
                                         "a_rather_long_member_name",
                                         "a_rather_long_member_nam",
                                         "a_rather_long_member_namf",
                                         ""};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Layouts: lists of names, nested layouts for some members.
  std::vector<std::vector<std::string>> layouts;
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> names = pool;
    std::shuffle(names.begin(), names.end(), rng);
    names.resize(1 + pick(pool.size()));
    layouts.push_back(names);
  }
  std::function<std::string(int)> object = [&](int depth) {
    std::vector<std::string> names = layouts[pick(depth == 0 ? 3 : layouts.size())];
    switch (pick(8)) {
      case 0: names[pick(names.size())] = pool[pick(pool.size())]; break;  // maybe a repeat
      case 1: names.push_back(pool[pick(pool.size())]); break;
      case 2:
        if (names.size() > 1) names.pop_back();
        break;
      case 3: std::swap(names[0], names.back()); break;
      default: break;
    }
    std::string s = "{";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s += ',';
      s += "\"" + names[i] + "\":";
      if (depth < 2 && pick(5) == 0) {
        s += pick(2) ? object(depth + 1) : "[" + object(depth + 1) + "," + gen.value(4) + "]";
      } else {
        s += gen.value(6);
      }
    }
    return s + "}";
  };
  JsonScanner s1;
  JsonScanner s2;
  size_t direct = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string doc = object(0);
    if (pick(6) == 0) doc[pick(doc.size())] = "{}[]\",:x"[pick(8)];
    JsonLazyValue lazy = read_json_value_trusting(doc, s1);
    direct += lazy.direct;
    ASSERT_EQ(describe(lazy.to_value()), describe(through_tape(doc, s2))) << doc;
  }
  EXPECT_GT(direct, 3000u);
}

// The quote bits the direct reader builds a few blocks at a time, as it reaches them, give the
// string ends of the byte scan from every start taken in any order, on texts shorter and longer
// than a block run, with the vector path and its byte-wise twin.
TEST(TrustingReader, BlockQuoteBitsMatchScannedEnds) {
  std::mt19937 rng(7);
  const char alphabet[] = "\"\\ab\xc3{";
  const bool avx2 = json::json_avx2_enabled();
  std::vector<uint64_t> words_a;
  std::vector<uint64_t> words_b;
  for (int round = 0; round < 300; ++round) {
    const size_t n = round < 70 ? static_cast<size_t>(round) : rng() % 3000;
    std::string text(n, 'x');
    const uint32_t density = 1 + rng() % 40;
    for (auto& c : text) {
      if (rng() % density == 0) c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    json::compact::BlockQuoteBits bytes(text.data(), n, false, words_a);
    json::compact::BlockQuoteBits vectors(text.data(), n, avx2, words_b);
    std::vector<size_t> starts(n);
    for (size_t p = 0; p < n; ++p) starts[p] = p;
    if (round % 2) std::shuffle(starts.begin(), starts.end(), rng);
    for (const size_t p : starts) {
      size_t a = p;
      size_t b = p;
      size_t c = p;
      bool ea = false;
      bool eb = false;
      bool ec = false;
      const bool ra = json::compact::string_end(text.data(), n, a, ea);
      const bool rb = bytes.end(b, eb);
      const bool rc = vectors.end(c, ec);
      ASSERT_EQ(ra, rb) << n << " " << p;
      ASSERT_EQ(ra, rc) << n << " " << p;
      if (ra) {
        ASSERT_EQ(a, b) << n << " " << p;
        ASSERT_EQ(a, c) << n << " " << p;
        ASSERT_EQ(ea, eb) << n << " " << p;
        ASSERT_EQ(ea, ec) << n << " " << p;
      }
    }
  }
}

// Short number tokens take a one-pass conversion; it gives what the general rule gives, for
// random tokens of digits, signs, points and exponent letters around its length limit.
TEST(TrustingReader, ShortNumberTextsMatchTheGeneralRule) {
  std::mt19937 rng(8);
  const char alphabet[] = "0123456789-.e+9";
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const size_t len = rng() % 22;
    for (size_t i = 0; i < len; ++i) {
      t += rng() % 4 == 0 ? alphabet[rng() % 15] : static_cast<char>('0' + rng() % 10);
    }
    const json::JsonNumber n = json::classify_stored_number(t);
    Value want;
    switch (n.form) {
      case json::JsonNumber::Form::Decimal:
        want = Value::decimal(
            *Decimal::from_parts(n.decimal.coefficient, n.decimal.scale, n.decimal.negative));
        break;
      case json::JsonNumber::Form::UInt128: want = Value::uint128(n.integer); break;
      case json::JsonNumber::Form::Text: want = Value::number_text_view(t); break;
    }
    const Value got = number_text_to_value(t);
    ASSERT_EQ(describe(got), describe(want)) << t;
    if (got.is_decimal()) {
      ASSERT_EQ(got.as_decimal().scale(), want.as_decimal().scale()) << t;
      ASSERT_EQ(got.as_decimal().negative(), want.as_decimal().negative()) << t;
    }
  }
}

// The one-pass rule for short number tokens, a byte at a time: what the reader gave before it
// read eight digits at a time. Kept here as the reference of the word-wise reading.
Value short_number_by_bytes(std::string_view t) {
  const json::JsonNumber general = json::classify_stored_number(t);
  auto general_value = [&]() -> Value {
    switch (general.form) {
      case json::JsonNumber::Form::Decimal:
        return Value::decimal(*Decimal::from_parts(
            general.decimal.coefficient, general.decimal.scale, general.decimal.negative));
      case json::JsonNumber::Form::UInt128: return Value::uint128(general.integer);
      case json::JsonNumber::Form::Text: break;
    }
    return Value::number_text_view(t);
  };
  const size_t n = t.size();
  if (n == 0 || n > 19) return general_value();
  size_t i = t[0] == '-' ? 1 : 0;
  const bool negative = i == 1;
  uint64_t coefficient = 0;
  uint32_t scale = 0;
  bool point = false;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned>(static_cast<uint8_t>(t[i])) - '0';
    if (d < 10) {
      coefficient = coefficient * 10 + d;
      scale += point ? 1 : 0;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      return general_value();
    }
  }
  return Value::decimal(*Decimal::from_parts(coefficient, scale, negative && coefficient != 0));
}

// Kind, text, and for decimals the exact scale and sign: 1.50 and 1.5, -0 and 0 must not pass
// for one another.
std::string exact_number(const Value& v) {
  std::string out = std::string(kind_name(v.kind())) + " " + json_of(v);
  if (v.is_decimal()) {
    out += " scale " + std::to_string(v.as_decimal().scale()) +
           (v.as_decimal().negative() ? " -" : " +");
  }
  return out;
}

// Number tokens: the edges of the short form (19 and 20 bytes, a sign or point alone, zeros with
// signs and scales) and of the general rule (exponents, integers past 2^64 and 2^96, numbers that
// only fit as text), then random tokens of number bytes.
std::vector<std::string> number_tokens() {
  std::vector<std::string> tokens = {
      "0",
      "-0",
      "0.0",
      "-0.000",
      "00",
      "007",
      "1.",
      "-1.",
      ".5",
      "-.5",
      ".",
      "-",
      "-.",
      "1.2.3",
      "--1",
      "1-",
      "+1",
      "1e5",
      "1E5",
      "-2.5E-3",
      "0e39",
      "0E+100",
      "1e400",
      "-1e-400",
      "1.5e+300",
      "9",
      "99999999",
      "100000000",
      "12345678",
      "123456789",
      "1234567.8",
      "12345678.9",
      "9999999999999999999",
      "-999999999999999999",
      "999999999999999999.9",
      ".999999999999999999",
      "-.999999999999999999",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999",
      "-9999999999999999999",
      "1000000000000000000",
      "10000000000000000000",
      "79228162514264337593543950335",
      "79228162514264337593543950336",
      "-79228162514264337593543950336",
      "0.0000000000000000000000000001",
      "0.00000000000000000000000000001",
      std::string(50, '7'),
      "1" + std::string(45, '0'),
      "123.4567",
      "200",
      "404",
      "63",
  };
  std::mt19937 rng(41);
  const char alphabet[] = "0123456789-.e+E9";
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const size_t len = 1 + rng() % 24;
    for (size_t i = 0; i < len; ++i) {
      t += rng() % 5 == 0 ? alphabet[rng() % 16] : static_cast<char>('0' + rng() % 10);
    }
    tokens.push_back(t);
  }
  return tokens;
}

// Short number tokens are read eight digits at a time; they read as the byte-wise rule read them,
// both alone and as the reader passes them inside a document (where the token is converted in
// the same pass that finds its end when enough text follows it, and from a copy near the end).
TEST(TrustingReader, WordWiseNumbersMatchTheByteWiseRule) {
  JsonScanner s1;
  JsonScanner s2;
  size_t direct = 0;
  size_t round = 0;
  for (const std::string& t : number_tokens()) {
    const std::string want = exact_number(short_number_by_bytes(t));
    ASSERT_EQ(exact_number(number_text_to_value(t)), want) << t;
    // A token inside text that goes on (as in a stored number column) is read only up to its end.
    const std::string longer = t + "1234567890";
    ASSERT_EQ(exact_number(number_text_to_value(std::string_view(longer).substr(0, t.size()))),
              want)
        << t;
    // Inside documents, followed by 0 to 30 bytes of text.
    const size_t tail = round++ % 31;
    const std::string docs[] = {
        "{\"a\":" + t + "}",
        "[" + t + "]",
        "{\"a\":" + t + ",\"b\":\"" + std::string(tail, 'x') + "\"}",
        "[" + t + "," + std::string(tail % 8, '1') + "]",
    };
    for (const std::string& doc : docs) {
      JsonLazyValue lazy = read_json_value_trusting(doc, s1);
      direct += lazy.direct;
      const Value got = lazy.to_value();
      const Value expected = through_tape(doc, s2);
      ASSERT_EQ(describe(got), describe(expected)) << doc;
      const size_t got_count = got.is_object() ? got.as_members().size() : got.as_elements().size();
      if (got_count == 0) continue;  // a damaged document (the tape read agreed above)
      const Value& g = got.is_object() ? got.as_members()[0].value : got.as_elements()[0];
      const Value& e =
          expected.is_object() ? expected.as_members()[0].value : expected.as_elements()[0];
      ASSERT_EQ(exact_number(g), exact_number(e)) << doc;
      if (lazy.direct && g.is_decimal()) {
        ASSERT_EQ(exact_number(g), want) << doc;
      }
    }
  }
  EXPECT_GT(direct, 40000u);
}

// The bits of a whole text built in one pass, with the answer whether it is ASCII: the vector
// path and its byte-wise twin give the same bits as the blocks built a few at a time, the same
// string ends from every start as the byte scan, and the same answer as a byte check.
TEST(TrustingReader, WholeTextQuoteBitsAndAsciiMatchTheByteScan) {
  std::mt19937 rng(9);
  const char alphabet[] = "\"\\ab\xc3\x80\xff{";
  const bool avx2 = json::json_avx2_enabled();
  std::vector<uint64_t> words_a;
  std::vector<uint64_t> words_b;
  std::vector<uint64_t> words_c;
  for (int round = 0; round < 400; ++round) {
    const size_t n = round < 140 ? static_cast<size_t>(round) : rng() % 3000;
    std::string text(n, 'x');
    const uint32_t density = 1 + rng() % 60;
    for (auto& c : text) {
      if (rng() % density == 0) c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    // Now and then a single high byte at any offset, the rest ASCII.
    if (round % 3 == 0 && n > 0) {
      for (auto& c : text) {
        if (static_cast<uint8_t>(c) >= 0x80) c = 'y';
      }
      if (round % 2 == 0) text[rng() % n] = static_cast<char>(0x80 + rng() % 128);
    }
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    json::compact::BlockQuoteBits bytes(text.data(), n, false, words_a);
    json::compact::BlockQuoteBits vectors(text.data(), n, avx2, words_b);
    ASSERT_EQ(bytes.build_all_ascii(), ascii) << round;
    ASSERT_EQ(vectors.build_all_ascii(), ascii) << round;
    // The blocks built as a reader reaches them, for comparison.
    json::compact::BlockQuoteBits lazy(text.data(), n, avx2, words_c);
    for (size_t p = 0; p < n; ++p) {
      size_t a = p;
      size_t b = p;
      size_t c = p;
      size_t d = p;
      bool ea = false;
      bool eb = false;
      bool ec = false;
      bool ed = false;
      const bool ra = json::compact::string_end(text.data(), n, a, ea);
      ASSERT_EQ(bytes.end(b, eb), ra) << n << " " << p;
      ASSERT_EQ(vectors.end(c, ec), ra) << n << " " << p;
      ASSERT_EQ(lazy.end(d, ed), ra) << n << " " << p;
      if (ra) {
        ASSERT_EQ(b, a) << n << " " << p;
        ASSERT_EQ(c, a) << n << " " << p;
        ASSERT_EQ(d, a) << n << " " << p;
        ASSERT_EQ(eb, ea) << n << " " << p;
        ASSERT_EQ(ec, ea) << n << " " << p;
        ASSERT_EQ(ed, ea) << n << " " << p;
      }
    }
    const size_t blocks = (n + 63) / 64;
    for (size_t i = 0; i < blocks; ++i) ASSERT_EQ(words_a[i], words_b[i]) << n << " " << i;
    // Every block is reached once the ends from every start were asked for (two bytes or more).
    if (n >= 2) {
      for (size_t i = 0; i < blocks; ++i) ASSERT_EQ(words_a[i], words_c[i]) << n << " " << i;
    }
  }
}

TEST(TrustingReader, DirectReadEdgeCases) {
  struct Case {
    std::string text;
    bool direct;
    std::string json;
  };
  const std::string deep97 = "{\"a\":" + std::string(97, '[') + std::string(97, ']') + "}";
  const std::string deep98 = "{\"a\":" + std::string(98, '[') + std::string(98, ']') + "}";
  const Case cases[] = {
      {"{}", true, "{}"},
      {"[]", true, "[]"},
      {R"({"b":1,"a":2,"b":3})", true, R"({"a":2,"b":3})"},
      {R"({"a":"\u00e9","b":"x\"y"})", true, R"({"a":"é","b":"x\"y"})"},
      {"{\"a\":\"\xff\",\"b\":\"ok\"}", true, R"({"a":"","b":"ok"})"},  // not UTF-8: empty
      {"{\"\xff\":1}", true, R"({"":1})"},
      {R"({"\u0061":1})", false, R"({"a":1})"},  // names with escapes go through the tape
      {R"({"a":1e5,"b":-2.5E-3,"c":1.})", true, R"({"a":1e5,"b":-2.5E-3,"c":1})"},
      {R"({"a":nul})", false, R"({"a":null})"},  // the scanner does not look at a literal's rest
      {R"({"a":1,})", false, R"({"a":1})"},
      {R"({ "a":1})", false, "{}"},
      {deep97, true, "{\"a\":" + std::string(97, '[') + std::string(97, ']') + "}"},
      {deep98, false, "{}"},
  };
  JsonScanner s;
  for (const auto& c : cases) {
    JsonLazyValue lazy = read_json_value_trusting(c.text, s);
    EXPECT_EQ(lazy.direct, c.direct) << c.text;
    EXPECT_EQ(json_of(lazy.to_value()), c.json) << c.text;
  }
}

// Stored text can be damaged (a corrupt file, a bad peer): the trusting reader must still give a
// value and stay inside the text, whatever the bytes.
TEST(TrustingReader, CorruptedTextNeverCrashes) {
  const std::string doc =
      R"({"@t":"2024-01-02T03:04:05Z","a":[1,-2.5,true,null,{"b":"x\"y\u00e9"}],"k\u0041":{"c":[[]]},)"
      R"("long":")" +
      std::string(200, 'z') + R"(","n":79228162514264337593543950336})";
  std::mt19937 rng(5);
  JsonScanner s;
  for (int round = 0; round < 4000; ++round) {
    std::string bad = doc;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      const size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = static_cast<char>(rng() % 256); break;
        case 1: bad.erase(at, 1 + rng() % 8); break;
        default: bad.insert(at, 1, "{}[]\",:"[rng() % 8]); break;
      }
      if (bad.empty()) bad = "{";
    }
    if (rng() % 2) bad.resize(rng() % (bad.size() + 1));
    Value v = read_json_value_trusting(bad, s).to_value();
    std::string out;
    write_json_value(v, out);  // every part of the value must be readable
    (void)parse_json_bytes(bad);
  }
}

}  // namespace
}  // namespace oskel::value
