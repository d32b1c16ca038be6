/*
 * Exercises two paths that read index definitions. read_stored_index_definition takes one JSON
 * document and, when it can't be used, adds nothing to the output and raises shared counters.
 * prepare_index_definitions takes a partition number and an array: a malformed argument or entry
 * refuses the whole call, while an entry with an unusable kind, encoding or expression is skipped
 * and counted. Accepted entries are then evaluated on sample records. The metrics outlive a test,
 * so the tests compare differences or set the gauge first.
 */
#include "oskel/value/index/index_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::value {
namespace {

// A snapshot of the four rejection counters. Their values carry over from case to case, so a case
// takes one snapshot before the call and one after, and checks the difference.
struct Counters {
  uint64_t invalid, kind, encoding, expr;
  static Counters now() {
    const auto& m = IndexDefinitionMetrics::get();
    return {m.invalid.load(), m.unknown_kind.load(), m.unknown_encoding.load(),
            m.invalid_expr.load()};
  }
  // The argument must be the earlier snapshot: the fields are unsigned and would wrap the other
  // way round.
  Counters since(const Counters& b) const {
    return {invalid - b.invalid, kind - b.kind, encoding - b.encoding, expr - b.expr};
  }
  bool operator==(const Counters&) const = default;
};

// One name table: a kind's name reads back as the kind, its byte as the kind, and nothing else
// (no other case, no byte past the last kind) names one.
TEST(IndexDefinitionTest, KindNamesAndBytesRoundTrip) {
  const std::pair<IndexKind, std::string_view> kinds[] = {{IndexKind::Bitmap, "bitmap"},
                                                          {IndexKind::Hashmap4, "hashmap4"},
                                                          {IndexKind::BTree4, "btree4"}};
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(index_kind_name(kind), name);
    EXPECT_EQ(index_kind_from_name(name), kind);
    EXPECT_EQ(index_kind_from_byte(static_cast<std::uint8_t>(kind)), kind);
  }
  EXPECT_EQ(index_kind_from_name("BTree4"), std::nullopt);
  EXPECT_EQ(index_kind_from_name("btree4 "), std::nullopt);
  EXPECT_EQ(index_kind_from_name(""), std::nullopt);
  EXPECT_EQ(index_kind_from_byte(3), std::nullopt);
  EXPECT_EQ(index_kind_from_byte(255), std::nullopt);
}

TEST(IndexDefinitionTest, StoredDefinitionsCountEachRejection) {
  struct Case {
    std::string_view doc;
    bool accepted;
    Counters counted;  // invalid, unknown kind, unknown encoding, invalid expression
  };
  // A rejection adds one to the invalid total and at most one to a specific counter. A missing or
  // numeric kind counts as an unknown kind and a missing expression as an invalid one, while an
  // array or a truncated text raises just the total. An object member that isn't a string, such as
  // 5, doesn't reject the document.
  const Case cases[] = {
      {R"({"object":"stream","kind":"bitmap","encoding":"boolean","expr":"level = 'Error'"})",
       true,
       {0, 0, 0, 0}},
      {R"({"kind":"btree4","encoding":"murmur3","expr":"Name"})", true, {0, 0, 0, 0}},
      {R"({"object":5,"kind":"hashmap4","encoding":"nzhex32murmur3","expr":"x"})",
       true,
       {0, 0, 0, 0}},
      {R"({"kind":"Bitmap","encoding":"boolean","expr":"x"})", false, {1, 1, 0, 0}},
      {R"({"encoding":"boolean","expr":"x"})", false, {1, 1, 0, 0}},
      {R"({"kind":3,"encoding":"boolean","expr":"x"})", false, {1, 1, 0, 0}},
      // The checks run in a fixed order: an unknown kind is counted before a bad encoding.
      {R"({"kind":"nope","encoding":"sha1","expr":"("})", false, {1, 1, 0, 0}},
      {R"({"kind":"bitmap","encoding":"sha1","expr":"x"})", false, {1, 0, 1, 0}},
      {R"({"kind":"bitmap","encoding":"true"})", false, {1, 0, 0, 1}},
      {R"({"kind":"bitmap","encoding":"true","expr":"1 +"})", false, {1, 0, 0, 1}},
      {R"~({"kind":"bitmap","encoding":"true","expr":"col(1.5)"})~", false, {1, 0, 0, 1}},
      {R"([{"kind":"bitmap"}])", false, {1, 0, 0, 0}},
      {R"({"kind":)", false, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The reader appends to its output, as the two calls after the loop show, so a case needs a
    // fresh vector for its size check.
    std::vector<StoredIndexDefinition> out;
    const Counters before = Counters::now();
    read_stored_index_definition(77, c.doc, out);
    EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.doc;
    EXPECT_EQ(Counters::now().since(before), c.counted) << c.doc;
  }
  std::vector<StoredIndexDefinition> out;
  // This id uses both 64-bit halves, so the check on out[0].id would fail if the upper half were
  // lost on the way.
  read_stored_index_definition(
      (u128(1) << 64) | 9, R"({"object":"stream","kind":"btree4","encoding":"true","expr":"a.b"})",
      out);
  read_stored_index_definition(5, R"({"object":5,"kind":"bitmap","encoding":"boolean","expr":"x"})",
                               out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, (u128(1) << 64) | 9);
  EXPECT_EQ(out[0].kind, IndexKind::BTree4);
  EXPECT_EQ(out[0].encoding, IndexEncoding::True);
  EXPECT_EQ(out[0].expr_text, "a.b");
  EXPECT_EQ(expr::to_source(out[0].expr), std::optional<std::string>("a.b"));
  EXPECT_EQ(out[0].object, std::optional<std::string>("stream"));
  // The second document's object is the number 5, which is read as no object at all.
  EXPECT_EQ(out[1].object, std::nullopt);
}

// Unwraps the parse result without a check, so the text must be valid JSON.
Value json(std::string_view text) { return std::move(*parse_json_bytes(text)).into_owned_tree(); }

Result<PreparedIndexDefinitions, IndexPartitionError> prepare(std::string_view partition,
                                                              std::string_view indexes) {
  Value args[] = {json(partition), json(indexes)};
  return prepare_index_definitions(args);
}

TEST(IndexDefinitionTest, PartitionRefusals) {
  EXPECT_EQ(check_index_partition_source(false, 1).error().message(),
            "the snapshot doesn't include a source for the event stream");
  EXPECT_EQ(check_index_partition_source(true, 2).error().message(),
            "index partitions must operate over a single file");
  EXPECT_EQ(check_index_partition_source(true, 0).error().message(),
            "index partitions must operate over a single file");
  EXPECT_TRUE(check_index_partition_source(true, 1).has_value());

  // The arguments given here and in the next block are valid in themselves, so the count alone
  // causes the refusal.
  Value one[] = {json("1")};
  EXPECT_EQ(prepare_index_definitions(one).error().message(),
            "unexpected number of input arguments");
  Value three[] = {json("1"), json("[]"), json("[]")};
  EXPECT_EQ(prepare_index_definitions(three).error().message(),
            "unexpected number of input arguments");

  struct Case {
    std::string_view partition;
    std::string_view indexes;
    std::string_view message;
  };
  // The partition must fit in 64 unsigned bits; 18446744073709551616 is 2^64, the first number
  // that doesn't. In an entry the object is checked before the id, so {"object":true} is reported
  // for its object although its id is missing too. The messages quote the offending value in debug
  // form, with None for a missing member.
  const Case cases[] = {
      {"1.5", "[]", "the partition argument must be a number"},
      {"-1", "[]", "the partition argument must be a number"},
      {"18446744073709551616", "[]", "the partition argument must be a number"},
      {"\"1\"", "[]", "the partition argument must be a number"},
      {"1", "{}", "the indexes argument must be an array"},
      {"1", "[5]", "the index Dec(5) is not an object"},
      {"1", R"([["a",null]])", R"(the index Arr([Str("a"), Null]) is not an object)"},
      {"1", R"([{"id":1}])", "the index object None is not a string"},
      {"1", R"([{"object":true}])", "the index object Some(Bool(true)) is not a string"},
      {"1", R"([{"object":"stream","id":"x"}])", R"(the index id Some(Str("x")) is not a number)"},
      {"1", R"([{"object":"stream"}])", "the index id None is not a number"},
      {"1", R"([{"object":"stream","id":-1}])", "the index id Some(Dec(-1)) is not a number"},
      {"1", R"([{"object":"stream","id":1.5}])", "the index id Some(Dec(1.5)) is not a number"},
  };
  for (const Case& c : cases) {
    auto r = prepare(c.partition, c.indexes);
    ASSERT_FALSE(r.has_value()) << c.partition << " " << c.indexes;
    EXPECT_EQ(r.error().message(), c.message);
    // The domain must survive the conversion to a general Error, so that a caller can still tell
    // this failure from others.
    EXPECT_TRUE(r.error().to_error().is(kIndexPartitionDomain));
  }
  EXPECT_EQ(prepare("1", "[7]").error().debug(), "NotObject { index: Dec(7) }");
  EXPECT_EQ(prepare("1", "[{}]").error().kind(), IndexPartitionError::Kind::ObjectNotString);
}

TEST(IndexDefinitionTest, PartitionEntriesAndSkips) {
  auto& gauge = IndexDefinitionMetrics::get().last_update_invalid;
  // A leftover value that the call has to overwrite: reading 0 afterwards shows that the gauge is
  // stored even when there are no definitions.
  gauge.store(99);
  auto empty = prepare("0", "[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(gauge.load(), 0u);

  // Two of the seven entries are usable. The one for the object "other" is passed over before its
  // id is looked at, since a text id would otherwise fail the call, and it isn't counted as
  // skipped. The entries with ids 2 to 5 have a bad encoding, kind or expression and make up the
  // count of 4. The last id is 2^128 - 1, the largest that fits.
  const std::string indexes =
      R"([{"object":"stream","id":1,"kind":"bitmap","encoding":"boolean","expr":"a"},)"
      R"({"object":"other","id":"not checked"},)"
      R"({"object":"stream","id":2,"kind":"bitmap","encoding":"sha1","expr":"a"},)"
      R"({"object":"stream","id":3,"kind":"Bitmap","encoding":"true","expr":"a"},)"
      R"({"object":"stream","id":4,"kind":"hashmap4","encoding":"true","expr":"(("},)"
      R"x({"object":"stream","id":5,"kind":"hashmap4","encoding":"true","expr":"col(0)"},)x"
      R"({"object":"stream","id":340282366920938463463374607431768211455,"kind":"btree4",)"
      R"("encoding":"murmur3","expr":"b"}])";
  Value args[] = {json("7"), json(indexes)};
  auto r = prepare_index_definitions(args);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->partition, 7u);
  EXPECT_EQ(r->skipped, 4u);
  EXPECT_EQ(gauge.load(), 4u);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].id(), 1u);
  EXPECT_EQ(r->entries[0].kind, IndexKind::Bitmap);
  EXPECT_EQ(r->entries[1].id(), ~u128(0));
  EXPECT_EQ(r->entries[1].id_high, ~uint64_t{0});
  EXPECT_EQ(r->entries[1].id_low, ~uint64_t{0});
  EXPECT_EQ(r->entries[1].kind, IndexKind::BTree4);
  EXPECT_EQ(r->entries[1].encoding, IndexEncoding::Murmur3);
  // Each entry is a program over the record's (id, document).
  const Value row[] = {json("12"), json(R"({"a":true,"b":"x"})")};
  EXPECT_EQ(expr::testing::show(r->entries[0].expr.evaluate(std::nullopt, row)), "true");
  EXPECT_EQ(expr::testing::show(r->entries[1].expr.evaluate(std::nullopt, row)), "\"x\"");
}

// The accepted expressions are rewritten by the optimizer before they are compiled, and read the
// record's id, its document and the query time.
TEST(IndexDefinitionTest, PartitionEntriesEvaluateOnARecord) {
  // The first id is 2^64 + 5, so it splits into a high half of 1 and a low half of 5.
  const std::string indexes =
      R"([{"object":"stream","id":18446744073709551621,"kind":"hashmap4","encoding":"murmur3",)"
      R"("expr":"[id(), level, now()]"},)"
      R"({"object":"stream","id":2,"kind":"bitmap","encoding":"boolean",)"
      R"("expr":"some(['warn', 'error'], |l| eq_ci(level, l)) and tags.prod"}])";
  Value args[] = {json("0"), json(indexes)};
  auto r = prepare_index_definitions(args);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->skipped, 0u);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].id_high, 1u);
  EXPECT_EQ(r->entries[0].id_low, 5u);
  // An expression that calls now() has a slot for the time. One that doesn't has none, and is
  // evaluated below with nullopt as the time.
  EXPECT_EQ(r->entries[0].expr.now_slot(), std::optional<uint64_t>(0));
  EXPECT_EQ(r->entries[1].expr.now_slot(), std::nullopt);

  // The info record fails on its level alone and error_dev on tags.prod alone, so both sides of
  // the "and" are shown to matter. WARN and Error also need the comparison to ignore case.
  const Value warn[] = {json("12"), json(R"({"level":"WARN","tags":{"prod":true}})")};
  const Value info[] = {json("13"), json(R"({"level":"info","tags":{"prod":true}})")};
  const Value error_dev[] = {json("14"), json(R"({"level":"Error","tags":{"prod":false}})")};
  // Here id() gives 12, the record's id from the row and not the definition's own id, and now()
  // gives the 3 passed in.
  EXPECT_EQ(expr::testing::show(r->entries[0].expr.evaluate(uint64_t{3}, warn)),
            R"([12,"WARN",3])");
  EXPECT_EQ(expr::testing::show(r->entries[1].expr.evaluate(std::nullopt, warn)), "true");
  EXPECT_EQ(expr::testing::show(r->entries[1].expr.evaluate(std::nullopt, info)), "false");
  EXPECT_EQ(expr::testing::show(r->entries[1].expr.evaluate(std::nullopt, error_dev)), "false");
}

TEST(IndexDefinitionTest, MetricListing) {
  const auto d = IndexDefinitionMetrics::get().descriptors();
  // The loop and the fixed indexes below rely on the order of the listing: four counters first,
  // then the gauge, which is overwritten by a run rather than added to.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].name, "INDEX_STORE_INVALID_DEFINITION");
  EXPECT_EQ(d[4].name, "INDEXER_INVALID_DEFINITIONS_LAST_UPDATE");
  EXPECT_EQ(d[4].kind, runtime::MetricKind::kPoint);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d[i].kind, runtime::MetricKind::kCounter);
}

}  // namespace
}  // namespace oskel::value
