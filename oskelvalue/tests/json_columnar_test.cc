// Raw-JSON column accessors, the observed scan and the predicate test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/json/cpu.h"
#include "oskel/json/scan_engine.h"
#include "oskel/json/tape.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/compiler.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/json/write.h"
#include "json_random_documents.h"

namespace oskel::value {
namespace {

// An absent value has no JSON text, so it gets the bare word absent. A string holding that word is
// written with quotation marks, so the two can't be confused when slots are compared as text.
std::string json_of(const Value& v) {
  if (v.is_absent()) return "absent";
  std::string out;
  write_json_value(v, out);
  return out;
}

// One wanted member: its path from the top-level object down, the index in the slot vector its
// value is written to, and the column whose read_column call writes it. The names are views, so
// they must point at text that outlives the include call. The tests pass string literals.
struct Path {
  std::vector<std::string_view> names;
  uint64_t slot;
  uint64_t column;
};

// include takes the column from the trie's current_column, not from an argument, so it has to be
// set before each path. The callers list their paths with columns in increasing order.
JsonColumnAccessors build(const std::vector<Path>& paths) {
  JsonColumnAccessorTrie trie;
  for (const auto& p : paths) {
    trie.current_column = p.column;
    JsonColumnAccessors::include(trie, p.names, p.slot);
  }
  return JsonColumnAccessors::compile(trie);
}

// Scans `doc` and reads the given columns in order; renders every slot.
std::string read(JsonColumnAccessors& a, std::string_view doc, std::vector<size_t> columns,
                 JsonScanner& scanner) {
  // One slot for each index up to the highest in use, filled with absent explicitly, so a slot
  // that no requested column writes shows up as absent. Slots 0 and 1 in use give two entries, and
  // accessors without any slot still give one.
  std::vector<Value> slots;
  for (uint64_t i = 0; i <= a.max_slot().value_or(0); ++i) slots.push_back(Value::absent());
  const ScannedJsonText scanned = a.scan(doc, scanner);
  for (size_t c : columns) a.read_column(c, scanned, slots);
  std::string out;
  // No rendering is empty, so an empty out can only mean the first slot, which takes no separator
  // in front of it.
  for (const auto& v : slots) out += (out.empty() ? "" : " ") + json_of(v);
  return out;
}

// One scan can serve several columns, and a column's values reach the slots only when that column
// is read. With only column 0 read, the slot of c stays absent although c is in the text. Reading
// column 1 from such a scan as well fills it.
TEST(JsonAccessors, MembersByPathAndColumn) {
  JsonScanner s;
  // a.b in column 0 (slot 0), c in column 1 (slot 1)
  auto a = build({{{"a", "b"}, 0, 0}, {{"c"}, 1, 1}});
  const std::string doc = R"({"a":{"b":1},"c":"x"})";
  EXPECT_EQ(read(a, doc, {0}, s), "1 absent");
  EXPECT_EQ(read(a, doc, {0, 1}, s), R"(1 "x")");

  // Only column 0 is read for a case, so the paths are all put in column 0. The slots text holds
  // the renderings in slot order, separated by single spaces.
  struct Case {
    std::vector<Path> paths;
    std::string doc;
    std::string slots;
  };
  const Case cases[] = {
      {{{{"a", "b"}, 0, 0}}, R"({"a":[{"b":1}]})", "absent"},
      {{{{"a"}, 0, 0}}, R"({"a":[{"b":1}]})", R"([{"b":1}])"},
      {{{{"a"}, 0, 0}}, R"({"x":{"a":1},"a":2})", "2"},
      {{{{"a"}, 0, 0}}, R"({"\u0061":3})", "3"},
      {{{{"a"}, 0, 0}}, R"({"a":1,"a":2})", "2"},
      {{{{"a"}, 0, 0}}, "[1,2]", "absent"},
      {{{{"a"}, 0, 0}}, "", "absent"},
      {{{{"a"}, 0, 0}}, R"({"a":1)", "absent"},
      {{{{"a", "b", "c"}, 0, 0}, {{"a", "d"}, 1, 0}},
       R"({"a":{"z":{"b":{"c":0}},"b":{"c":"deep"},"d":[1]}})",
       R"("deep" [1])"},
      {{{{"a", "b"}, 0, 0}, {{"q"}, 1, 0}},
       R"({"a":{"x":{"b":9}},"q":{"b":2}})",
       "absent {\"b\":2}"},
      {{{{"k"}, 0, 0}}, R"({"k":"esc\"aped\n"})", R"("esc\"aped\n")"},
      // a repeated member: the later occurrence wins for the members below it too
      {{{{"c", "a"}, 0, 0}}, R"({"c":{"a":1},"c":2})", "absent"},
      {{{{"c", "a"}, 0, 0}}, R"({"c":{"a":1},"c":{"b":2}})", "absent"},
      {{{{"c", "a"}, 0, 0}}, R"({"c":{"a":1},"c":{"a":3}})", "3"},
      {{{{"a"}, 0, 0}}, R"({"a":{"b":[1,{"c":"x"}]},"z":1})", R"({"b":[1,{"c":"x"}]})"},
      {{{{"a"}, 0, 0}}, R"({"a":"x\y","a":"vé"})", R"("vé")"},
      {{{{"a"}, 0, 0}}, R"({"a":tru})", "true"},
      {{{{"a"}, 0, 0}}, R"({"a":1.5e3})", "1.5e3"},
  };
  // The accessors are built anew for each case while the scanner is shared, so anything a scan
  // left behind in the scanner would show up in the next case.
  for (const auto& c : cases) {
    auto acc = build(c.paths);
    EXPECT_EQ(read(acc, c.doc, {0}, s), c.slots) << c.doc;
  }
}

// Going past the nesting limit refuses the whole document, including members that stand before the
// deep value: a is complete and shallow here, yet it reads as absent.
TEST(JsonAccessors, DeepDocumentIsUnreadableAndCounted) {
  JsonScanner s;
  auto a = build({{{"a"}, 0, 0}});
  // The 98 arrays inside the top-level object make 99 levels of nesting.
  std::string doc = "{\"a\":1,\"b\":" + std::string(98, '[') + std::string(98, ']') + "}";
  // The counter is compared with its earlier reading because other scans in the same process may
  // already have raised it. Only a lower bound is checked, so a refusal may count more than once.
  const uint64_t before = json::json_de_invalid_count();
  EXPECT_EQ(read(a, doc, {0}, s), "absent");
  EXPECT_GE(json::json_de_invalid_count() - before, 1u);
}

// The read helper starts from fresh slots each time, so a 1 in slot 0 after the second scan could
// only come from a match kept inside the accessors or the scanner.
TEST(JsonAccessors, SecondScanForgetsFirstMatches) {
  JsonScanner s;
  auto a = build({{{"a"}, 0, 0}, {{"b"}, 1, 0}});
  EXPECT_EQ(read(a, R"({"a":1,"b":2})", {0}, s), "1 2");
  EXPECT_EQ(read(a, R"({"b":3})", {0}, s), "absent 3");
  EXPECT_EQ(read(a, R"({"a":1,"b":2,)", {0}, s), "absent absent");  // not an object text
  EXPECT_EQ(read(a, R"({"a":1,"b":2,})", {0}, s), "1 2");           // the scanner does not validate
  // A space between the opening brace and the first name makes the members unreadable, even though
  // the object is valid JSON.
  EXPECT_EQ(read(a, R"({ "a":1})", {0}, s), "absent absent");
}

// Compiling lays the nodes out sorted by name, whatever the order of inclusion: b, a, ab become a,
// ab, b, with a prefix before the longer name. The root range is half open, so (0, 3) covers nodes
// 0 to 2.
TEST(JsonAccessors, TrieLayoutAndIncludeRules) {
  auto a = build({{{"b"}, 0, 0}, {{"a"}, 1, 0}, {{"ab"}, 2, 0}});
  ASSERT_EQ(a.nodes().size(), 3u);
  EXPECT_EQ(a.nodes()[0].name, "a");
  EXPECT_EQ(a.nodes()[1].name, "ab");
  EXPECT_EQ(a.nodes()[2].name, "b");
  EXPECT_EQ(a.root_range(), std::make_pair(0u, 3u));
  EXPECT_EQ(a.max_slot(), 2u);

  JsonColumnAccessorTrie trie;
  const std::string_view ab[] = {"a", "b"};
  JsonColumnAccessors::include(trie, ab, 3);
  // Including a known path again with the same slot is allowed even from a later column, and the
  // path stays in the column that named it first. That is why the target still says column 0 after
  // current_column moved to 2.
  trie.current_column = 2;
  JsonColumnAccessors::include(trie, ab, 3);
  EXPECT_EQ(trie.children.at("a").children.at("b").target->column, 0u);
  EXPECT_EQ(trie.children.at("a").children.at("b").target->slot, 3u);
  // The path already holds slot 3, so asking for slot 4 panics. The slot is what clashes here: the
  // include just above, from another column but with the same slot, went through.
  auto clash = catch_panic([&] { JsonColumnAccessors::include(trie, ab, 4); });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "attempt to include the same accessor in different columns");
  // A path needs at least one name. The document itself can't be asked for this way.
  auto empty = catch_panic([&] { JsonColumnAccessors::include(trie, {}, 0); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty accessor");

  // Requirement trees include every needed path, in name order.
  JsonColumnAccessorTrie t2;
  // A node with a slot is read itself, and its members may be read as well: x goes whole into slot
  // 0 while its y goes into slot 1. The entry for z has no slot, so it only leads to w, and no
  // slot receives the object z.
  JsonRequirementTree req;
  req["x"].slot = 0;
  req["x"].members["y"].slot = 1;
  req["z"].members["w"].slot = 2;
  std::vector<std::string> stack;
  JsonColumnAccessors::include_requirements(t2, stack, req);
  auto compiled = JsonColumnAccessors::compile(t2);
  JsonScanner s;
  EXPECT_EQ(read(compiled, R"({"z":{"w":true},"x":{"y":5}})", {0}, s), R"({"y":5} 5 true)");

  // No accessors: every scan matches nothing.
  JsonColumnAccessors none;
  // Having nothing to look for is not an error: default-constructed accessors scan the text and
  // report success.
  std::vector<Value> slots;
  const auto scanned = none.scan(R"({"a":1})", s);
  EXPECT_FALSE(scanned.failed());
}

// Records each name handed over by an observed scan as name@depth, in the order of the calls, so
// that two scans can be compared as lists. The failed flag read by the tests comes from the base
// class.
class NameCollector final : public JsonKeyObserver {
 public:
  void member_name(const char* text, const JsonNodeTape& tape, uint32_t index,
                   size_t depth) override {
    const auto& e = tape.nodes[index];
    // The node's span includes both quotation marks, so the name starts one byte in and is two
    // bytes shorter: "c" has length 3 and yields one byte. The bytes are copied as written, so an
    // escaped name keeps its backslashes.
    names.push_back(std::string(text + e.start + 1, e.length - 2) + "@" + std::to_string(depth));
  }
  std::vector<std::string> names;
};

// A second trie merged into a first lands in the next column: a path both name stays in the
// first's column only, paths only the second names are read with the next column, and an empty
// first trie reads nothing in column 0.
TEST(JsonAccessors, MergeNextColumnKeepsSharedPathsInTheFirstColumn) {
  // Slots 0, 1 and 2 belong to a, b.c and b.d. Both tries name b.c with the same slot, which the
  // merge requires of a shared path.
  const std::string_view a[] = {"a"};
  const std::string_view bc[] = {"b", "c"};
  const std::string_view bd[] = {"b", "d"};
  JsonColumnAccessorTrie first;
  JsonColumnAccessors::include(first, a, 0);
  JsonColumnAccessors::include(first, bc, 1);
  JsonColumnAccessorTrie second;
  JsonColumnAccessors::include(second, bc, 1);
  JsonColumnAccessors::include(second, bd, 2);
  JsonColumnAccessorTrie merged = JsonColumnAccessors::merge_next_column(std::move(first), second);
  // current_column moves on to the merged-in column, so a further merge or include would not land
  // among the first trie's paths.
  EXPECT_EQ(merged.current_column, 1u);
  EXPECT_EQ(merged.children.at("b").children.at("c").target->column, 0u);
  EXPECT_EQ(merged.children.at("b").children.at("d").target->column, 1u);
  JsonColumnAccessors compiled = JsonColumnAccessors::compile(merged);
  EXPECT_EQ(compiled.column_count(), 2u);
  EXPECT_EQ(compiled.max_slot(), 2u);
  JsonScanner s;
  const std::string_view doc = R"({"b":{"d":3,"c":2},"a":1})";
  // Reading column 0 gives a and the shared b.c. Slot 2 stays absent until column 1 is read,
  // although b.d stands before b.c in the text.
  EXPECT_EQ(read(compiled, doc, {0}, s), "1 2 absent");
  EXPECT_EQ(read(compiled, doc, {0, 1}, s), "1 2 3");

  // Merging into an empty trie: nothing in column 0, everything in column 1.
  JsonColumnAccessors only_second =
      JsonColumnAccessors::compile(JsonColumnAccessors::merge_next_column({}, second));
  EXPECT_EQ(only_second.column_count(), 2u);
  // The empty first trie still takes up column 0, so the column numbers don't depend on whether it
  // held any paths. There are three slots because the highest in use is 2, and slot 0 is never
  // written.
  EXPECT_EQ(read(only_second, doc, {0}, s), "absent absent absent");
  EXPECT_EQ(read(only_second, doc, {1}, s), "absent 2 3");

  // Two empty tries: two empty columns, no nodes, no slot.
  JsonColumnAccessors empty = JsonColumnAccessors::compile(
      JsonColumnAccessors::merge_next_column({}, JsonColumnAccessorTrie{}));
  // With no paths there is no target to take a column from, yet both columns count. A caller can
  // read columns 0 and 1 without asking whether either has anything in it.
  EXPECT_EQ(empty.column_count(), 2u);
  EXPECT_TRUE(empty.nodes().empty());
  EXPECT_FALSE(empty.max_slot().has_value());
  EXPECT_EQ(empty.root_range(), std::make_pair(0u, 0u));

  // The same path in another slot is a broken invariant.
  JsonColumnAccessorTrie clashing;
  // The path a is given slot 5 in one trie and slot 0 in the other. The merge panics instead of
  // choosing one, since a value is delivered to one slot only.
  JsonColumnAccessors::include(clashing, a, 5);
  JsonColumnAccessorTrie again;
  JsonColumnAccessors::include(again, a, 0);
  auto clash = catch_panic(
      [&] { (void)JsonColumnAccessors::merge_next_column(std::move(again), clashing); });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "attempt to include the same accessor in different columns");
}

// The observer is told of names at every depth, including those no accessor wants; only b.c is
// wanted here. Depth counts the containers below the top-level object, arrays too: e lies in the
// object b, the array d and the object inside that array, hence e@3.
TEST(JsonAccessors, KeyObserverSeesEveryNameInOrder) {
  JsonScanner s;
  auto a = build({{{"b", "c"}, 0, 0}});
  NameCollector obs;
  const std::string doc = R"({"a":1,"b":{"c":"v","d":[{"e":2}]},"f":null})";
  std::vector<Value> slots(1);
  slots[0] = Value::absent();
  const auto scanned = a.scan_observed(doc, s, obs);
  a.read_column(0, scanned, slots);
  EXPECT_EQ(json_of(slots[0]), R"("v")");
  EXPECT_EQ(obs.names, (std::vector<std::string>{"a@0", "b@0", "c@1", "d@1", "e@3", "f@0"}));
  EXPECT_FALSE(obs.failed);
  NameCollector obs2;
  (void)a.scan_observed(R"({"a" :1})", s, obs2);
  // A space before the colon makes the scan fail, and the observer learns of it through its own
  // flag. Names it collected before that are not to be taken as the complete list.
  EXPECT_TRUE(obs2.failed);
}

// Generated compact documents with repeated names, escapes and strings across block edges: the
// block path of the accessor scan matches the byte path (same matches, same observed names), and
// both agree with reading the whole object.
TEST(JsonAccessors, BlockScanMatchesByteScan) {
  // The block path is requested by name further down, so the test is skipped where the vector code
  // it needs is not enabled.
  if (!json::json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar)";
  std::mt19937 rng(3);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // These are names as written between the quotation marks of the JSON text. The fourth contains
  // an escaped quotation mark, and the accessor for it is given the unescaped form.
  const char* names[] = {"a", "b", "c", "a\\\"b", "long_member_name_0123456789"};
  auto a = build({{{"a"}, 0, 0}, {{"b", "c"}, 1, 0}, {{"c", "a"}, 2, 0}, {{"a\"b"}, 3, 0}});
  JsonScanner s;
  auto read_on = [&](const std::string& doc, json::JsonScanPath path, NameCollector& obs) {
    std::vector<Value> slots(4);
    for (auto& v : slots) v = Value::absent();
    const auto scanned = a.scan_observed(doc, s, obs, path);
    EXPECT_FALSE(scanned.failed()) << doc;
    a.read_column(0, scanned, slots);
    std::string got;
    for (auto& v : slots) got += json_of(v) + " ";
    return got;
  };
  for (int round = 0; round < 300; ++round) {
    std::string doc = "{";
    int members = 0;
    // The length to reach is drawn anew before every member, so lengths vary a lot, but the loop
    // can't stop below 170 bytes.
    while (doc.size() < 170 + pick(300)) {
      if (members++) doc += ',';
      doc += "\"" + std::string(names[pick(5)]) + "\":";
      switch (pick(4)) {
        // The string ends in an escaped backslash, so its last quotation mark does close it
        // although a backslash stands before it. Code that looked at only one byte before the mark
        // would run on into the next member. The varying run of x moves this spot across block
        // edges.
        case 0: doc += "\"" + std::string(pick(40), 'x') + "\\\\\""; break;
        case 1: doc += std::to_string(pick(1000)); break;
        // The nested object repeats wanted names at a deeper level: its a and c may answer only
        // the paths below b or c, never the top-level a. The path c.a also yields a whole array
        // with an object inside it.
        case 2: doc += "{\"a\":[1,{\"c\":2}],\"c\":\"" + std::string(pick(35), 'y') + "\"}"; break;
        default: doc += "[\"" + std::string(pick(33), 'z') + "\",true]"; break;
      }
    }
    doc += "}";
    NameCollector bytes_obs;
    NameCollector blocks_obs;
    const std::string by_bytes = read_on(doc, json::JsonScanPath::Bytes, bytes_obs);
    const std::string by_blocks = read_on(doc, json::JsonScanPath::Blocks, blocks_obs);
    ASSERT_EQ(by_bytes, by_blocks) << doc;
    ASSERT_EQ(bytes_obs.names, blocks_obs.names) << doc;

    JsonScanner s2;
    std::vector<Member> scratch;
    // Reading the whole object and picking members from it gives an expectation that does not go
    // through the accessors, so a mistake common to both scan paths would still be noticed.
    Value whole = read_whole_json_object(doc, s2, scratch);
    // Returning the first match is enough: the whole-object reader has already dropped the earlier
    // occurrences of a repeated name. The pointer refers into whole and is valid only as long as
    // it lives.
    auto member = [&](std::string_view n) -> const Value* {
      for (const auto& m : whole.as_members()) {
        if (m.name.as_str() == n) return &m.value;
      }
      return nullptr;
    };
    // A member that exists but is not an object counts as absent for a path below it, as it does
    // in the accessors.
    auto nested = [&](std::string_view outer, std::string_view inner) -> std::string {
      const Value* o = member(outer);
      if (!o || !o->is_object()) return "absent";
      for (const auto& m : o->as_members()) {
        if (m.name.as_str() == inner) return json_of(m.value);
      }
      return "absent";
    };
    std::string want;
    want += (member("a") ? json_of(*member("a")) : "absent") + " ";
    want += nested("b", "c") + " ";
    want += nested("c", "a") + " ";
    want += (member("a\"b") ? json_of(*member("a\"b")) : "absent") + " ";
    ASSERT_EQ(by_bytes, want) << doc;
  }
}

// When every accessor is a top-level name, strictly compact text is walked directly (no tape);
// other text goes through the structural scan. Both give the same slots for any text, the later
// of repeated names winning, on generated documents and damaged copies of them.
TEST(JsonAccessors, DirectWalkMatchesStructuralScan) {
  json_testing::RandomJson gen(21);
  auto a =
      build({{{"a"}, 0, 0}, {{"@t"}, 1, 0}, {{""}, 4, 0}, {{"x\"y"}, 2, 1}, {{"\xc3\xbc"}, 3, 1}});
  JsonScanner s1;
  JsonScanner s2;
  auto render = [](std::vector<Value>& slots) {
    std::string out;
    for (auto& v : slots) out += json_of(v) + " ";
    return out;
  };
  for (int round = 0; round < 6000; ++round) {
    const std::string doc = gen.document();
    std::vector<Value> walked(5);
    std::vector<Value> scanned(5);
    for (auto& v : walked) v = Value::absent();
    for (auto& v : scanned) v = Value::absent();
    // scan may choose the direct walk, while scan_on_path goes to the structural scan even when
    // all wanted names are top level. Each result gets its own scanner, because w is still asked
    // for failed() after the second scan has run.
    const auto w = a.scan(doc, s1);
    a.read_column(0, w, walked);
    a.read_column(1, w, walked);
    const auto t = a.scan_on_path(doc, s2, json::JsonScanPath::Auto);
    // The columns are read here in the opposite order to the walked side, so equal slots also show
    // that the order of reading doesn't matter.
    a.read_column(1, t, scanned);
    a.read_column(0, t, scanned);
    ASSERT_EQ(render(walked), render(scanned)) << doc;
    ASSERT_EQ(w.failed(), t.failed()) << doc;
  }
}

// Lines of many members with strings and escapes of every length, so that strings, escapes and
// names cross the 64-byte words of the walk's bits, around the longest indexed text (longer
// texts are walked byte by byte): the direct walk matches the structural scan, a repeated name's
// last occurrence winning.
TEST(JsonAccessors, DirectWalkMatchesStructuralScanOnLongLines) {
  std::mt19937 rng(8);
  auto a = build({{{"@t"}, 0, 0}, {{"@mt"}, 1, 0}, {{"x"}, 2, 1}});
  JsonScanner s1;
  JsonScanner s2;
  // The last two names carry escapes. One unescapes to @t followed by a backslash and must not be
  // taken for @t; the other unescapes to x, which is wanted. Only the first five are plain, which
  // is what the test k < 5 below relies on.
  const char* names[] = {"@t", "@mt", "x", "y", "long_name_of_a_member", "@t\\\\", "\\u0078"};
  auto text = [&](size_t len) {
    std::string v(len, 'v');
    for (auto& c : v) {
      if (rng() % 23 == 0) c = '\\';
    }
    // A backslash escapes the byte after it: keep pairs whole.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\') {
        if (i + 1 == v.size())
          v[i] = 'w';
        else
          v[++i] = '"';
      }
    }
    return v;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string doc = "{";
    const size_t members = 1 + rng() % 40;
    bool plain_names = true;
    for (size_t m = 0; m < members; ++m) {
      if (m != 0) doc += ',';
      const size_t k = rng() % 7;
      plain_names = plain_names && k < 5;
      doc += std::string("\"") + names[k] + "\":";
      switch (rng() % 5) {
        case 0: doc += std::to_string(rng() % 100000); break;
        // The nested x has the name of a wanted member but lies one level down, so it must be
        // skipped together with the rest of the value.
        case 1: doc += "{\"x\":\"" + text(rng() % 70) + "\",\"y\":[true,null]}"; break;
        case 2: doc += "false"; break;
        default: doc += "\"" + text(rng() % 130) + "\""; break;
      }
    }
    doc += "}";
    const bool damaged = rng() % 10 == 0;
    // Removing one byte may leave a valid document or break it anywhere. Both readings must still
    // agree, also on whether they failed; only the later check that the line was walked is
    // dropped.
    if (damaged) doc.erase(rng() % doc.size(), 1);
    std::vector<Value> walked(3);
    std::vector<Value> scanned(3);
    for (auto& v : walked) v = Value::absent();
    for (auto& v : scanned) v = Value::absent();
    const auto w = a.scan(doc, s1);
    a.read_column(0, w, walked);
    a.read_column(1, w, walked);
    const auto t = a.scan_on_path(doc, s2, json::JsonScanPath::Auto);
    a.read_column(0, t, scanned);
    a.read_column(1, t, scanned);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(json_of(walked[i]), json_of(scanned[i])) << doc;
    ASSERT_EQ(w.failed(), t.failed()) << doc;
    // Compact lines with plain names are walked, not left to the structural scan (whose tape is
    // never empty for them).
    if (!damaged && plain_names) {
      ASSERT_TRUE(!w.failed() && w.tape->nodes.empty()) << doc;
    }
  }
}

// Names that share their first 8 or 16 bytes and differ after them, around the lengths where
// the walk's name comparison changes form (one word, two words, the rest), and values that take
// the walk's short forms (strings without escapes, digit-only numbers up to and past 19 digits):
// the direct walk reads what the structural scan reads.
TEST(JsonAccessors, DirectWalkNamesAndShortValuesMatchStructuralScan) {
  // "xbcdefgh" and "[" meet the filter bits of "abcdefgh" and of the empty name (same length
  // and last byte, or a length and last byte that fold onto the same bit).
  const std::vector<std::string> names = {"abcdefg",
                                          "abcdefgh",
                                          "abcdefgX",
                                          "abcdefghi",
                                          "abcdefghX",
                                          "abcdefghijklmnop",
                                          "abcdefghijklmnoX",
                                          "abcdefghijklmnopq",
                                          "abcdefghijklmnopX",
                                          "a",
                                          "",
                                          "[",
                                          "xbcdefgh",
                                          "abcdefgH"};
  const std::vector<std::string> values = {"\"plain\"",
                                           "\"\"",
                                           "\"\xc3\xa9t\xc3\xa9\"",
                                           "\"\xff\"",
                                           "\"a\\\"b\"",
                                           "0",
                                           "7",
                                           "00012",
                                           "-12",
                                           "3.25",
                                           "1234567890123456789",
                                           "12345678901234567890",
                                           "18446744073709551615",
                                           "99999999999999999999",
                                           "1e5",
                                           "123456789012345",
                                           "1234567890123456",
                                           "12345678901234567",
                                           "-0.5E+10",
                                           "1.25e-3",
                                           "-",
                                           ".",
                                           "1.",
                                           "-.5",
                                           "-0",
                                           "-0.0",
                                           "0.000",
                                           "267.245",
                                           "12345678.123456789",
                                           "-123456789012345678",
                                           "-1234567890.12345678",
                                           "0.1234567890123456789",
                                           "1.2.3",
                                           "--1",
                                           "1-",
                                           "true",
                                           "null",
                                           "{\"x\":1}",
                                           "[1,2]"};
  JsonColumnAccessorTrie trie;
  // Wanted: every other name, so that near misses of each wanted one occur.
  for (size_t i = 0; i < names.size(); i += 2) {
    // Names with an even index are wanted and go to slot index / 2. So abcdefgX (index 2) is read
    // into slot 1, while abcdefgh, equal to it in length and in its first seven bytes, is not
    // wanted.
    JsonColumnAccessors::include_name(trie, names[i], i / 2);
  }
  auto a = JsonColumnAccessors::compile(trie);
  const size_t slots_count = (names.size() + 1) / 2;
  JsonScanner s1;
  JsonScanner s2;
  // 39 values and 14 names have no common factor, so the 546 rounds put each name at each of the
  // 14 positions with each value exactly once. Changing the number of values or names to ones that
  // share a factor would lose this and leave some combinations untried.
  for (size_t round = 0; round < values.size() * names.size(); ++round) {
    std::string doc = "{";
    for (size_t k = 0; k < names.size(); ++k) {
      // The names are rotated by the round. Neighbouring members take values seven places apart in
      // the list, so no value occurs twice in one document.
      if (k != 0) doc += ',';
      doc += "\"" + names[(k + round) % names.size()] +
             "\":" + values[(k * 7 + round) % values.size()];
    }
    doc += "}";
    std::vector<Value> walked(slots_count);
    std::vector<Value> scanned(slots_count);
    for (auto& v : walked) v = Value::absent();
    for (auto& v : scanned) v = Value::absent();
    const auto w = a.scan(doc, s1);
    a.read_column(0, w, walked);
    const auto t = a.scan_on_path(doc, s2, json::JsonScanPath::Auto);
    a.read_column(0, t, scanned);
    ASSERT_TRUE(!w.failed() && w.tape->nodes.empty()) << doc;  // walked, not scanned
    for (size_t i = 0; i < slots_count; ++i) {
      ASSERT_EQ(json_of(walked[i]), json_of(scanned[i])) << doc << " slot " << i;
      // The kind is compared separately because json_of here doesn't mark decimals: a number kept
      // in another form could be written with the same text and pass the check above.
      ASSERT_EQ(walked[i].is_decimal(), scanned[i].is_decimal()) << doc << " slot " << i;
      // Each document holds all the names, so a wanted slot left absent means a missed match.
      // Without this check two readings that both missed it would count as equal.
      ASSERT_FALSE(walked[i].is_absent()) << doc << " slot " << i;
    }
  }
}

// A number token's end, found 16 bytes at a time, is where the byte rule ends it: tokens of
// every length up to past 16 bytes, of every byte a number may hold, ended by each kind of byte
// or by the end of the text, from every start.
TEST(JsonAccessors, NumberEndsMatchTheByteRule) {
  std::mt19937 rng(12);
  const char inside[] = "0123456789-+.eE";
  // The set contains a zero byte, so its size comes from sizeof less the terminator; a string
  // length would stop at that byte.
  const char after[] = ",}]\"x :E\x80\x00/";
  // The rule in its simplest form: take number bytes until another byte or the end of the text.
  // Whether they form a valid number is not asked, so 1.2.3 and a lone sign have an end too. Only
  // a start that isn't on a number byte has none.
  auto by_bytes = [](const std::string& t, size_t p) -> std::optional<size_t> {
    size_t q = p;
    while (q < t.size() && json::compact::number_byte(static_cast<uint8_t>(t[q]))) ++q;
    if (q == p) return std::nullopt;
    return q;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) {
      text +=
          rng() % 6 == 0 ? after[rng() % (sizeof after - 1)] : inside[rng() % (sizeof inside - 1)];
    }
    for (size_t p = 0; p < text.size(); ++p) {
      size_t q = p;
      const bool found = json::compact::number_end(text.data(), text.size(), q);
      const auto want = by_bytes(text, p);
      ASSERT_EQ(found, want.has_value()) << text << " at " << p;
      if (found) {
        ASSERT_EQ(q, *want) << text << " at " << p;
      } else {
        // When no number starts at p, the position must be left as it was, so that a caller can go
        // on from the same place.
        ASSERT_EQ(q, p) << text << " at " << p;
      }
    }
  }
}

// String ends found on the bits built ahead give the answers of the byte scan from every start,
// with bits built by the vector path and by its byte-wise twin (identical bits), for texts that
// end inside strings, after backslashes and on and off block edges.
TEST(JsonAccessors, IndexedStringEndsMatchScannedEnds) {
  std::mt19937 rng(5);
  const char alphabet[] = "\"\\ab\xc3{";
  const bool avx2 = json::json_avx2_enabled();
  for (int round = 0; round < 400; ++round) {
    // The upper bound is the longest text the word array can hold, one bit for each byte, and it
    // is included.
    const size_t n = rng() % (json::compact::IndexedStrings::kWords * 64 + 1);
    std::string text(n, 'x');
    // A density of 1 replaces every byte with one from the alphabet, which gives long runs of
    // marks and backslashes; 16 leaves mostly plain text between them.
    const uint32_t density = 1 + rng() % 16;
    for (auto& c : text) {
      if (rng() % density == 0) c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    const json::compact::IndexedStrings bytes(text.data(), n, false);
    const json::compact::IndexedStrings vectors(text.data(), n, avx2);
    // Only the words that cover the text are compared: 64 bytes use one word, 65 use two. Without
    // AVX2 both sides are built byte by byte and this holds trivially, but the comparison of ends
    // below still has its use.
    ASSERT_EQ(0, std::memcmp(bytes.words, vectors.words, (n + 63) / 64 * sizeof(uint64_t))) << n;
    for (size_t p = 0; p < n; ++p) {
      size_t a = p;
      size_t b = p;
      bool ea = false;
      bool eb = false;
      const bool ra = json::compact::ScannedStrings{}.end(text.data(), n, a, ea);
      // The byte scan looks at nothing before p, so the prepared bits must give the same answer
      // even if p lies inside a string or just after a backslash.
      const bool rb = vectors.end(text.data(), n, b, eb);
      ASSERT_EQ(ra, rb) << n << " " << p;
      if (ra) {
        ASSERT_EQ(a, b) << n << " " << p;
        ASSERT_EQ(ea, eb) << n << " " << p;
      }
    }
  }
}

// The walk's skip of a value taken from the quote bits answers as the skip that searches for
// string ends: generated values (escaped strings, nested arrays and objects, numbers in every
// form, literals, empty containers, repeated names), each inside a member of a document, whole,
// cut, with a byte changed, removed or doubled, and nested around the depth limit.
TEST(JsonAccessors, IndexedValueSkipAnswersAsTheScannedSkip) {
  std::mt19937 rng(17);
  const char* strings[] = {"\"\"",         "\"plain\"",    "\"a\\\"b\"",  "\"\\\\\"",
                           "\"\\\\\\\"\"", "\"\\u0041x\"", "\"x\\n\"",    "\"\xc3\xa9\"",
                           "\"[{,:}]\"",   "\"\\\"\\\"\"", "\"tail\\\\\""};
  const char* numbers[] = {"0",
                           "-0",
                           "7",
                           "-12",
                           "3.25",
                           "1e5",
                           "1E+5",
                           "-0.5e-10",
                           "00012",
                           "1-2",
                           "18446744073709551616",
                           "1.",
                           "."};
  const char* literals[] = {"true", "false", "null", "tru", "nul", "falsey"};
  // Builds a random value and calls itself for nested ones, which is why it is a std::function.
  // Below depth 4 only strings, numbers and literals are drawn, so it ends. The result has at
  // least one byte, which the random positions chosen further down depend on.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const uint32_t k = rng() % (depth > 4 ? 3 : 6);
    if (k == 0) return strings[rng() % std::size(strings)];
    if (k == 1) return numbers[rng() % std::size(numbers)];
    if (k == 2) return literals[rng() % std::size(literals)];
    const size_t count = rng() % 5;
    std::string out(1, k == 3 ? '[' : '{');
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) out += ',';
      // Only the first four strings serve as names, among them the empty one and two with escapes.
      // The fixed name k comes up often enough to be repeated within an object.
      if (k != 3) out += (rng() % 3 == 0 ? std::string("\"k\"") : strings[rng() % 4]) + ":";
      out += value(depth + 1);
    }
    out += k == 3 ? ']' : '}';
    return out;
  };
  const char alphabet[] = "\"\\[]{}:,0-e.tn ";
  const bool avx2 = json::json_avx2_enabled();
  auto compare = [&](const std::string& doc, size_t start) {
    // The word array has a fixed size, so a longer text must not reach the constructor below.
    ASSERT_LE(doc.size(), json::compact::IndexedStrings::kWords * 64);
    const json::compact::IndexedStrings bits(doc.data(), doc.size(), avx2);
    json::compact::QuoteCursor cursor(bits, doc.size());
    // The cursor must stand at the value before the skip begins. The six quotation marks of the
    // leading members would otherwise be taken for marks of the value.
    cursor.seek(start);
    size_t a = start;
    size_t b = start;
    // Both outputs start from the same number, so a skip that leaves its output unwritten, or adds
    // to what is there, passes only if the other does the same.
    uint32_t ea = 3;
    uint32_t eb = 3;
    const bool ra = json::compact::skip_value(doc.data(), doc.size(), a, ea, 0,
                                              json::compact::ScannedStrings{});
    const bool rb = skip_compact_value_indexed(doc.data(), doc.size(), b, eb, bits, cursor);
    ASSERT_EQ(ra, rb) << doc;
    // After a refusal only the shared answer matters. The positions and the cursor may differ, and
    // a caller can't go on from them.
    if (!ra) return;
    ASSERT_EQ(a, b) << doc;
    ASSERT_EQ(ea, eb) << doc;
    // The cursor has taken exactly the marks before the end.
    const size_t next = cursor.take();
    size_t want = SIZE_MAX;
    for (size_t i = a; i < doc.size(); ++i) {
      if (doc[i] == '"' || doc[i] == '\\') {
        want = i;
        break;
      }
    }
    ASSERT_EQ(next, want) << doc;
  };
  const std::string head = "{\"a\":\"x\",\"v\":";
  for (int round = 0; round < 20000; ++round) {
    std::string v = value(0);
    // Cutting may leave an empty value, so that the next byte is a comma or a brace. The other
    // cases need a value that isn't empty, which holds because only one case runs in a round.
    switch (rng() % 5) {
      case 0: v = v.substr(0, rng() % (v.size() + 1)); break;
      case 1: v[rng() % v.size()] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      case 2: v.erase(rng() % v.size(), 1); break;
      case 3: {
        const size_t at = rng() % v.size();
        v.insert(at, 1, v[at]);
        break;
      }
      default: break;
    }
    const std::string doc = head + v + (rng() % 2 ? ",\"z\":\"q\"}" : "}");
    // Generated values can outgrow the bits; such documents are passed over, as the length check
    // in compare would fail the test for them.
    if (doc.size() > json::compact::IndexedStrings::kWords * 64) continue;
    compare(doc, head.size());
    // A failed assertion inside the lambda leaves only the lambda, so the loop has to look for it
    // and stop by itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (size_t depth = 94; depth <= 100; ++depth) {
    for (const char* inner : {"[", "{\"k\":"}) {
      std::string open;
      std::string close;
      for (size_t i = 0; i < depth; ++i) {
        open += (i % 2 ? "[" : inner);
        // Closers are put in front, so they come out in the reverse order of the openers: with
        // objects at even levels, two levels open as {"k":[ and close as ]}. The condition must
        // mirror the choice made for open, or the brackets would not match.
        close.insert(0, (i % 2 || inner[0] == '[') ? "]" : "}");
      }
      compare(head + open + "1" + close + "}", head.size());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(JsonAccessors, CorruptedDocumentsNeverCrash) {
  auto a = build({{{"a"}, 0, 0}, {{"b", "c"}, 1, 0}, {{"b", "d", "e"}, 2, 1}});
  NameCollector obs;
  JsonScanner s;
  std::mt19937 rng(9);
  // The long run of q makes the text several times longer than 64 bytes, so changes also fall far
  // from the short, dense part at the front.
  const std::string doc = R"({"a":[1,{"b":2}],"b":{"c":"x\\","d":{"e":[true,null]}},"z":")" +
                          std::string(180, 'q') + "\"}";
  for (int round = 0; round < 3000; ++round) {
    std::string bad = doc;
    for (int i = 0; i < 3; ++i) {
      const size_t at = rng() % bad.size();
      if (rng() % 2) {
        bad[at] = "{}[]\\\",:x "[rng() % 10];
      } else {
        bad.erase(at, 1 + rng() % 5);
      }
      if (bad.size() < 2) bad = "{}";
    }
    std::vector<Value> slots(3);
    for (auto& v : slots) v = Value::absent();
    // The observed scan is used so that the observer's code runs on damaged texts too, with
    // whatever name spans the scanner reports for them.
    const auto scanned = a.scan_observed(bad, s, obs);
    a.read_column(0, scanned, slots);
    a.read_column(1, scanned, slots);
    // Nothing is expected of the values themselves. Writing them out makes sure that every value
    // read, nested ones included, is actually visited.
    for (const auto& v : slots) (void)json_of(v);
  }
}

// The reader is given slot 1 and leaves slot 0 alone. For a repeated name the earlier value is
// dropped and the survivor stands where the later one was, so b comes after a in the result.
TEST(JsonWholeReader, ReadsEveryTopLevelMember) {
  JsonScanner s;
  WholeJsonObjectReader r(1);
  std::vector<Member> scratch;
  std::vector<Value> slots(2);
  const std::string doc = R"({"b":[1],"a":{"x":null},"b":2})";
  r.read_column(0, r.scan(doc, s), scratch, slots);
  EXPECT_EQ(json_of(slots[1]), R"({"a":{"x":null},"b":2})");
  slots[1] = Value::absent();
  scratch.clear();
  r.read_column(0, r.scan("[1]", s), scratch, slots);
  // Text that isn't an object gives an empty object, not an absent value, so an expression can
  // still look for members and find none.
  EXPECT_EQ(json_of(slots[1]), "{}");
}

// ---- predicate test ------------------------------------------------------------------------

// A stand-in for a compiled expression: compares member `name` of this() with a decimal.
PredicateProgram member_equals(std::string name, int64_t n) {
  PredicateProgram p;
  // The name and the number are captured by value because the program outlives this call. Slot 1
  // holds the document; slot 0 is for the id. A missing document or member gives absent, and a
  // member that isn't a decimal gives false; neither counts as a match.
  p.evaluate = [name, n](std::vector<Value>& slots) {
    const Value& doc = slots[1];
    if (!doc.is_object()) return Value::absent();
    for (const auto& m : doc.as_members()) {
      if (m.name.as_str() == name) {
        return Value::boolean(m.value.is_decimal() &&
                              m.value.as_decimal().numerically_equal(Decimal::from_i64(n)));
      }
    }
    return Value::absent();
  };
  return p;
}

TEST(JsonPredicate, MembersWholeAndNothing) {
  PredicateRequirementBuilder req;
  // Slots are handed out in the order of first request, and asking again for a name returns the
  // slot it already has.
  EXPECT_EQ(req.member_of_this("a"), 0u);
  EXPECT_EQ(req.member_of_this("c"), 1u);
  EXPECT_EQ(req.member_of_this("a"), 0u);
  EXPECT_EQ(req.access(), PredicateDocumentAccess::Members);

  // Counts how many values the program saw in the document object: b is never converted.
  size_t seen = 0;
  PredicateProgram prog = member_equals("a", 1);
  auto inner = prog.evaluate;
  // The wrapper calls the copy in inner, taken before evaluate is replaced. seen is captured by
  // reference and must outlive the predicate that runs the program.
  prog.evaluate = [&seen, inner](std::vector<Value>& slots) {
    seen = slots[1].is_object() ? slots[1].as_members().size() : 0;
    return inner(slots);
  };
  Predicate p(prog, req.access(), req.compile_accessors());
  EXPECT_TRUE(p.test(std::nullopt, R"({"a":1,"b":[1,2]})"));
  // The text has a and b, the requirement names a and c. Only a is in the object: b was not asked
  // for, and the missing c is left out instead of being added as an absent member.
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(p.test(std::nullopt, R"({"b":1})"));
  EXPECT_TRUE(p.test(std::nullopt, R"({"a":2,"a":1})"));
  EXPECT_FALSE(p.test(std::nullopt, "[1]"));
  EXPECT_FALSE(p.test(std::nullopt, "{\"a\":1"));
  EXPECT_FALSE(p.test(std::nullopt, ""));

  // Once the whole document is required, later requests for single members don't narrow the access
  // again. The predicate then needs no accessors.
  PredicateRequirementBuilder whole;
  whole.member_of_this("a");
  whole.whole_document();
  whole.member_of_this("b");
  EXPECT_EQ(whole.access(), PredicateDocumentAccess::Whole);
  Predicate pw(member_equals("a", 1), whole.access());
  EXPECT_TRUE(pw.test(std::nullopt, R"({"b":[1],"a":1})"));

  // Only the boolean true matches.
  PredicateProgram just_a;
  // Returns the member's own value so that the test sees how the predicate judges each kind. The
  // member belongs to the slots, so a clone is handed out.
  just_a.evaluate = [](std::vector<Value>& slots) {
    for (const auto& m : slots[1].as_members()) {
      if (m.name.as_str() == "a") return m.value.clone();
    }
    return Value::absent();
  };
  PredicateRequirementBuilder ra;
  ra.member_of_this("a");
  Predicate pa(just_a, ra.access(), ra.compile_accessors());
  EXPECT_TRUE(pa.test(std::nullopt, R"({"a":true})"));
  EXPECT_FALSE(pa.test(std::nullopt, R"({"a":1})"));
  EXPECT_FALSE(pa.test(std::nullopt, R"({"a":"true"})"));

  // Constant true never looks at the text.
  PredicateProgram constant;
  constant.evaluate = [](std::vector<Value>& slots) {
    // With an empty set of requirements the document slot stays absent, so even text that isn't
    // JSON can't make the test fail.
    EXPECT_TRUE(slots[1].is_absent());
    return Value::boolean(true);
  };
  Predicate pc(constant, PredicateRequirementBuilder().access());
  EXPECT_TRUE(pc.test(std::nullopt, "not json at all"));
}

// The predicate's member reading walks strictly compact text directly and scans anything else;
// either way it holds exactly the named members of the whole object (read through the tape).
TEST(JsonPredicate, MemberReadingMatchesWholeObject) {
  json_testing::RandomJson gen(31);
  PredicateRequirementBuilder req;
  for (const char* name : {"a", "@t", "x\"y", "\xc3\xbc", ""}) req.member_of_this(name);
  const JsonColumnAccessors accessors = req.compile_accessors();
  const std::vector<std::string> names = {"a", "@t", "x\"y", "\xc3\xbc", ""};
  JsonScanner s1;
  JsonScanner s2;
  std::vector<Member> scratch1;
  std::vector<Member> scratch2;
  for (int round = 0; round < 6000; ++round) {
    const std::string doc = gen.document();
    const Value got = read_predicate_members(doc, s1, accessors, scratch1);
    const Value whole = read_whole_json_object(doc, s2, scratch2);
    // The expectation keeps the member order of the whole object, not the order in which the names
    // were requested, so read_predicate_members must deliver them in document order.
    std::string want = "{";
    for (const auto& m : whole.as_members()) {
      if (std::find(names.begin(), names.end(), m.name.as_str()) == names.end()) continue;
      // Anything longer than the opening brace means a member has been written, so a comma is due.
      if (want.size() > 1) want += ',';
      std::string name;
      // The names are held unescaped, while the rendering of got writes them escaped; x"y needs
      // its backslash back before the two texts can be equal.
      escape_json_text(m.name.as_str(), name);
      want += "\"" + name + "\":" + json_of(m.value);
    }
    want += "}";
    ASSERT_EQ(json_of(got), want) << doc;
  }
}

// A comparison answered from a walked member's bytes gives the comparison's answer on the value
// read from them: numbers in every form (exponents, negative zero, long digits, leading zeros),
// texts with and without escapes (one unescaping to the constant), other bytes, other kinds,
// repeated members and invalid documents, against decimal and text constants with every order,
// either side first. Where the bytes do not decide, the value is read as before.
TEST(JsonAccessors, RawValueTestAnswersAsTheValueComparison) {
  using Op = expr::ColumnComparison::Op;
  std::mt19937_64 rng(47);
  std::vector<std::string> values = {"500",
                                     "499",
                                     "501",
                                     "500.0",
                                     "500.000",
                                     "499.999",
                                     "500.001",
                                     "5e2",
                                     "5E2",
                                     "50e1",
                                     "0.5e3",
                                     "5.00e+2",
                                     "-500",
                                     "-0",
                                     "-0.0",
                                     "0",
                                     "0.000",
                                     "00500",
                                     "-00.5",
                                     "1e-400",
                                     "1.",
                                     ".5",
                                     "-",
                                     "-.5",
                                     "1.2.3",
                                     "--1",
                                     "1-",
                                     "1234567890123456789",
                                     "12345678901234567890",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "-18446744073709551615",
                                     "99999999999999999999999",
                                     "0.0000000000000000001",
                                     "-0.000000000000000001",
                                     "267.245",
                                     "267.2450",
                                     "-267.245",
                                     "\"Error\"",
                                     "\"error\"",
                                     "\"Errors\"",
                                     "\"Erro\"",
                                     "\"\"",
                                     "\"\\u0045rror\"",
                                     "\"Err\\u006fr\"",
                                     "\"E\\\"r\"",
                                     "\"\xc3\xa9\"",
                                     "\"\xff\"",
                                     "\"500\"",
                                     "true",
                                     "false",
                                     "null",
                                     "{}",
                                     "[]",
                                     "{\"a\":\"Error\"}",
                                     "[\"Error\"]"};
  for (int i = 0; i < 400; ++i) {
    // Random numbers: sign, integer digits (leading zeros too), fraction, exponent.
    std::string n;
    if (rng() % 3 == 0) n += '-';
    const int digits = 1 + static_cast<int>(rng() % 22);
    // The first digit is drawn from 0 to 6, so about one number in seven starts with a zero. Up to
    // 22 digits go past what 64 bits can hold.
    for (int d = 0; d < digits; ++d) n += static_cast<char>('0' + rng() % (d == 0 ? 7 : 10));
    if (rng() % 2 == 0) {
      n += '.';
      const int frac = 1 + static_cast<int>(rng() % 12);
      for (int d = 0; d < frac; ++d) n += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 5 == 0) {
      n += rng() % 2 == 0 ? 'e' : 'E';
      if (rng() % 2 == 0) n += rng() % 2 == 0 ? '-' : '+';
      n += std::to_string(rng() % 30);
    }
    values.push_back(n);
  }
  std::vector<Value> constants;
  constants.push_back(Value::decimal(Decimal::from_u64(500)));
  constants.push_back(Value::decimal(Decimal::from_u64(0)));
  constants.push_back(Value::decimal(Decimal::from_i64(-1)));
  // The parts are coefficient, scale and sign: 267245 with scale 3 is 267.245, 5 with scale 1 is
  // 0.5, and 1 with scale 3 and a sign is -0.001. Constants further down have a coefficient past
  // 64 bits or a scale larger than most of the values have.
  constants.push_back(Value::decimal(Decimal::from_u64_parts(267245, 3, false)));
  constants.push_back(Value::decimal(Decimal::from_u64_parts(5, 1, false)));
  constants.push_back(Value::decimal(Decimal::from_u64_parts(1, 3, true)));
  constants.push_back(Value::decimal(Decimal::from_u64_parts(1, 19, false)));
  constants.push_back(Value::decimal(Decimal::from_u64(~uint64_t{0})));
  constants.push_back(Value::decimal(*Decimal::from_parts(u128(1) << 70, 0, false)));
  constants.push_back(Value::decimal(*Decimal::from_parts(5, 25, false)));
  constants.push_back(Value::string("Error"));
  constants.push_back(Value::string(""));
  constants.push_back(Value::string("500"));
  constants.push_back(Value::string("E\"r"));
  constants.push_back(Value::string("\xc3\xa9"));
  constants.push_back(Value::boolean(true));
  constants.push_back(Value::null());
  JsonColumnAccessorTrie trie;
  JsonColumnAccessors::include_name(trie, "k", 0);
  JsonColumnAccessors a = JsonColumnAccessors::compile(trie);
  const uint32_t node = a.column_nodes(0)[0];
  JsonScanner scanner;
  size_t decided = 0;
  size_t walked = 0;
  size_t cases = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // A second value from elsewhere in the list, for the documents that repeat k. It is often of
    // another kind, so taking the wrong occurrence is likely to change an answer.
    const std::string& w = values[(i * 7 + 3) % values.size()];
    const std::vector<std::string> docs = {
        "{\"k\":" + v + "}",
        "{\"a\":1,\"k\":" + v + ",\"b\":[true]}",
        "{\"k\":" + w + ",\"x\":{\"k\":2},\"k\":" + v + "}",  // the later one wins
        "{\"k\":" + v + ",\"k\":" + w + "}",
        "{\"k\": " + v + "}",        // not compact: scanned
        "{\"k\":" + v + ",}",        // invalid: no members
        "{\"k\":" + v,               // cut short
        "{\"j\":" + v + "}",         // absent
        "{\"\\u006b\":" + v + "}"};  // an escaped name
    for (const std::string& doc : docs) {
      std::vector<Value> slots;
      slots.push_back(Value::absent());
      const ScannedJsonText scanned = a.scan(doc, scanner);
      std::string_view raw;
      bool plain = false;
      const auto member = a.walked_member(node, scanned, raw, plain);
      // The slot is filled from the same scan that supplied the raw bytes, so both ways of
      // answering look at the same occurrence of k.
      a.read_column(0, scanned, slots);
      if (member != JsonColumnAccessors::WalkedMember::NotWalked) ++walked;
      for (const Value& constant : constants) {
        for (const Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
          for (const bool constant_first : {false, true}) {
            expr::ColumnComparison c;
            c.column = 0;
            c.constant = constant.to_owned();
            c.op = op;
            c.constant_first = constant_first;
            // The comparison on the value that was read is the reference answer.
            const bool want = c.holds(slots);
            ++cases;
            using R = RawValueTest::Op;
            R r = R::Eq;
            // The raw test has the member on its left, so a constant written first turns the order
            // round: 500 < k becomes k > 500, and 500 <= k becomes k >= 500. Equal and not equal
            // read the same from either side.
            switch (op) {
              case Op::Eq: r = R::Eq; break;
              case Op::Ne: r = R::Ne; break;
              case Op::Lt: r = constant_first ? R::Gt : R::Lt; break;
              case Op::Le: r = constant_first ? R::Ge : R::Le; break;
              case Op::Gt: r = constant_first ? R::Lt : R::Gt; break;
              case Op::Ge: r = constant_first ? R::Le : R::Ge; break;
            }
            const auto test = RawValueTest::make(r, constant);
            if (member == JsonColumnAccessors::WalkedMember::Absent) {
              // No comparison holds for an absent member, not even "not equal", so a caller may
              // answer false without building a test.
              ASSERT_FALSE(want) << doc;
              continue;
            }
            // There is nothing to compare when the constant has no raw test or the text was not
            // walked; the value read is then the only answer.
            if (!test || member == JsonColumnAccessors::WalkedMember::NotWalked) continue;
            const std::optional<bool> got = test->test(raw, plain);
            // An empty result means the bytes alone don't settle the question. That is allowed,
            // but a result that is given has to be right.
            if (!got) continue;
            ++decided;
            ASSERT_EQ(*got, want) << doc << " against " << json_of(constant) << " op "
                                  << static_cast<int>(op) << " first " << constant_first;
          }
        }
      }
    }
  }
  // The bytes decide most comparisons of walked members.
  EXPECT_GT(walked, values.size() * 4);
  // Undecided cases are skipped above, so a test that never decided anything would pass without
  // this bound. cases also counts scans that were not walked and absent members, 204 comparisons
  // for each document.
  EXPECT_GT(decided, cases / 8);
}

TEST(JsonPredicate, IdBinding) {
  // Slot 0 carries the id. Without one it is absent, which isn't a decimal, so the program answers
  // false. The empty document does no harm because the access says it isn't needed.
  PredicateProgram id_is_5;
  id_is_5.evaluate = [](std::vector<Value>& slots) {
    const Value& id = slots[0];
    return Value::boolean(id.is_decimal() &&
                          id.as_decimal().numerically_equal(Decimal::from_u64(5)));
  };
  Predicate p(id_is_5, PredicateDocumentAccess::NotNeeded);
  EXPECT_TRUE(p.test(u128(5), ""));
  EXPECT_FALSE(p.test(std::nullopt, ""));
  // Ids below 2^96 become decimals and can be compared with number constants. From 2^96 on they
  // keep the 128-bit integer kind, and the two checks sit on either side of that boundary.
  const u128 limit = u128(1) << 96;
  EXPECT_EQ(predicate_id_value(limit - 1).kind(), Kind::Decimal);
  EXPECT_EQ(predicate_id_value(limit).kind(), Kind::UInt128);
  EXPECT_TRUE(predicate_id_value(std::nullopt).is_absent());
}

}  // namespace
}  // namespace oskel::value
