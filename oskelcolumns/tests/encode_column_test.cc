// The encoding a column buffer gets, as the `sys_columns` row of a span written from records
// shows it, and the streams it writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/column_spans.h"
#include "support/column_values.h"

namespace oskel::columns {
namespace {

using namespace testing;

// Builds one record per entry, so the index in the list is the row number that the row streams are
// compared with below. Each entry is pasted in as raw JSON, which is why text values bring their
// own quotes. An empty entry writes a document without the member: the row exists but has no value
// in the column.
std::vector<Record> records_of(const std::string& member, const std::vector<std::string>& values) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string doc =
        values[i].empty() ? "{\"other\":1}" : "{\"" + member + "\":" + values[i] + "}";
    out.push_back({i, 100 + i, doc});
  }
  return out;
}

// Returns the wanted properties of the column's row as JSON text. The keys come out in
// alphabetical order rather than in the order asked for, and a property the column does not have
// is left out, so a missing cardinality or monotonicity is part of what the tests check.
std::string encoding(const bytes::ColumnSpanHandle& span, const std::string& member) {
  const std::vector<std::string_view> wanted = {"encoding", "cardinality", "count", "monotonicity",
                                                "min",      "max",         "types"};
  return row_of(span, ColumnPath::user({member}), wanted);
}

TEST(EncodeColumn, TextColumnsByDistinctValues) {
  TempDir dir;
  {
    auto span = write_records(dir.file("1.cols"), records_of("s", {"\"x\""}));
    EXPECT_EQ(encoding(span, "s"), R"({"count":1,"encoding":"DirectString","types":["string"]})");
  }
  {
    std::vector<std::string> nine;
    // The last value repeats v0, which leaves nine distinct texts, v0 to v8, among ten values.
    // That is one too many for a dictionary at this count, as the block with eight shows.
    for (int i = 0; i < 10; ++i) nine.push_back("\"v" + std::to_string(i == 9 ? 0 : i) + "\"");
    auto span = write_records(dir.file("9.cols"), records_of("s", nine));
    EXPECT_EQ(encoding(span, "s"), R"({"count":10,"encoding":"DirectString","types":["string"]})");
  }
  {
    std::vector<std::string> eight;
    for (int i = 0; i < 10; ++i) eight.push_back("\"v" + std::to_string(i % 8) + "\"");
    auto span = write_records(dir.file("8.cols"), records_of("s", eight));
    EXPECT_EQ(encoding(span, "s"),
              R"({"cardinality":8,"count":10,"encoding":"DictionaryString","types":["string"]})");
    auto d = descriptor_of(span, ColumnPath::user({"s"}));
    ASSERT_TRUE(d && d->dictionary());
    // One entry index per value, not per distinct text: the ninth and tenth values are v0 and v1
    // again, hence the closing 0 and 1.
    EXPECT_EQ(stream_values(span, d->dictionary()->offsets, Signedness::Unsigned),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "0", "1"}));
    // The distinct texts are stored once each, end to end without separators.
    EXPECT_EQ(
        stream_bytes(span, d->dictionary()->text),
        (Bytes{'v', '0', 'v', '1', 'v', '2', 'v', '3', 'v', '4', 'v', '5', 'v', '6', 'v', '7'}));
  }
  {
    std::vector<std::string> three;
    // Multiples of 7 give a (15 rows: 0, 7, up to 98), the other odd rows b (43) and the other
    // even rows c (42). Rows 0, 1 and 2 therefore introduce a, b and c in that order, and the
    // second row of a is 7.
    for (int i = 0; i < 100; ++i) three.push_back(i % 7 == 0 ? "\"a\"" : i % 2 ? "\"b\"" : "\"c\"");
    auto span = write_records(dir.file("3.cols"), records_of("s", three));
    EXPECT_EQ(encoding(span, "s"),
              R"({"cardinality":3,"count":100,"encoding":"Split","types":["string"]})");
    auto d = descriptor_of(span, ColumnPath::user({"s"}));
    ASSERT_TRUE(d && d->split() && d->split()->parts());
    const auto& parts = *d->split()->parts();
    ASSERT_EQ(parts.size(), 3u);
    // In order of first appearance.
    EXPECT_EQ(json_of(parts[0].value), "\"a\"");
    EXPECT_EQ(json_of(parts[1].value), "\"b\"");
    EXPECT_EQ(parts[0].count + parts[1].count + parts[2].count, 100u);
    const auto rows_a = stream_rows(span, parts[0].rows);
    ASSERT_EQ(rows_a.size(), parts[0].count);
    EXPECT_EQ(rows_a[1], 7u);
  }
  {
    // A JSON dictionary keeps its types.
    std::vector<std::string> mixed;
    // Rows 0, 5, 10 and 15 are null and the others run through the numbers 0 to 5, with 5 first
    // seen at row 11. Null counts as a distinct value, so the cardinality is 6 + 1 = 7.
    for (int i = 0; i < 20; ++i) mixed.push_back(i % 5 == 0 ? "null" : std::to_string(i % 6));
    auto span = write_records(dir.file("j.cols"), records_of("m", mixed));
    EXPECT_EQ(
        encoding(span, "m"),
        R"({"cardinality":7,"count":20,"encoding":"DictionaryAny","types":["null","number"]})");
  }
}

TEST(EncodeColumn, NumbersAndBooleans) {
  TempDir dir;
  {
    auto span = write_records(dir.file("n.cols"), records_of("n", {"1", "2", "3"}));
    EXPECT_EQ(encoding(span, "n"), R"({"count":3,"encoding":"UnsignedInteger","max":3,"min":1,)"
                                   R"("monotonicity":"StrictlyIncreasing","types":["number"]})");
  }
  {
    // The bound is shown as 2.5, without the trailing zero of the input, and two values falling
    // from 2.5 to -3 are enough for StrictlyDecreasing.
    auto span = write_records(dir.file("d.cols"), records_of("n", {"2.50", "-3"}));
    EXPECT_EQ(encoding(span, "n"), R"({"count":2,"encoding":"SignedDecimal","max":2.5,"min":-3,)"
                                   R"("monotonicity":"StrictlyDecreasing","types":["number"]})");
    auto d = descriptor_of(span, ColumnPath::user({"n"}));
    ASSERT_TRUE(d && d->numeric());
    EXPECT_EQ(stream_bytes(span, d->numeric()->values),
              (Bytes{0x08, 0x01, 0x01, 0x19, 0xFD, 0x00}));
  }
  {
    // The values rise and then fall, so no monotonicity is reported. Two distinct numbers among
    // five values stay an integer stream here, not a split.
    auto span = write_records(dir.file("s.cols"), records_of("n", {"-4", "7", "7", "7", "-4"}));
    EXPECT_EQ(encoding(span, "n"),
              R"({"count":5,"encoding":"SignedInteger","max":7,"min":-4,"types":["number"]})");
  }
  {
    // One value among five rows: a one-part split whose rows hold that row.
    auto span = write_records(dir.file("o.cols"), records_of("n", {"", "", "42", "", ""}));
    // The count is of values, not rows, so it is 1 in a span of five rows. A lone text in a
    // one-row span, as in the text test, is DirectString instead.
    EXPECT_EQ(encoding(span, "n"),
              R"({"cardinality":1,"count":1,"encoding":"Split","types":["number"]})");
    auto d = descriptor_of(span, ColumnPath::user({"n"}));
    ASSERT_TRUE(d && d->split() && d->split()->parts());
    ASSERT_EQ(d->split()->parts()->size(), 1u);
    const auto& part = (*d->split()->parts())[0];
    EXPECT_EQ(json_of(part.value), "42");
    EXPECT_EQ(part.count, 1u);
    EXPECT_EQ(stream_rows(span, part.rows), (std::vector<std::uint64_t>{2}));
  }
  {
    auto span = write_records(dir.file("t.cols"), records_of("b", {"true", "true", "true"}));
    EXPECT_EQ(encoding(span, "b"),
              R"({"cardinality":1,"count":3,"encoding":"Split","types":["bool"]})");
    auto d = descriptor_of(span, ColumnPath::user({"b"}));
    // When every row holds the same value the split has the single form, with a value and a count,
    // where the lone 42 above needed a part with its rows.
    ASSERT_TRUE(d && d->split()->single());
    EXPECT_EQ(json_of(d->split()->single()->value), "true");
    EXPECT_EQ(d->split()->single()->count, 3u);
  }
  {
    auto span = write_records(dir.file("f.cols"), records_of("b", {"true", "", "false", "true"}));
    auto d = descriptor_of(span, ColumnPath::user({"b"}));
    ASSERT_TRUE(d && d->split()->parts());
    const auto& parts = *d->split()->parts();
    ASSERT_EQ(parts.size(), 2u);
    // The false part comes first although row 0 is true, so booleans do not follow the
    // first-appearance order seen for texts. Row 1 has no value and is in neither part, yet it
    // still takes up a row number: false is at 2, true at 0 and 3.
    EXPECT_EQ(json_of(parts[0].value), "false");
    EXPECT_EQ(stream_rows(span, parts[0].rows), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(stream_rows(span, parts[1].rows), (std::vector<std::uint64_t>{0, 3}));
  }
}

}  // namespace
}  // namespace oskel::columns
