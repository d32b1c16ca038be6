// The record column builder over real spans: key columns stored as differences, documents
// flattened into member paths, members named twice, records out of timestamp order and records
// that fail half way.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "support/column_spans.h"
#include "support/column_values.h"

namespace oskel::columns {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

const ColumnPath kTimestamp = ColumnPath::system("timestamp");
const ColumnPath kSequence = ColumnPath::system("sequence");

// Each record is given as sequence, timestamp and document. Sequence and timestamp become the two
// key columns, and each document member becomes a column of its own, numbered by the record's row.
TEST(RecordColumnsBuilder, KeysAreDifferencesAndMembersAreColumns) {
  TempDir dir;
  auto span =
      write_records(dir.file("r.cols"),
                    {{5, 100, R"({"a":1})"}, {3, 100, R"({"b":"x"})"}, {4, 130, R"({"a":2})"}});
  auto ts = descriptor_of(span, kTimestamp);
  ASSERT_TRUE(ts && ts->numeric());
  EXPECT_EQ(ts->variant(), ColumnDescriptor::Variant::DenseDeltaUnsignedInteger);
  // The first timestamp is stored whole and each later one as its step from the row before: 100,
  // then 100 - 100 = 0, then 130 - 100 = 30.
  EXPECT_EQ(stream_values(span, ts->numeric()->values, Signedness::Unsigned),
            (Texts{"100", "0", "30"}));
  // The bounds describe the timestamps themselves, not the stored steps, whose smallest would be
  // 0.
  EXPECT_EQ(ts->numeric()->minimum.to_string(), "100");
  EXPECT_EQ(ts->numeric()->maximum.to_string(), "130");
  EXPECT_EQ(ts->numeric()->monotonicity, Monotonicity::WeaklyIncreasing);

  auto seq = descriptor_of(span, kSequence);
  ASSERT_TRUE(seq && seq->numeric());
  // Timestamps cannot go down but sequences can, so their steps need a sign: 5, then 3 - 5 = -2,
  // then 4 - 3 = 1.
  EXPECT_EQ(seq->variant(), ColumnDescriptor::Variant::DeltaSignedInteger);
  EXPECT_EQ(stream_values(span, seq->numeric()->values, Signedness::Signed),
            (Texts{"5", "-2", "1"}));
  EXPECT_EQ(seq->numeric()->minimum.to_string(), "3");
  EXPECT_EQ(seq->numeric()->maximum.to_string(), "5");
  EXPECT_EQ(seq->numeric()->monotonicity, Monotonicity::Unspecified);

  auto a = descriptor_of(span, ColumnPath::user({"a"}));
  ASSERT_TRUE(a && a->numeric());
  // Only rows 0 and 2 have the member, so its values are stored back to back and the presence
  // stream tells which rows they belong to.
  ASSERT_TRUE(a->numeric()->presence);
  EXPECT_EQ(stream_rows(span, *a->numeric()->presence), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(stream_values(span, a->numeric()->values, Signedness::Unsigned), (Texts{"1", "2"}));
  auto b = descriptor_of(span, ColumnPath::user({"b"}));
  ASSERT_TRUE(b && b->direct());
  ASSERT_TRUE(b->direct()->presence);
  EXPECT_EQ(stream_rows(span, *b->direct()->presence), (std::vector<std::uint64_t>{1}));
  // The descriptor's own row names the encoding without the dense part that the variant above
  // carries.
  EXPECT_EQ(row_of(span, kTimestamp, std::vector<std::string_view>{"name", "encoding"}),
            R"x({"encoding":"DeltaUnsignedInteger","name":"timestamp(id())"})x");

  auto stats = read_statistics_record(descriptor_cursor(span, ColumnPath::system("statistics")));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->row_count, 3u);
}

TEST(RecordColumnsBuilder, NestedObjectsArraysAndEmptyObjects) {
  TempDir dir;
  auto span = write_records(dir.file("n.cols"),
                            {{1, 1, R"({"a":{"b":1,"c":[1,2]},"d":{},"e":{"f":{"g":"deep"}}})"},
                             {2, 2, R"({"a":{"b":2,"c":[3]},"d":{}})"}});
  auto ab = descriptor_of(span, ColumnPath::user({"a", "b"}));
  ASSERT_TRUE(ab && ab->numeric());
  auto ac = descriptor_of(span, ColumnPath::user({"a", "c"}));
  ASSERT_TRUE(ac && ac->direct());
  // Arrays are not flattened like objects: each is kept whole as JSON text, and the texts follow
  // one another with no separator, so [1,2] and [3] become [1,2][3].
  EXPECT_EQ(ac->variant(), ColumnDescriptor::Variant::DirectAny);
  EXPECT_EQ(ac->direct()->types, std::vector<JsonValueType>{JsonValueType::Array});
  EXPECT_EQ(stream_bytes(span, ac->direct()->text),
            (Bytes{'[', '1', ',', '2', ']', '[', '3', ']'}));
  auto d = descriptor_of(span, ColumnPath::user({"d"}));
  // An empty object has no members to carry it, so it is a value at its own path. Both rows hold
  // the same one, and the column is a single part with the value in its descriptor.
  ASSERT_TRUE(d && d->split() && d->split()->single());
  EXPECT_EQ(json_of(d->split()->single()->value), "{}");
  auto g = descriptor_of(span, ColumnPath::user({"e", "f", "g"}));
  ASSERT_TRUE(g);
  // An object with members exists only through its members' columns, so the path of the object
  // itself has none.
  EXPECT_FALSE(
      bytes::ColumnSpanReader::read_column_by_path(span, ColumnPath::user({"a"}))->has_value());
}

TEST(RecordColumnsBuilder, OneRecordMakesOnePartSplits) {
  TempDir dir;
  auto span = write_records(dir.file("o.cols"), {{9, 12345, R"({"a":1})"}});
  auto ts = descriptor_of(span, kTimestamp);
  // With one row there is nothing to take a difference from: both key columns hold their one value
  // in the descriptor, as plain JSON.
  ASSERT_TRUE(ts && ts->split() && ts->split()->single());
  EXPECT_EQ(json_of(ts->split()->single()->value), "12345");
  auto seq = descriptor_of(span, kSequence);
  ASSERT_TRUE(seq && seq->split() && seq->split()->single());
  EXPECT_EQ(json_of(seq->split()->single()->value), "9");
}

TEST(RecordColumnsBuilder, AMemberNamedTwiceKeepsItsLastValue) {
  TempDir dir;
  // Each of these once aborted the build: the second value reached the same row of the column.
  auto span =
      write_records(dir.file("t.cols"), {{1, 1, R"({"a":1,"a":2})"},
                                         {2, 2, R"({"a":{"b":1},"a":3,"c":{"d":1,"d":"x"}})"},
                                         {3, 3, R"({"a":4,"\u0061":5,"b":{"x":1},"b":{"y":2}})"}});
  auto a = descriptor_of(span, ColumnPath::user({"a"}));
  ASSERT_TRUE(a && a->numeric());
  // Each row ends with exactly one value for this member, so no presence stream is needed. Row 1
  // replaces an object with 3, and row 2 replaces 4 with 5 because the escaped name decodes to the
  // same letter before names are compared.
  EXPECT_FALSE(a->numeric()->presence);
  EXPECT_EQ(stream_values(span, a->numeric()->values, Signedness::Unsigned),
            (Texts{"2", "3", "5"}));
  // The object replaced by a later member leaves no value in its columns.
  EXPECT_FALSE(bytes::ColumnSpanReader::read_column_by_path(span, ColumnPath::user({"a", "b"}))
                   ->has_value());
  auto cd = descriptor_of(span, ColumnPath::user({"c", "d"}));
  // The number 1 was replaced by the string before the column took its form, so the column is
  // direct rather than numeric.
  ASSERT_TRUE(cd && cd->direct());
  // Repeated objects are not merged: the second one replaces the first whole, so x is gone and
  // only y has a column.
  EXPECT_FALSE(bytes::ColumnSpanReader::read_column_by_path(span, ColumnPath::user({"b", "x"}))
                   ->has_value());
  EXPECT_TRUE(bytes::ColumnSpanReader::read_column_by_path(span, ColumnPath::user({"b", "y"}))
                  ->has_value());

  // Many members, past the small-object path, named twice.
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"m3\":100}";
  RecordColumnsBuilder builder;
  ASSERT_TRUE(add_records(builder, {{1, 1, doc}}));
  const std::string_view m3[] = {"m3"};
  const ColumnBuffer* c = builder.column(m3);
  ASSERT_NE(c, nullptr);
  // Member m3 first gets 3 from the loop and then 100. The count of one below shows that the later
  // value took the place of the earlier one instead of being added beside it.
  EXPECT_EQ(std::get<NumbersForm>(c->values()).maximum.to_string(), "100");
  EXPECT_EQ(c->count(), 1u);
}

TEST(RecordColumnsBuilder, RecordsOutOfTimestampOrderAreRefused) {
  RecordColumnsBuilder builder;
  ASSERT_TRUE(add_records(builder, {{1, 200, R"({"a":1})"}}));
  auto late = add_records(builder, {{2, 150, R"({"a":2})"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "record timestamp 150 is below the timestamp 200 of the record before it");
  // The refusal comes before the record is counted, so the next record takes row 1.
  EXPECT_EQ(builder.rows(), 1u);
  // Nothing of the refused record stayed: the builder goes on.
  ASSERT_TRUE(add_records(builder, {{3, 200, R"({"a":3})"}}));
  auto columns = std::move(builder).finish();
  ASSERT_TRUE(columns);
  TempDir dir;
  auto b = begin_span(dir.file("o.cols"));
  PresenceDedupTable dedup;
  ASSERT_TRUE(write_record_columns(std::move(*columns), b, dedup));
  auto span = finish_span(std::move(b), dir.file("o.cols"));
  auto ts = descriptor_of(span, kTimestamp);
  ASSERT_TRUE(ts);
  // An equal timestamp is accepted. The step is taken from the kept 200, giving 0; had the refused
  // 150 been remembered, it would be 50.
  EXPECT_EQ(stream_values(span, ts->numeric()->values, Signedness::Unsigned), (Texts{"200", "0"}));
}

// A value placed outside the records' rows, a column added twice or a row that does not follow
// the last are the engine's own faults, refused with the row numbers.
TEST(RecordColumnsBuilder, MisplacedColumnValuesAreInternalErrors) {
  RecordColumnsBuilder builder;
  ASSERT_TRUE(add_records(builder, {{1, 200, R"({"a":1})"}}));
  // The first argument is the row of the column's first value. Row 3 lies beyond the builder's
  // single row, while row 0 below is valid but collides with the existing column.
  auto later = ColumnBuffer::create(3, JsonInput::number("1"));
  ASSERT_TRUE(later);
  auto first = ColumnBuffer::create(0, JsonInput::number("1"));
  ASSERT_TRUE(first);
  auto repeated = ColumnBuffer::create(0, JsonInput::number("1"));
  ASSERT_TRUE(repeated);
  // The calls run in order while this table is initialised, all builder calls on the same builder.
  // A refusal here must not poison it, or the later messages would differ.
  const struct {
    Result<void> refused;
    const char* message;
  } cases[] = {
      {builder.add_value({"b"}, 5, JsonInput::number("2")), "a column value at row 5 of 1 rows"},
      {builder.add_column({"c"}, std::move(*later)), "a column value at row 3 of 1 rows"},
      {builder.add_column({"a"}, std::move(*first)), "a document column is added twice"},
      {repeated->push(0, JsonInput::number("2")),
       "a column takes one value per row: row 0 follows row 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.refused) << c.message;
    EXPECT_EQ(c.refused.error().message(), c.message);
    EXPECT_EQ(c.refused.error().category(), ErrorCategory::kInternal);
  }
}

// Keys given as rows in bulk: the same key columns as one row at a time, over steady and changing
// steps, sequences going up and down, and a row out of timestamp order (the rows before it stay).
TEST(RecordColumnsBuilder, KeyRowsEqualKeysOneByOne) {
  struct Case {
    std::vector<std::uint64_t> sequences, timestamps;
    std::size_t split;  // given in two calls, at this row
    std::string error;
  };
  // The fourth number splits the rows between the two bulk calls. A split at 0 or at the end makes
  // one call empty, which must succeed and add nothing. In the case with an error, the split must
  // come before the bad row, as the first call is expected to pass.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, {10, 20, 30, 40, 50}, 0, ""},
      {{5, 4, 3, 3, 9, 9, 9, 1}, {7, 7, 7, 8, 9, 11, 13, 13}, 3, ""},
      {{1, 2, 3, 4}, {100, 100, 100, 100}, 4, ""},
      {{0, 1, 0, 1, 0, 1}, {1, 2, 3, 4, 5, 6}, 1, ""},
      {{0, 0, 0, 0}, {10, 20, 15, 30}, 1,
       "record timestamp 15 is below the timestamp 20 of the record before it"},
      {{0, 0, 0}, {10, 20, 30}, 2, ""},
  };
  for (const Case& c : cases) {
    RecordColumnsBuilder bulk, single;
    const std::span<const std::uint64_t> sequences(c.sequences), timestamps(c.timestamps);
    auto first = bulk.add_key_rows(sequences.first(c.split), timestamps.first(c.split));
    ASSERT_TRUE(first);
    auto rest = bulk.add_key_rows(sequences.subspan(c.split), timestamps.subspan(c.split));
    std::string error;
    // Stops at the first refusal, as the bulk call does. For timestamps 10, 20, 15, 30 both
    // builders must then hold two rows, and the final 30 is not added.
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
      auto added = single.add_keys(c.sequences[i], c.timestamps[i]);
      if (!added) {
        error = added.error().message();
        break;
      }
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rest ? std::string() : rest.error().message(), c.error);
    EXPECT_EQ(bulk.rows(), single.rows());
    // Finishing works even after a refused row, since a timestamp out of order leaves the builder
    // usable.
    auto a = std::move(bulk).finish();
    auto b = std::move(single).finish();
    ASSERT_TRUE(a && b);
    // Only keys were added, so these are the two key columns, compared as encoded bytes and by
    // their bounds, order and count.
    for (int k = 0; k < 2; ++k) {
      auto x = a->next();
      auto y = b->next();
      ASSERT_TRUE(x && y);
      const auto& nx = std::get<bytes::EncodedNumericColumn>(x->second.column());
      const auto& ny = std::get<bytes::EncodedNumericColumn>(y->second.column());
      EXPECT_TRUE(std::ranges::equal(nx.values, ny.values)) << x->first.display();
      EXPECT_EQ(nx.min, ny.min);
      EXPECT_EQ(nx.max, ny.max);
      EXPECT_EQ(nx.monotonicity, ny.monotonicity) << x->first.display();
      EXPECT_EQ(nx.count, ny.count);
    }
  }
}

TEST(RecordColumnsBuilder, ARecordThatFailsPoisonsTheBuilder) {
  RecordColumnsBuilder builder;
  ASSERT_TRUE(add_records(builder, {{1, 1, R"({"a":1})"}}));
  // The raw byte after the escape is not valid UTF-8. It sits in the second member's name, so the
  // fault comes after the record has already given a value for the first.
  auto bad = add_records(builder, {{2, 2, "{\"a\":2,\"b\\u00ff\xff\":1}"}});
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the message's
  // prefix and leaves the rest open.
  EXPECT_EQ(bad.error().message().rfind("invalid utf-8 sequence", 0), 0u);
  auto after = add_records(builder, {{3, 3, R"({"a":3})"}});
  ASSERT_FALSE(after);
  // Unlike a late timestamp, a document that fails part way cannot be undone, so further records
  // and the finish are refused alike.
  EXPECT_EQ(after.error().message(), "attempt to use poisoned writer");
  auto finished = std::move(builder).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "attempt to use poisoned writer");
}

TEST(RecordColumnsBuilder, EqualPresenceStreamsAreWrittenOnce) {
  TempDir dir;
  auto& reused_cell =
      runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnsDedupReusedBytes);
  // The counter outlives this test and may already hold bytes from others, so only its growth is
  // compared.
  const std::uint64_t before = reused_cell.load();
  std::uint64_t reused = 0;
  auto span = write_records(
      dir.file("p.cols"),
      {{1, 1, R"({"p":1,"q":10,"r":5})"}, {2, 2, R"({"r":6})"}, {3, 3, R"({"p":2,"q":20,"r":7})"}},
      &reused);
  auto p = descriptor_of(span, ColumnPath::user({"p"}));
  auto q = descriptor_of(span, ColumnPath::user({"q"}));
  ASSERT_TRUE(p && q && p->numeric() && q->numeric());
  ASSERT_TRUE(p->numeric()->presence && q->numeric()->presence);
  // Members p and q are both in rows 0 and 2, so the second column points at the stream already
  // written for the first. Member r is in every row.
  EXPECT_EQ(*p->numeric()->presence, *q->numeric()->presence);
  // The saving is one stream's length, as only the second use avoided a write. The metric and the
  // statistics record must report the same number.
  EXPECT_EQ(reused, q->numeric()->presence->len);
  EXPECT_EQ(reused_cell.load() - before, reused);
  auto stats = read_statistics_record(descriptor_cursor(span, ColumnPath::system("statistics")));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (StatisticsRecord{3, reused}));
}

}  // namespace
}  // namespace oskel::columns
