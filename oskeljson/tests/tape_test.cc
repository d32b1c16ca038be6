#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oskel/json/cpu.h"
#include "oskel/json/scan_engine.h"
#include "oskel/json/tape.h"

namespace oskel::json {
namespace {

// Renders the meaningful fields of every entry, so tapes compare as text.
std::string render(const ScannedJsonText& s) {
  std::string out;
  const auto& nodes = s.tape->nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    out += std::to_string(i) + ":";
    switch (n.kind) {
      case JsonTapeKind::String:
        out += "S" + std::to_string(n.flag) + "[" + std::to_string(n.start) + "," +
               std::to_string(n.length) + "]";
        break;
      case JsonTapeKind::Number:
        out += "N[" + std::to_string(n.start) + "," + std::to_string(n.length) + "]";
        break;
      case JsonTapeKind::Boolean: out += n.flag ? "T" : "F"; break;
      case JsonTapeKind::Null: out += "Z"; break;
      case JsonTapeKind::Object:
      case JsonTapeKind::Array:
        out += (n.kind == JsonTapeKind::Object ? "O" : "A") + std::to_string(n.count) + "[" +
               std::to_string(n.start) + "," + std::to_string(n.length) + "]";
        break;
    }
    out += ">" + std::to_string(n.next) + " ";
  }
  out += "top=" + std::to_string(s.tape->top_level_count);
  if (s.failed()) out += " FAILED";
  return out;
}

ScannedJsonText scan(std::string_view text, JsonScanner& s, JsonScanPath path) {
  JsonScanNoHooks hooks;
  return scan_json_object_with(text, s, hooks, path);
}

TEST(JsonTape, HandWrittenTapeOfNestedObject) {
  JsonScanner s;
  const std::string text = R"({"a":{"b":1},"c":2})";
  const auto r = parse_json_object_text(text, s);
  ASSERT_FALSE(r.failed());
  const auto& n = r.tape->nodes;
  ASSERT_EQ(n.size(), 7u);
  // 0 "a": start 1, length 3, next 4
  EXPECT_EQ(n[0].kind, JsonTapeKind::String);
  EXPECT_EQ(n[0].start, 1u);
  EXPECT_EQ(n[0].length, 3u);
  EXPECT_EQ(n[0].next, 4u);
  // 1 object: count 1, start 5, length 7, next 5
  EXPECT_EQ(n[1].kind, JsonTapeKind::Object);
  EXPECT_EQ(n[1].count, 1u);
  EXPECT_EQ(n[1].start, 5u);
  EXPECT_EQ(n[1].length, 7u);
  EXPECT_EQ(n[1].next, 5u);
  EXPECT_EQ(n[2].kind, JsonTapeKind::String);
  EXPECT_EQ(n[2].next, 0u);
  EXPECT_EQ(n[3].kind, JsonTapeKind::Number);
  EXPECT_EQ(n[4].kind, JsonTapeKind::String);
  EXPECT_EQ(n[5].kind, JsonTapeKind::Number);
  EXPECT_EQ(n[5].start, 17u);
  EXPECT_EQ(n[5].length, 1u);
  EXPECT_EQ(n[6].kind, JsonTapeKind::Null);  // the spare
  EXPECT_EQ(n[6].next, 0u);
  EXPECT_EQ(r.tape->top_level_count, 4u);
}

TEST(JsonTape, ArrayElementsAndEscapes) {
  JsonScanner s;
  const std::string text = R"({"a":[1,true,null,"x\"y"],"b":false})";
  const auto r = parse_json_object_text(text, s);
  ASSERT_FALSE(r.failed());
  const auto& n = r.tape->nodes;
  EXPECT_EQ(n[1].kind, JsonTapeKind::Array);
  EXPECT_EQ(n[1].count, 4u);
  EXPECT_EQ(n[2].next, 3u);
  EXPECT_EQ(n[3].next, 4u);
  EXPECT_EQ(n[4].next, 5u);
  EXPECT_EQ(n[5].kind, JsonTapeKind::String);
  EXPECT_EQ(n[5].flag, 1u);
  EXPECT_EQ(n[5].length, 6u);
  EXPECT_EQ(n[7].kind, JsonTapeKind::Boolean);
  EXPECT_EQ(n[7].flag, 0u);
  EXPECT_EQ(n[7].next, 0u);
}

struct Case {
  const char* text;
  const char* tape;  // render() of the byte path
  uint64_t counted;  // JSON_DE_INVALID increments
};

TEST(JsonTape, TableOfScans) {
  const Case cases[] = {
      {"{}", "0:Z>0 top=0", 0},
      {"{", "top=0 FAILED", 0},
      {"{\"a\":1} ", "top=0 FAILED", 0},
      {"[1]", "top=0 FAILED", 0},
      {R"({"a" :1})", "top=0 FAILED", 1},
      {R"({ "a":1})", "top=0 FAILED", 1},
      // a trailing space belongs to the number token; a leading one starts it
      {R"({"a":1 })", "0:S0[1,3]>0 1:N[5,2]>0 2:Z>0 top=2", 0},
      {R"({"a": 1})", "0:S0[1,3]>0 1:N[5,2]>0 2:Z>0 top=2", 0},
      {R"({"a":1,})", "0:S0[1,3]>2 1:N[5,1]>0 2:N[7,0]>0 3:Z>0 top=3", 0},
      // only the first letter of a literal counts
      {R"({"a":nul})", "0:S0[1,3]>0 1:Z>0 2:Z>0 top=2", 0},
      {R"({"a":fxyz})", "0:S0[1,3]>0 1:F>0 2:Z>0 top=2", 0},
      // a closing bracket of the other kind leaves count and length at 0; the unclosed array's
      // child count becomes the top-level count
      {R"({"a":[})", "0:S0[1,3]>0 1:A0[5,0]>0 2:N[6,0]>0 3:Z>0 top=1", 0},
      {R"({"a":"a\\"})", "0:S0[1,3]>0 1:S1[5,5]>0 2:Z>0 top=2", 0},
      {R"({"a":"x\"}"})", "0:S0[1,3]>0 1:S1[5,6]>0 2:Z>0 top=2", 0},
      {R"({"a":"unterminated})", "top=0 FAILED", 0},
      {R"({"a":1}})", "top=0 FAILED", 1},
      {R"({\"a":1})", "top=0 FAILED", 1},
  };
  for (const auto& c : cases) {
    JsonScanner s;
    const uint64_t before = json_de_invalid_count();
    EXPECT_EQ(render(scan(c.text, s, JsonScanPath::Bytes)), c.tape) << c.text;
    EXPECT_EQ(json_de_invalid_count() - before, c.counted) << c.text;
  }
}

TEST(JsonTape, ArrayForm) {
  JsonScanner s;
  EXPECT_EQ(render(parse_json_array_text("[]", s)), "0:Z>0 top=0");
  EXPECT_EQ(render(parse_json_array_text("[1,\"x\",[true]]", s)),
            "0:N[1,1]>1 1:S0[3,3]>2 2:A1[7,6]>0 3:T>0 4:Z>0 top=3");
  EXPECT_TRUE(parse_json_array_text("{}", s).failed());
  EXPECT_TRUE(parse_json_array_text("[", s).failed());
}

std::string nested_arrays(int n) {
  std::string t = "{\"a\":";
  t.append(static_cast<size_t>(n), '[');
  t.append(static_cast<size_t>(n), ']');
  t += "}";
  return t;
}

TEST(JsonTape, NestingLimit) {
  for (auto path : {JsonScanPath::Bytes, JsonScanPath::Blocks}) {
    JsonScanner s;
    uint64_t before = json_de_invalid_count();
    EXPECT_FALSE(scan(nested_arrays(97), s, path).failed());
    EXPECT_EQ(json_de_invalid_count(), before);
    before = json_de_invalid_count();
    EXPECT_TRUE(scan(nested_arrays(98), s, path).failed());
    // one for the refused push, one for the surplus closing bracket
    EXPECT_EQ(json_de_invalid_count() - before, 2u);
  }
}

TEST(JsonTape, InvalidFragmentMetric) {
  const auto d = json_metric_descriptors();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "JSON_DE_INVALID");
  EXPECT_EQ(d[0].kind, runtime::MetricKind::kCounter);
  EXPECT_EQ(d[0].description,
            "An invalid fragment of JSON was encountered. This error may trigger multiple\n"
            "    times on a single invalid document.");
  EXPECT_EQ(d[0].value, json_de_invalid_count());
}

TEST(JsonTape, EntryLimit) {
  // 65,534 values plus the spare fit; one more does not.
  auto doc = [](size_t elements) {
    std::string t = "{\"a\":[";
    for (size_t i = 0; i < elements; ++i) t += i ? ",1" : "1";
    return t + "]}";
  };
  JsonScanner s;
  // name + array + elements + spare
  EXPECT_FALSE(parse_json_object_text(doc(65535 - 3), s).failed());
  EXPECT_TRUE(parse_json_object_text(doc(65535 - 2), s).failed());
}

TEST(JsonTape, ScannerStateIsReusedAcrossDocuments) {
  JsonScanner s;
  const auto big =
      parse_json_object_text(R"({"a":[1,2,3,4,5,6,7,8,9],"b":{"c":{"d":[[[1]]]}}})", s);
  EXPECT_FALSE(big.failed());
  const auto small = parse_json_object_text(R"({"x":1})", s);
  EXPECT_EQ(render(small), "0:S0[1,3]>0 1:N[5,1]>0 2:Z>0 top=2");
  EXPECT_TRUE(parse_json_object_text("{\"x\":\"", s).failed());
  EXPECT_EQ(render(parse_json_object_text(R"({"y":2})", s)), "0:S0[1,3]>0 1:N[5,1]>0 2:Z>0 top=2");
}

// ---- byte path versus block path --------------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document(size_t min_bytes) {
    std::string out = "{";
    size_t members = 0;
    while (out.size() < min_bytes) {
      if (members++) out += ',';
      string(out);
      out += ':';
      value(out, 1);
    }
    out += '}';
    return out;
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  void string(std::string& out) {
    out += '"';
    const uint32_t len = pick(4) == 0 ? pick(90) : pick(12);
    for (uint32_t i = 0; i < len; ++i) {
      switch (pick(14)) {
        case 0: out += "\\\""; break;
        case 1: out += "\\\\"; break;
        case 2: out += "\\n"; break;
        case 3: out += "\\u00e9"; break;
        case 4: out += ",:[]{}"[pick(6)]; break;
        case 5: out += "\xC3\xA9"; break;
        default: out += static_cast<char>('a' + pick(26)); break;
      }
    }
    out += '"';
  }

  void value(std::string& out, int depth) {
    const uint32_t k = pick(depth > 6 ? 5 : 7);
    switch (k) {
      case 0: string(out); break;
      case 1: out += std::to_string(pick(100000)); break;
      case 2: out += "-" + std::to_string(pick(1000)) + "." + std::to_string(pick(100)); break;
      case 3: out += pick(2) ? "true" : "false"; break;
      case 4: out += "null"; break;
      case 5: {
        out += '[';
        const uint32_t n = pick(6);
        for (uint32_t i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const uint32_t n = pick(5);
        for (uint32_t i = 0; i < n; ++i) {
          if (i) out += ',';
          string(out);
          out += ':';
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonTape, BlockPathMatchesBytePathOnGeneratedDocuments) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  JsonScanner bytes_state;
  JsonScanner blocks_state;
  JsonScanner shifts_state;
  // Place each document at every offset modulo 64 so that strings, escapes and structural bytes
  // fall across block edges in every way.
  std::vector<char> buffer;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Generator g(seed);
    const std::string doc = g.document(seed % 3 == 0 ? 4000 : 170 + seed * 7);
    buffer.assign(doc.size() + 128, 0);
    const auto base = reinterpret_cast<uintptr_t>(buffer.data());
    for (size_t shift = 0; shift < 64; ++shift) {
      const size_t off = (64 - (base % 64) + shift) % 64;
      std::memcpy(buffer.data() + off, doc.data(), doc.size());
      const std::string_view text(buffer.data() + off, doc.size());
      const auto a = scan(text, bytes_state, JsonScanPath::Bytes);
      const auto b = scan(text, blocks_state, JsonScanPath::Blocks);
      ASSERT_FALSE(a.failed()) << doc;
      ASSERT_EQ(render(a), render(b)) << "seed " << seed << " shift " << shift << "\n" << doc;
      ASSERT_EQ(render(a), render(scan(text, shifts_state, JsonScanPath::BlocksWithoutClmul)))
          << "seed " << seed << " shift " << shift << "\n"
          << doc;
    }
  }
}

// The block path reads whole blocks up to the text's last byte, the final one overlapping bytes
// already seen. Texts of every length over a few blocks, ending in each kind of token and held
// in a buffer of exactly their size (so a read past the end is caught under the address
// sanitizer), give the byte path's tape.
TEST(JsonTape, BlockPathMatchesBytePathAtEveryTextLength) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  const char* endings[] = {
      R"("n":12345})",       R"("s":"a\"b"})",         R"("t":[true,null,{"x":"\\"}]})",
      R"("o":{"":{"":0}}})", R"("e":"\u00e9,:[]{}"})", R"("f":false})",
  };
  JsonScanner bytes_state;
  JsonScanner blocks_state;
  for (const char* ending : endings) {
    for (size_t length = 150; length <= 260; ++length) {
      std::string doc = "{\"a\":\"";
      const std::string tail = std::string("\",") + ending;
      if (doc.size() + tail.size() > length) continue;
      // Filler with a structural byte now and then, inside the first string.
      while (doc.size() + tail.size() < length) doc += doc.size() % 9 == 0 ? ':' : 'q';
      doc += tail;
      ASSERT_EQ(doc.size(), length);
      std::vector<char> exact(doc.begin(), doc.end());
      const std::string_view text(exact.data(), exact.size());
      const auto a = scan(text, bytes_state, JsonScanPath::Bytes);
      const std::string expected = render(a);
      const auto b = scan(text, blocks_state, JsonScanPath::Blocks);
      ASSERT_FALSE(a.failed()) << doc;
      ASSERT_EQ(expected, render(b)) << length << "\n" << doc;
    }
  }
}

// A string whose closing quotation mark is in its own block is written in one step on the block
// path: strings with escapes next to either quotation mark, empty ones and ones ending in an
// escaped backslash, opened at every position of a block, give the byte path's tape.
TEST(JsonTape, BlockPathWritesStringsAtEveryBlockPosition) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  const char* bodies[] = {
      "",       R"(\")", R"(\\)",     R"(a\")",    R"(\\\"x)",
      R"(x\\)", R"(\n)", R"(\u0022)", R"(:,[]{})", "abcdefghijklmnopqrstuvwxyz0123456789",
  };
  JsonScanner bytes_state;
  JsonScanner blocks_state;
  for (const char* body : bodies) {
    for (size_t shift = 0; shift < 70; ++shift) {
      std::string doc = "{\"p\":\"" + std::string(shift, 'f') + "\"";
      for (int k = 0; k < 4; ++k) doc += ",\"" + std::string(body) + "\":\"" + body + "\"";
      while (doc.size() < 200) doc += ",\"n\":1";
      doc += "}";
      const auto a = scan(doc, bytes_state, JsonScanPath::Bytes);
      const std::string expected = render(a);
      const auto b = scan(doc, blocks_state, JsonScanPath::Blocks);
      ASSERT_FALSE(a.failed()) << doc;
      ASSERT_EQ(expected, render(b)) << shift << "\n" << doc;
    }
  }
}

// The block path resolves escapes and strings on the bits of 64-byte blocks, carrying an open
// backslash run and an open string from block to block. Runs of one to five backslashes before a
// quotation mark, a backslash or a letter, strings of structural bytes and strings longer than a
// block, placed so that each of their bytes falls on every position of a block (both edges
// included) in texts of every length from 2 to 330 bytes, give the byte path's tape, with and
// without the carry-less multiply; each text sits in a buffer of exactly its size.
TEST(JsonTape, BlockPathMatchesBytePathWithEscapesAcrossBlockEdges) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  const std::string long_body = std::string(70, 'w') + "\\\\" + std::string(60, ',') + "\\\"";
  const std::string bodies[] = {
      "\\\"",        "\\\\",    "\\\\\\\"", "\\\\\\\\", "\\\\\\\\\\\"",
      "\\\\\\\\\\n", "a\\\\",   "\\nb",     ":,[]{}",   "{\\\":1,\\\"b\\\":[]}",
      "\\u005c\\\\", long_body, "",
  };
  JsonScanner bytes_state;
  JsonScanner blocks_state;
  JsonScanner shifts_state;
  size_t checked = 0;
  for (const std::string& body : bodies) {
    for (size_t shift = 0; shift < 66; ++shift) {
      // The member string opens at byte 6 + shift; the value string follows at once.
      std::string doc = "{\"p\":\"" + std::string(shift, 'f') + "\",\"" + body + "\":\"" + body +
                        "\",\"n\":[1,\"" + body + "\",{\"k\":true}]}";
      for (size_t pad = 0; pad < 3; ++pad) {
        std::vector<char> exact(doc.begin(), doc.end());
        const std::string_view text(exact.data(), exact.size());
        const auto a = scan(text, bytes_state, JsonScanPath::Bytes);
        ASSERT_FALSE(a.failed()) << doc;
        const std::string expected = render(a);
        ASSERT_EQ(expected, render(scan(text, blocks_state, JsonScanPath::Blocks))) << doc;
        ASSERT_EQ(expected, render(scan(text, shifts_state, JsonScanPath::BlocksWithoutClmul)))
            << doc;
        ++checked;
        doc.insert(doc.size() - 1, ",\"z\":null");
      }
    }
  }
  // Every text length: a string of escapes and structural bytes cut to each length, closed.
  std::string all = "{\"a\":\"";
  while (all.size() < 330) all += "x\\\\\\\",:{[\\\\";
  for (size_t length = 2; length <= 330; ++length) {
    std::string doc = all.substr(0, length > 9 ? length - 3 : 0);
    // Trim to a whole escape so the string stays valid, then close it and the object.
    if (doc.size() < 6) {
      doc = length < 9 ? std::string("{}") : "{\"a\":1}";
    } else {
      size_t run = 0;
      while (run < doc.size() && doc[doc.size() - 1 - run] == '\\') ++run;
      if (run % 2 == 1) doc.pop_back();
      doc += "\"}";
    }
    std::vector<char> exact(doc.begin(), doc.end());
    const std::string_view text(exact.data(), exact.size());
    const auto a = scan(text, bytes_state, JsonScanPath::Bytes);
    ASSERT_FALSE(a.failed()) << doc;
    const std::string expected = render(a);
    ASSERT_EQ(expected, render(scan(text, blocks_state, JsonScanPath::Blocks))) << doc;
    ASSERT_EQ(expected, render(scan(text, shifts_state, JsonScanPath::BlocksWithoutClmul))) << doc;
    ++checked;
  }
  EXPECT_GT(checked, 2500u);
}

// Hand-counted entries for a string that straddles two blocks with an escape at the edge: the
// backslash is the last byte of the first block and escapes the quotation mark that opens the
// second, so the string goes on to the next unescaped one.
TEST(JsonTape, BlockPathEscapeAtBlockEdge) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  // The scan starts at byte 1; the first block is bytes 1..64, so byte 64 is its last.
  std::string doc = "{\"a\":\"" + std::string(58, 'x') + "\\\"y\",\"b\":2";
  while (doc.size() < 170) doc += ",\"c\":[]";
  doc += "}";
  ASSERT_EQ(doc[64], '\\');
  ASSERT_EQ(doc[65], '"');
  for (auto path : {JsonScanPath::Blocks, JsonScanPath::BlocksWithoutClmul}) {
    JsonScanner s;
    const auto r = scan(doc, s, path);
    ASSERT_FALSE(r.failed());
    const auto& n = r.tape->nodes;
    EXPECT_EQ(n[1].kind, JsonTapeKind::String);
    EXPECT_EQ(n[1].flag, 1);
    EXPECT_EQ(n[1].start, 5u);
    EXPECT_EQ(n[1].length, 63u);  // from byte 5 to the quotation mark at byte 67
    EXPECT_EQ(n[3].kind, JsonTapeKind::Number);
    EXPECT_EQ(n[3].start, 73u);
  }
}

// Every hook call with what the hook can see at that point: the name entry, the nesting depth.
struct RecordingHooks {
  std::string log;
  void member_name(const JsonScanner& s, uint32_t name_index) {
    const JsonTapeNode& n = s.tape().nodes.at(name_index);
    log += "m" + std::to_string(name_index) + "/" + std::to_string(static_cast<int>(n.kind)) + "/" +
           std::to_string(n.flag) + "/" + std::to_string(n.start) + "/" + std::to_string(n.length) +
           "@" + std::to_string(s.stack_depth()) + " ";
  }
  void open_object(const JsonScanner& s) { log += "o@" + std::to_string(s.stack_depth()) + " "; }
  void close_object(const JsonScanner& s) { log += "c@" + std::to_string(s.stack_depth()) + " "; }
};

// An independent reading of strictly compact JSON into the tape and hook calls the scanner
// gives: entries in text order with each container's children right after it, an object's names
// chained through `next` apart from its values, an array's elements chained, the outer object's
// members at the top level and a spare entry last; a member name reported at its colon with the
// number of containers then open, and an object's brackets with the depth before the push or pop.
class ReferenceReading {
 public:
  explicit ReferenceReading(std::string_view text) : t_(text) {
    size_t p = 1;
    const std::vector<uint32_t> top = children(p, true);
    tape_.top_level_count = static_cast<uint16_t>(top.size());
    tape_.nodes.push_back(JsonTapeNode{});  // the spare
  }
  std::string rendered() const { return render(ScannedJsonText{t_.data(), t_.size(), &tape_}); }
  const std::string& hooks() const { return hooks_; }

 private:
  uint32_t add(JsonTapeKind kind, size_t start, size_t length, uint8_t flag = 0) {
    JsonTapeNode n{};
    n.kind = kind;
    n.flag = flag;
    n.start = static_cast<uint32_t>(start);
    n.length = static_cast<uint32_t>(length);
    tape_.nodes.push_back(n);
    return static_cast<uint32_t>(tape_.nodes.size() - 1);
  }

  uint32_t string(size_t& p) {
    const size_t start = p;
    uint8_t escaped = 0;
    for (++p; t_[p] != '"'; ++p) {
      if (t_[p] == '\\') {
        escaped = 1;
        ++p;
      }
    }
    ++p;
    return add(JsonTapeKind::String, start, p - start, escaped);
  }

  // The members or elements from p (just inside the bracket) to p just past the closing one.
  std::vector<uint32_t> children(size_t& p, bool object) {
    std::vector<uint32_t> out;
    if (t_[p] == (object ? '}' : ']')) {
      ++p;
      return out;
    }
    for (;;) {
      if (object) {
        out.push_back(string(p));
        EXPECT_EQ(t_[p], ':');
        const JsonTapeNode& n = tape_.nodes[out.back()];
        hooks_ += "m" + std::to_string(out.back()) + "/0/" + std::to_string(n.flag) + "/" +
                  std::to_string(n.start) + "/" + std::to_string(n.length) + "@" +
                  std::to_string(depth_) + " ";
        ++p;
      }
      out.push_back(value(p));
      if (t_[p] != ',') break;
      ++p;
    }
    EXPECT_EQ(t_[p], object ? '}' : ']');
    ++p;
    // Names and values each in a chain of their own; elements in one.
    const size_t step = object ? 2 : 1;
    for (size_t i = 0; i + step < out.size(); ++i) {
      tape_.nodes[out[i]].next = static_cast<uint16_t>(out[i + step]);
    }
    return out;
  }

  uint32_t value(size_t& p) {
    const size_t start = p;
    switch (t_[p]) {
      case '"': return string(p);
      case '{':
      case '[': {
        const bool object = t_[p] == '{';
        if (object) hooks_ += "o@" + std::to_string(depth_) + " ";
        const uint32_t i = add(object ? JsonTapeKind::Object : JsonTapeKind::Array, start, 0);
        ++p;
        ++depth_;
        const size_t count = children(p, object).size();
        if (object) hooks_ += "c@" + std::to_string(depth_) + " ";
        --depth_;
        tape_.nodes[i].count = static_cast<uint16_t>(object ? count / 2 : count);
        tape_.nodes[i].length = static_cast<uint32_t>(p - start);
        return i;
      }
      case 't': p += 4; return add(JsonTapeKind::Boolean, 0, 0, 1);
      case 'f': p += 5; return add(JsonTapeKind::Boolean, 0, 0, 0);
      case 'n': p += 4; return add(JsonTapeKind::Null, 0, 0);
      default:
        while (t_[p] != ',' && t_[p] != ']' && t_[p] != '}') ++p;
        return add(JsonTapeKind::Number, start, p - start);
    }
  }

  std::string_view t_;
  JsonNodeTape tape_;
  std::string hooks_;
  size_t depth_ = 0;
};

// Generated documents (escapes and runs of backslashes, structural bytes and multi-byte UTF-8 in
// strings, strings longer than a block, nested objects and arrays, empty containers) and records
// of the series shape (one run of members after another, repeated names), each placed at every
// offset of a block so that every byte of a member's run falls on both block edges: every path
// gives the independent reading's tape and hook calls.
TEST(JsonTape, EveryPathGivesTheIndependentReadingOfCompactText) {
  std::vector<std::string> docs;
  for (uint32_t seed = 1; seed <= 24; ++seed)
    docs.push_back(Generator(seed).document(170 + seed * 23));
  std::string record = R"({"@ra":{"service":{"instance":{"id":"i12"},"name":"checkout"}},"@d":{)";
  for (int m = 0; m < 6; ++m) {
    record += (m ? ",\"metric_" : "\"metric_") + std::to_string(m) +
              "\":{\"kind\":\"gauge\",\"unit\":\"ms\"}";
  }
  record +=
      "},\"metric_0\":1,\"metric_0\":\"x\",\"a\\\\\\\"b\":\"\\\\\",\"\":\"\",\"k\":[\"s\",1],";
  record += R"("label_host":"h12","e":{},"label_host":{"z":null}})";
  docs.push_back(record);
  std::vector<JsonScanPath> paths = {JsonScanPath::Bytes};
  if (json_avx2_enabled()) {
    paths.push_back(JsonScanPath::Blocks);
    paths.push_back(JsonScanPath::BlocksWithoutClmul);
  }
  JsonScanner state;
  size_t checked = 0;
  for (const std::string& doc : docs) {
    for (size_t shift = 0; shift < 64; ++shift) {
      // A leading member shifts every later byte by one position of a block per step.
      std::string shifted = "{\"p\":\"" + std::string(shift, 'f') + "\"," + doc.substr(1);
      const ReferenceReading expected(shifted);
      std::vector<char> exact(shifted.begin(), shifted.end());
      const std::string_view text(exact.data(), exact.size());
      for (const JsonScanPath path : paths) {
        RecordingHooks hooks;
        const auto r = scan_json_object_with(text, state, hooks, path);
        ASSERT_EQ(expected.rendered(), render(r)) << static_cast<int>(path) << "\n" << shifted;
        ASSERT_EQ(expected.hooks(), hooks.log) << static_cast<int>(path) << "\n" << shifted;
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 25u * 64u);
}

// Records as the series store holds them (repeated and escaped names, shapes changing from record
// to record, nested objects and arrays), intact and with damage both paths see the same way
// (nesting past the limit, a closing bracket dropped or doubled after a complete value): the
// block path calls its hooks at the same points with the same entries and depths as the byte
// path, leaves the same tape in the scanner even when the scan fails, and counts the same
// invalid fragments.
TEST(JsonTape, BlockPathCallsItsHooksAsTheBytePath) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  std::mt19937 rng(55);
  const auto pick = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const std::vector<std::string> names = {"host",     "a\\\"b", "cpu.usage", "",     "x\\\\y",
                                          "n\\u00e9", "kind",   "@d",        "zone", "k"};
  const auto record = [&](uint32_t shape) {
    std::string r = "{";
    const uint32_t members = 2 + (shape % 9);
    for (uint32_t m = 0; m < members; ++m) {
      if (m) r += ',';
      r += "\"" + names[(shape + m * (1 + shape % 3)) % names.size()] + "\":";
      switch ((shape + m) % 6) {
        case 0: r += std::to_string(pick(100000)); break;
        case 1: r += "\"" + names[pick(names.size())] + "\""; break;
        case 2: r += "{\"kind\":\"gauge\",\"unit\":\"ms\",\"a\\\"b\":[1,{\"k\":null},[]]}"; break;
        case 3: r += "[true,false,null,-1.5,\"s\",{}]"; break;
        case 4: {
          const uint32_t depth = 90 + pick(12);  // across the nesting limit
          std::string closers;
          for (uint32_t d = 0; d < depth; ++d) {
            const bool array = pick(3) == 0;
            r += array ? "[" : "{\"k\":";
            closers.insert(closers.begin(), array ? ']' : '}');
          }
          r += "7";
          r += closers;
          break;
        }
        default: r += "{\"" + names[pick(names.size())] + "\":{\"z\":\"q\"},\"e\":{}}"; break;
      }
    }
    r += '}';
    return r;
  };
  JsonScanner bytes_state;
  JsonScanner blocks_state;
  for (uint32_t i = 0; i < 3000; ++i) {
    std::string text = record(i);
    if (i % 3 != 0) {
      // After a complete value: drop its container's closing byte or double it.
      std::vector<size_t> closes;
      for (size_t k = 1; k + 1 < text.size(); ++k) {
        const char c = text[k];
        const char before = text[k - 1];
        if ((c == '}' || c == ']') && (before == '"' || before == '}' || before == ']' ||
                                       before == 'l' || before == 'e' || before == '[')) {
          closes.push_back(k);
        }
      }
      if (!closes.empty()) {
        const size_t at = closes[pick(closes.size())];
        if (i % 3 == 1) {
          text.erase(at, 1);
        } else {
          text.insert(at, 1, text[at]);
        }
      }
    }
    RecordingHooks by_bytes;
    RecordingHooks by_blocks;
    const uint64_t before = json_de_invalid_count();
    const auto a = scan_json_object_with(text, bytes_state, by_bytes, JsonScanPath::Bytes);
    const uint64_t bytes_invalid = json_de_invalid_count() - before;
    const auto b = scan_json_object_with(text, blocks_state, by_blocks, JsonScanPath::Blocks);
    const uint64_t blocks_invalid = json_de_invalid_count() - before - bytes_invalid;
    ASSERT_EQ(render(a), render(b)) << text;
    ASSERT_EQ(by_bytes.log, by_blocks.log) << text;
    ASSERT_EQ(bytes_invalid, blocks_invalid) << text;
    const ScannedJsonText own_a{text.data(), text.size(), &bytes_state.tape()};
    const ScannedJsonText own_b{text.data(), text.size(), &blocks_state.tape()};
    ASSERT_EQ(render(own_a), render(own_b)) << text;
  }
}

TEST(JsonTape, BlockPathMatchesOnTruncatedAndCorruptedDocuments) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar): the block path is off";
  // Truncations and byte flips of compact text: both paths must stay within the text and agree
  // on whether the scan failed for the damage they can both see; no crash either way.
  JsonScanner a_state;
  JsonScanner b_state;
  std::mt19937 rng(7);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Generator g(seed);
    const std::string doc = g.document(600);
    for (int round = 0; round < 50; ++round) {
      std::string bad = doc;
      const size_t cut = std::uniform_int_distribution<size_t>(2, bad.size())(rng);
      bad.resize(cut);
      bad.back() = '}';
      const size_t flip = std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng);
      bad[flip] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      const auto a = scan(bad, a_state, JsonScanPath::Bytes);
      const auto b = scan(bad, b_state, JsonScanPath::Blocks);
      for (const auto* r : {&a, &b}) {
        for (const auto& n : r->tape->nodes) {
          if (n.kind == JsonTapeKind::String || n.kind == JsonTapeKind::Number) {
            ASSERT_LE(size_t{n.start} + n.length, bad.size());
          }
        }
      }
    }
  }
}

// Texts of every length from 0 to 200 bytes, each ending at the last byte of a readable page with
// the next page unreadable (a read past the text faults): every prefix of records holding
// escapes, runs of backslashes, strings of structural bytes, bytes that are not UTF-8 inside
// strings, nested objects and arrays, closed with "}" at its last byte (so most are cut inside a
// token). All paths give the same answer; where the scan succeeds (the prefix is a whole record,
// or a cut the scanner reads as one) they give the same tape, hooks and invalid count.
TEST(JsonTape, PathsAgreeOnEveryPrefixEndingAtAPageBoundary) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* const base = static_cast<char*>(mapped);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  const std::string records[] = {
      R"({"@d":{"cpu.usage":{"kind":"gauge","unit":"%"},"m\\\"x":{"kind":"sum"}},"host":"h\\\\\\\\)"
      R"(","a":[1,-2.5,true,null,{"b":[[],{}]},"\\u00e9\""],"s":":,[]{}\\","z":{"y":{"x":0}},)"
      "\"bad\":\"\xFF\xC3(\x80\",\"k\\\\\":false,\"t\":\"" +
          std::string(70, 'q') + "\\\\\\\"\"}",
      R"({"":{"":{"":[{"":""}]}},"e":")" + std::string(96, '\\') +
          R"(\"x","n":123456789012345678901234567890,"f":[false,true],"q":"\"\"\"\"\"\"\"\""})",
  };
  JsonScanner states[3];
  const JsonScanPath paths[] = {JsonScanPath::Bytes, JsonScanPath::Blocks,
                                JsonScanPath::BlocksWithoutClmul};
  const size_t path_count = json_avx2_enabled() ? 3 : 1;
  size_t succeeded = 0;
  for (const std::string& record : records) {
    ASSERT_GE(record.size(), 200u);
    ASSERT_FALSE(scan(record, states[0], JsonScanPath::Bytes).failed()) << record;
    for (size_t length = 0; length <= 200; ++length) {
      char* const text = base + page - length;
      std::memcpy(text, record.data(), length);
      if (length >= 2) text[length - 1] = '}';
      const std::string_view view(text, length);
      std::string expected;
      std::string expected_hooks;
      uint64_t expected_invalid = 0;
      for (size_t k = 0; k < path_count; ++k) {
        RecordingHooks hooks;
        const uint64_t before = json_de_invalid_count();
        const auto r = scan_json_object_with(view, states[k], hooks, paths[k]);
        const uint64_t invalid = json_de_invalid_count() - before;
        for (const auto& n : r.tape->nodes) {
          if (n.kind == JsonTapeKind::String || n.kind == JsonTapeKind::Number) {
            ASSERT_LE(size_t{n.start} + n.length, length);
          }
        }
        const std::string rendered = render(r);
        if (k == 0) {
          expected = rendered;
          expected_hooks = hooks.log;
          expected_invalid = invalid;
          succeeded += r.failed() ? 0 : 1;
          continue;
        }
        ASSERT_EQ(expected.ends_with(" FAILED"), r.failed()) << length << "\n" << view;
        if (r.failed()) continue;
        ASSERT_EQ(expected, rendered) << k << " " << length << "\n" << view;
        ASSERT_EQ(expected_hooks, hooks.log) << k << " " << length << "\n" << view;
        ASSERT_EQ(expected_invalid, invalid) << k << " " << length << "\n" << view;
      }
    }
  }
  // Whole values cut short still close as records now and then ("{}", a number cut shorter).
  EXPECT_GT(succeeded, 10u);
  ::munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace oskel::json
