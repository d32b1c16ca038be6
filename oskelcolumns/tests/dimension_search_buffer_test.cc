// The dimension search of ingest-buffer records: leaf paths minus the metric paths that "@d"
// declares (in any record of the partition), accessor texts that parse back to their paths, the
// scanner's nesting limit with definitions kept, and the byte and block scan paths agreeing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/columns/read/dimension/accessor_text.h"
#include "oskel/columns/read/search/dimension_search_buffer.h"
#include "oskel/json/unescape.h"
#include "oskel/runtime/context.h"
#include "support/dimension_spans.h"

namespace oskel::columns {
namespace {

std::vector<std::string> dimensions(const std::vector<std::string>& records,
                                    json::JsonScanPath path = json::JsonScanPath::Auto) {
  DimensionSearchBuffer buffer;
  for (const std::string& r : records) buffer.feed_record(r, path);
  std::vector<std::string> out = buffer.dimension_accessors();
  std::sort(out.begin(), out.end());
  return out;
}

using Texts = std::vector<std::string>;
using Path = std::vector<std::string>;

TEST(DimensionSearchBuffer, LeavesMinusMetricPaths) {
  struct Case {
    const char* what;
    Texts records;
    Texts expected;
  };
  const Case cases[] = {
      {"empty object", {"{}"}, {}},
      {"a metric below a branch",
       {R"({"host":"a","cpu":{"usage":1},"@d":{"cpu.usage":{"kind":"gauge"}}})"},
       {"host"}},
      {"a later record's definition suppresses an earlier leaf",
       {R"({"host":"a","cpu":{"usage":1}})", R"({"@d":{"cpu.usage":{"kind":"gauge"}}})"},
       {"host"}},
      {"a definition of a branch suppresses what lies below it",
       {R"({"cpu":{"usage":1,"idle":{"x":2}},"@d":{"cpu":{}}})"}, {}},
      {"arrays are leaves, objects inside them are not walked",
       {R"({"tags":[{"a":1},2],"n":null,"b":true})"}, {"b", "n", "tags"}},
      {"names that are not identifiers",
       {R"({"a b":1,"x":{"a b":2},"":3,"it's":4})"},
       {"this()['']", "this()['a b']", "this()['it''s']", "x['a b']"}},
      {"escaped names are resolved", {R"({"h\u006fst":1,"a\"b":2})"}, {"host", "this()['a\"b']"}},
      {"@d below the top level is an ordinary member", {R"({"x":{"@d":{"y":1}}})"},
       {"x.@d.y"}},
      {"a keyword is quoted", {R"({"and":1,"from":{"to":2}})"}, {"this()['and']", "this()['from'].to"}},
      {"not an object", {"[1,2]", "", "{\"a\":1"}, {}},
      {"a dotted metric name with empty segments", {R"({"a":{"":{"b":1}},"@d":{"a..b":{}}})"},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dimensions(c.records), c.expected) << c.what;
  }
}

std::string nested(int depth, const std::string& inner) {
  std::string s = "{\"@d\":{\"m\":{\"kind\":\"c\"}},\"host\":1,\"deep\":";
  for (int i = 0; i < depth; ++i) s += "[";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "]";
  return s + "}";
}

TEST(DimensionSearchBuffer, NinetySevenLevelsScanAndNinetyEightFailWithDefinitionsKept) {
  DimensionSearchBuffer ok;
  // The "deep" array is one open container below the top level: 97 in all.
  ok.feed_record(nested(97, "1"));
  EXPECT_FALSE(ok.last_scan_failed());
  std::vector<std::string> found = ok.dimension_accessors();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Texts{"deep", "host"}));

  DimensionSearchBuffer too_deep;
  too_deep.feed_record(R"({"m":5,"other":1})");
  too_deep.feed_record(nested(98, "1"));
  EXPECT_TRUE(too_deep.last_scan_failed());
  // The failed record adds nothing, but its definition of m still removes the earlier leaf.
  EXPECT_EQ(too_deep.dimension_accessors(), Texts{"other"});
}

TEST(DimensionSearchBuffer, AMemberNameTooLongForASegmentIsLeftOut) {
  const std::string name(70000, 'n');
  EXPECT_EQ(dimensions({"{\"" + name + "\":1,\"b\":{\"" + name + "\":2},\"c\":3}"}), Texts{"c"});
}

// Random compact records, many longer than 160 bytes, through both scan paths.
TEST(DimensionSearchBuffer, ByteAndBlockPathsGiveTheSameDimensions) {
  std::mt19937 rng(55);
  const std::vector<std::string> names = {"a", "b c", "host", "x\\\"y", "d", "@d", "e\\\\f", "g"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (rng() % (depth > 3 ? 4 : 6)) {
      case 0: return "\"s" + std::to_string(rng() % 100) + "\"";
      case 1: return std::to_string(rng() % 1000);
      case 2: return "true";
      case 3: return "[1,{\"q\":2},\"x,]\"]";
      default: {
        std::string o = "{";
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
          if (i) o += ",";
          o += "\"" + names[rng() % names.size()] + std::to_string(i) + "\":" + value(depth + 1);
        }
        return o + "}";
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> records;
    for (int r = 0; r < 4; ++r) {
      std::string rec = "{\"@d\":{\"a0.b c1\":{\"kind\":\"g\"}}";
      const int n = 2 + static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) {
        rec += ",\"" + names[rng() % names.size()] + std::to_string(i) + "\":" + value(0);
      }
      records.push_back(rec + "}");
    }
    EXPECT_EQ(dimensions(records, json::JsonScanPath::Bytes),
              dimensions(records, json::JsonScanPath::Blocks))
        << records[0];
  }
  const std::string long_record =
      R"({"host":"a-long-host-name-that-makes-the-record-long","region":"somewhere-far-away",)"
      R"("cpu":{"usage":1,"idle":99,"steal":{"v":0}},"mem":{"free":123456789,"used":987654321},)"
      R"("@d":{"cpu.usage":{"kind":"gauge","unit":"%"},"mem.free":{"kind":"gauge"}}})";
  ASSERT_GT(long_record.size(), 162u);
  const Texts expected = {"cpu.idle", "cpu.steal.v", "host", "mem.used", "region"};
  EXPECT_EQ(dimensions({long_record}, json::JsonScanPath::Bytes), expected);
  EXPECT_EQ(dimensions({long_record}, json::JsonScanPath::Blocks), expected);
}

// Records generated as trees, each written as compact JSON and its dimensions worked out on the
// tree itself: series shapes repeated with members dropped, moved and renamed, leaves turning
// into branches and back, repeated names, names written with escapes, arrays holding objects,
// and definitions that arrive after the paths they remove. Both scan paths give the tree's
// answer, record by record.
struct GenValue {
  enum Kind { Leaf, Array, Object } kind = Leaf;
  std::string scalar;  // a leaf's or array's text
  std::vector<std::pair<std::string, GenValue>> members;
};

// A name as JSON: quotation marks and backslashes escaped, some letters written as \u escapes.
std::string quoted_name(const std::string& name, std::mt19937& rng) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == 'o' && rng() % 3 == 0) {
      out += "\\u006f";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string write_gen(const GenValue& v, std::mt19937& rng) {
  if (v.kind != GenValue::Object) return v.scalar;
  std::string out = "{";
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (i) out += ",";
    out += quoted_name(v.members[i].first, rng) + ":" + write_gen(v.members[i].second, rng);
  }
  return out + "}";
}

void gen_leaves(const GenValue& v, Path& path, std::set<Path>& out, bool top) {
  for (const auto& [name, member] : v.members) {
    if (top && name == "@d") continue;
    path.push_back(name);
    if (member.kind == GenValue::Object) {
      gen_leaves(member, path, out, false);
    } else {
      out.insert(path);
    }
    path.pop_back();
  }
}

Path dotted(const std::string& name) {
  Path out(1);
  for (const char c : name) {
    if (c == '.') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Both scan paths find as dimensions the accessors of `leaves`, sorted, but those under a
// metric path.
void expect_dimensions(const std::vector<std::string>& records, const std::set<Path>& leaves,
                       const std::vector<Path>& metrics) {
  Texts expected;
  for (const Path& leaf : leaves) {
    const bool metric = std::any_of(metrics.begin(), metrics.end(), [&](const Path& d) {
      return d.size() <= leaf.size() && std::equal(d.begin(), d.end(), leaf.begin());
    });
    if (metric) continue;
    std::string segments;
    for (const std::string& s : leaf) ASSERT_TRUE(append_segment(segments, s));
    std::string text;
    segment_path_to_accessor(segments, text);
    expected.push_back(std::move(text));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dimensions(records, json::JsonScanPath::Bytes), expected) << records[0];
  EXPECT_EQ(dimensions(records, json::JsonScanPath::Blocks), expected) << records[0];
}

TEST(DimensionSearchBuffer, GeneratedSeriesRecordsGiveTheirTreesDimensions) {
  std::mt19937 rng(5505);
  const std::vector<std::string> names = {"host",
                                          "zone",
                                          "cpu",
                                          "a\"b",
                                          "c\\d",
                                          "mem",
                                          "on",
                                          "usage",
                                          "x.y",
                                          "",
                                          "metric_long_name_01234567"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::function<GenValue(int)> make = [&](int depth) {
    GenValue v;
    switch (pick(depth > 2 ? 3 : 5)) {
      case 0: v.scalar = std::to_string(pick(1000)); break;
      case 1: v.scalar = "\"s" + std::to_string(pick(10)) + "\""; break;
      case 2:
        v.kind = GenValue::Array;
        v.scalar = "[{\"in\":1},\"]\",[2]]";
        break;
      default: {
        v.kind = GenValue::Object;
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i)
          v.members.emplace_back(names[pick(names.size())], make(depth + 1));
      }
    }
    return v;
  };
  for (int round = 0; round < 60; ++round) {
    // A few shapes; each record takes one and changes it a little.
    std::vector<GenValue> shapes(1 + pick(3));
    for (GenValue& shape : shapes) {
      shape.kind = GenValue::Object;
      const std::size_t n = 3 + pick(6);
      for (std::size_t i = 0; i < n; ++i)
        shape.members.emplace_back(names[pick(names.size())], make(0));
    }
    std::vector<std::string> records;
    std::set<Path> leaves;
    std::vector<Path> metrics;
    const std::size_t count = 2 + pick(30);
    for (std::size_t r = 0; r < count; ++r) {
      GenValue rec = shapes[pick(shapes.size())];
      auto& m = rec.members;
      switch (pick(6)) {
        case 0: m.erase(m.begin() + static_cast<std::ptrdiff_t>(pick(m.size()))); break;
        case 1: std::swap(m[pick(m.size())], m[pick(m.size())]); break;
        case 2: m[pick(m.size())].first = names[pick(names.size())]; break;
        case 3: m[pick(m.size())].second = make(0); break;
        default: break;
      }
      if (pick(3) == 0) {
        // Definitions, at the front, the back or between the members.
        GenValue defs;
        defs.kind = GenValue::Object;
        for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
          GenValue body;
          body.kind = GenValue::Object;
          body.members.emplace_back("kind", GenValue{GenValue::Leaf, "\"gauge\"", {}});
          std::string name = names[pick(names.size())];
          if (pick(2) == 0) name += "." + names[pick(names.size())];
          defs.members.emplace_back(name, body);
          metrics.push_back(dotted(name));
        }
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(pick(m.size() + 1)),
                 std::make_pair(std::string("@d"), defs));
      }
      Path path;
      gen_leaves(rec, path, leaves, true);
      records.push_back(write_gen(rec, rng));
    }
    expect_dimensions(records, leaves, metrics);
  }
}

// Records whose every place (each member in turn, at the top level, in branches and in "@d")
// takes one of more names than a walk remembers there, so names are met again after others have
// taken their place: every leaf is found, every metric path suppressed, on both scan paths.
TEST(DimensionSearchBuffer, PlacesTakingManyNamesInTurnGiveEveryDimension) {
  std::mt19937 rng(818);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> names = {"a\"b", "", "c\\d", "on", "x.y"};
  for (int i = 0; i < 11; ++i) names.push_back("name_" + std::to_string(i * 7919));
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> records;
    std::set<Path> leaves;
    std::vector<Path> metrics;
    for (int r = 0; r < 150; ++r) {
      GenValue rec;
      rec.kind = GenValue::Object;
      for (int m = 0; m < 5; ++m) {
        GenValue v{GenValue::Leaf, std::to_string(pick(100)), {}};
        if (pick(2) == 0) {
          v = GenValue{GenValue::Object, "", {}};
          for (int k = 0; k < 3; ++k) {
            v.members.emplace_back(names[pick(names.size())],
                                   GenValue{GenValue::Leaf, "\"v\"", {}});
          }
        }
        rec.members.emplace_back(names[pick(names.size())], v);
      }
      if (pick(4) == 0) {
        GenValue defs{GenValue::Object, "", {}};
        for (int d = 0; d < 3; ++d) {
          GenValue body{GenValue::Object, "", {}};
          body.members.emplace_back("kind", GenValue{GenValue::Leaf, "\"gauge\"", {}});
          std::string name = names[pick(names.size())];
          if (pick(2) == 0) name += "." + names[pick(names.size())];
          defs.members.emplace_back(name, body);
          metrics.push_back(dotted(name));
        }
        rec.members.insert(rec.members.begin() + static_cast<std::ptrdiff_t>(pick(6)),
                           std::make_pair(std::string("@d"), defs));
      }
      Path path;
      gen_leaves(rec, path, leaves, true);
      records.push_back(write_gen(rec, rng));
    }
    expect_dimensions(records, leaves, metrics);
  }
}

// Names of every length to 24 bytes, each against its copies with one byte changed at every
// position (and against names one byte longer or shorter): up to 16 bytes the keys are equal
// exactly when the names are, and a name's key is found among remembered keys in any slot.
TEST(NameKey, KeysOfShortNamesAreEqualExactlyWhenTheNamesAre) {
  std::size_t compared = 0;
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += static_cast<char>('a' + (i * 7) % 26);
    const NameKey key = NameKey::of(name);
    EXPECT_EQ(key.exact(), n <= 16);
    EXPECT_EQ(key.size, n);
    std::vector<std::string> others = {name + "a", name.substr(0, n ? n - 1 : 0)};
    for (std::size_t i = 0; i < n; ++i) {
      for (const char c : {'\0', 'A', static_cast<char>(name[i] ^ 1)}) {
        std::string other = name;
        other[i] = c;
        others.push_back(other);
      }
    }
    for (const std::string& other : others) {
      const NameKey k = NameKey::of(other);
      const bool same = k.first == key.first && k.last == key.last && k.size == key.size;
      if (n <= 16 && other.size() <= 16) EXPECT_EQ(same, other == name) << name << " " << other;
      if (other == name) EXPECT_TRUE(same);
      ++compared;
    }
    for (std::uint32_t slot = 0; slot < 8; ++slot) {
      RecentNameKeys<8> recent;
      EXPECT_EQ(recent.matches(key), 0u) << "an empty slot holds no name, not even the empty one";
      for (std::uint32_t i = 0; i < 8; ++i)
        recent.set(i, NameKey::of(others[i % others.size()] + "#"));
      recent.set(slot, key);
      EXPECT_EQ(recent.matches(key), 1u << slot) << name;
    }
  }
  EXPECT_GT(compared, 900u);
}

// Names longer than 16 bytes that agree in their first and last eight bytes, and short names
// that differ in one middle byte, taking turns at each place (more of them than a place
// remembers): each is its own dimension and each definition suppresses only its own path.
TEST(DimensionSearchBuffer, NamesAlikeAtBothEndsAreToldApart) {
  const Texts names = {"abcdefgh_1_stuvwxyz",
                       "abcdefgh_2_stuvwxyz",
                       "abcdefgh__stuvwxyz",
                       "abcdefghXstuvwxyz",
                       "abcdefghYstuvwxyz",
                       "m_1_x",
                       "m_2_x",
                       "ab",
                       "a",
                       "aXb",
                       "aYb",
                       "abcdefgh"};
  for (const json::JsonScanPath path : {json::JsonScanPath::Bytes, json::JsonScanPath::Blocks}) {
    std::vector<std::string> records;
    std::set<std::string> expected;
    for (std::size_t r = 0; r < 60; ++r) {
      std::string rec = "{\"pad\":\"" + std::string(r % 70, 'p') + "\"";
      for (std::size_t m = 0; m < 4; ++m) {
        const std::string& name = names[(r * 5 + m * 7) % names.size()];
        const std::string& inner = names[(r * 3 + m) % names.size()];
        rec += ",\"" + name + "\":{\"" + inner + "\":" + std::to_string(r) + "}";
        if (name != names[0]) expected.insert(name + "." + inner);
      }
      rec += ",\"@d\":{\"" + names[0] + "\":{\"kind\":\"gauge\"}}}";
      records.push_back(rec);
    }
    expected.insert("pad");
    const Texts found = dimensions(records, path);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), expected.size());
  }
}

// A partition of records read through next_buffer_record.
struct RecordPartition final : SeriesPartition {
  std::vector<std::string> records;
  std::size_t next = 0;
  Kind kind() const override { return Kind::IngestBuffers; }
  std::unique_ptr<ColumnSpanSource> take_span_source() override { return nullptr; }
  Result<void> close_tick_reader() override { return {}; }
  void quarantine() override {}
  Result<std::optional<BufferRecord>> next_buffer_record() override {
    if (next == records.size()) return std::optional<BufferRecord>();
    const std::string& r = records[next];
    return std::optional<BufferRecord>(BufferRecord{next++, r});
  }
};

TEST(DimensionSearchBuffer, APartitionRunStopsAtTheSharedLimit) {
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task(runtime, runtime::TaskDescriptor{});
  for (const std::uint64_t limit : {0u, 2u, 10u}) {
    RecordPartition partition;
    partition.records = {R"({"a":1,"b":2})", R"({"c":3,"a":4})"};
    testing::Sink rows;
    SearchRowSink sink(limit, rows);
    ASSERT_TRUE(run_dimension_search_partition(task, partition, nullptr, sink));
    EXPECT_EQ(rows.rows.size(), std::min<std::uint64_t>(limit, 3)) << limit;
    EXPECT_EQ(sink.stopped(), limit < 10) << limit;
  }
}


// A path hashed segment by segment is the path hashed whole, so a child looked up through its
// parent's hash, or a path with a hash carried along, finds what was inserted whole, and only
// that: a segment boundary elsewhere is another path.
TEST(SegmentPathSet, SegmentWiseHashesFindWholePaths) {
  SegmentPathSet set;
  SegmentPathSet other(set.seed());
  std::string parent;
  ASSERT_TRUE(append_segment(parent, "cpu"));
  std::string whole = parent;
  ASSERT_TRUE(append_segment(whole, "usage"));
  set.insert(whole);

  // The parent's segments, then the child's.
  auto child_hash = [&](std::string_view p, std::string_view segment) {
    SegmentHasher h = set.hasher();
    while (p.size() >= 2) {
      const std::size_t n = static_cast<unsigned char>(p[0]) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(p[1])) << 8);
      h.add(p.substr(2, n));
      p.remove_prefix(2 + n);
    }
    h.add(segment);
    return h.finish();
  };
  EXPECT_TRUE(set.contains(SegmentPathSet::Child{parent, "usage", child_hash(parent, "usage")}));
  EXPECT_FALSE(set.contains(SegmentPathSet::Child{parent, "usag", child_hash(parent, "usag")}));
  EXPECT_FALSE(set.contains(SegmentPathSet::Child{parent, "usages", child_hash(parent, "usages")}));
  // "cpu" then "usage" is not the single segment "cpuusage" nor "cpu" then "us" then "age".
  std::string single;
  ASSERT_TRUE(append_segment(single, "cpuusage"));
  EXPECT_FALSE(set.contains(single));
  std::string three = parent;
  ASSERT_TRUE(append_segment(three, "us"));
  EXPECT_FALSE(set.contains(SegmentPathSet::Child{three, "age", child_hash(three, "age")}));
  SegmentHasher whole_hash = set.hasher();
  whole_hash.add("cpu");
  whole_hash.add("usage");
  EXPECT_TRUE(set.contains(SegmentPathSet::Hashed{whole, whole_hash.finish()}));
  // A set sharing the seed answers to the same hash.
  other.insert(SegmentPathSet::Child{parent, "usage", child_hash(parent, "usage")});
  EXPECT_TRUE(other.contains(whole));
  EXPECT_EQ(other.size(), 1u);
  other.insert(whole);
  EXPECT_EQ(other.size(), 1u);
  // Segments of every length around the hasher's 4-, 8- and 16-byte steps, inserted whole and
  // found through their parent's hash; a one-byte change anywhere in the segment misses.
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 100}) {
    std::string segment;
    for (std::size_t i = 0; i < len; ++i) segment += static_cast<char>('a' + (i * 7) % 26);
    std::string path = parent;
    ASSERT_TRUE(append_segment(path, segment));
    set.insert(path);
    EXPECT_TRUE(set.contains(SegmentPathSet::Child{parent, segment, child_hash(parent, segment)}))
        << len;
    for (std::size_t at = 0; at < len; ++at) {
      std::string changed = segment;
      changed[at] = '#';
      EXPECT_FALSE(
          set.contains(SegmentPathSet::Child{parent, changed, child_hash(parent, changed)}))
          << len << " " << at;
    }
  }
  // Many paths, forcing the table to grow and rehash from the stored bytes.
  for (int i = 0; i < 5000; ++i) {
    const std::string segment = "m" + std::to_string(i);
    other.insert(SegmentPathSet::Child{parent, segment, child_hash(parent, segment)});
  }
  EXPECT_EQ(other.size(), 5001u);
  for (int i = 0; i < 5000; i += 97) {
    std::string p = parent;
    ASSERT_TRUE(append_segment(p, "m" + std::to_string(i)));
    EXPECT_TRUE(other.contains(p)) << i;
  }
}

// The definitions taken the plain way: every name the scan passes resolved first, then
// compared as text.
class ResolvingDefinitions final : public value::JsonKeyObserver {
 public:
  struct Entry {
    std::string name;
    std::optional<std::uint32_t> kind, unit, description;
    bool operator==(const Entry&) const = default;
  };
  void member_name(const char* text, const json::JsonNodeTape& tape, std::uint32_t name_index,
                   std::size_t depth) override {
    const json::JsonTapeNode& node = tape.nodes[name_index];
    const std::string_view body(text + node.start + 1, node.length - 2);
    const std::string name(node.flag != 0 ? json::unescape_json_string(body).view() : body);
    if (depth == 0) {
      inside_ = name == "@d";
      if (inside_) entries.clear();
    } else if (depth == 1 && inside_) {
      entries.push_back(Entry{name, {}, {}, {}});
    } else if (depth == 2 && inside_ && !entries.empty()) {
      if (name == "kind") entries.back().kind = name_index;
      if (name == "unit") entries.back().unit = name_index;
      if (name == "description") entries.back().description = name_index;
    }
  }
  std::vector<Entry> entries;

 private:
  bool inside_ = false;
};

// The collector tells names apart on their raw bytes unless they hold escapes: names alike in
// length or in their first bytes, escaped spellings of the names it looks for, "@d" again later
// or below the top level, and definitions that are not objects give what resolving every name
// gives, on both scan paths.
TEST(DefinitionCollector, RawNameTestsAgreeWithResolvedNames) {
  std::mt19937 rng(30);
  const std::vector<std::string> top = {"@d", "@\\u0064", "@e", "@dd", "d", "@D", "x"};
  const std::vector<std::string> inner = {
      "kind",        "k\\u0069nd",  "unit", "un\\u0069t", "description", "descr\\u0069ption",
      "kine",        "Kind",        "uni",  "units",      "descriptioN", "descriptions",
      "m\\\"x",      "cpu.usage",   "",     "@d",         "kind\\\\",    "a"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (rng() % (depth > 2 ? 3 : 5)) {
      case 0: return "\"v" + std::to_string(rng() % 10) + "\"";
      case 1: return std::to_string(rng() % 1000);
      case 2: return "[{\"kind\":1},2]";
      default: {
        std::string o = "{";
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
          if (i) o += ",";
          o += "\"" + inner[rng() % inner.size()] + "\":" + value(depth + 1);
        }
        return o + "}";
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    std::string record = "{";
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) record += ",";
      record += "\"" + top[rng() % top.size()] + "\":" + value(0);
    }
    record += "}";
    for (const json::JsonScanPath path : {json::JsonScanPath::Bytes, json::JsonScanPath::Blocks}) {
      value::JsonColumnAccessors none;
      json::JsonScanner scanner;
      DefinitionCollector collector;
      ResolvingDefinitions expected;
      (void)none.scan_observed(record, scanner, collector, path);
      (void)none.scan_observed(record, scanner, expected, path);
      std::vector<ResolvingDefinitions::Entry> got;
      for (const DefinitionCollector::Entry& e : collector.entries()) {
        got.push_back({std::string(e.name.view()), e.kind, e.unit, e.description});
      }
      EXPECT_EQ(got, expected.entries) << record;
    }
  }
}

}  // namespace
}  // namespace oskel::columns
