// The `sys_columns` row of a column: members by descriptor kind with their exact values, the
// statistics record and unknown kinds, the wanted-member set, the column path texts and the
// context sentences around a broken descriptor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/search/sys_columns_inspect.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/endian.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

// Writes the descriptor bytes unchecked as the only stream of a span and describes them as a
// column of file 7. A failure comes back as text starting with "error: ", so good and broken
// descriptors are both checked by comparing strings.
std::string raw_row(const Bytes& descriptor, const ColumnPath& path,
                    std::optional<std::span<const std::string_view>> wanted = std::nullopt) {
  TempDir dir;
  StreamSpan span = write_streams(dir.file("r.cols"), {descriptor});
  auto row = describe_column_descriptor(7, path, cursor_at(*span.handle, span.ids[0]), wanted);
  if (!row) return "error: " + row.error().full_message();
  return json_of(*row);
}

TEST(SysColumnsRow, NumericColumnWithPresence) {
  TempDir dir;
  auto b = begin_span(dir.file("n.cols"));
  // The lengths matter here, as they come back in the row: 10 for present and 30 for values. With
  // the 81 bytes of the descriptor they make the size_bytes of 121.
  const Bytes presence(10, 0x80), values(30, 0x80);
  bytes::EncodedNumericColumn num;
  num.presence = bytes::EncodedBits{3, presence};
  num.values = values;
  num.count = 3;
  num.min[0] = 1;
  num.max[0] = 3;
  num.monotonicity = 2;
  PresenceDedupTable dedup;
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a"}), num, dedup));
  num.monotonicity = 0;
  // Without presence the second column loses its present entry and those 10 bytes, so size_bytes
  // falls from 121 to 111 while the descriptor stays at 81.
  num.presence.reset();
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"b"}), num, dedup));
  auto handle = finish_span(std::move(b), dir.file("n.cols"));
  EXPECT_EQ(row_of(handle, ColumnPath::user({"a"})),
            "{\"count\":3,\"encoding\":\"UnsignedInteger\",\"file_id\":7,\"max\":3,\"min\":1,"
            "\"monotonicity\":\"StrictlyIncreasing\",\"name\":\"a\",\"size_bytes\":121,"
            "\"streams\":{\"descriptor\":81,\"present\":10,\"values\":30},\"types\":[\"number\"]}");
  // Monotonicity 0 is not shown.
  EXPECT_EQ(row_of(handle, ColumnPath::user({"b"})),
            "{\"count\":3,\"encoding\":\"UnsignedInteger\",\"file_id\":7,\"max\":3,\"min\":1,"
            "\"name\":\"b\",\"size_bytes\":111,\"streams\":{\"descriptor\":81,\"values\":30},"
            "\"types\":[\"number\"]}");

  // Asked for as name, count but written as count, name: the wanted list picks members and does
  // not order them.
  const std::vector<std::string_view> name_count = {"name", "count"};
  EXPECT_EQ(row_of(handle, ColumnPath::user({"a"}), name_count), "{\"count\":3,\"name\":\"a\"}");
  // An empty list wants no member and gives an empty object, unlike nullopt, which wants them all.
  EXPECT_EQ(row_of(handle, ColumnPath::user({"a"}), std::span<const std::string_view>()), "{}");
  // A file id of 2^100 does not fit in 64 bits and must still print with every digit. The expected
  // text is the row for file 7 with the 11 characters of its file_id member swapped out, so the
  // other members must stay the same.
  EXPECT_EQ(row_of(handle, ColumnPath::user({"a"}), std::nullopt, u128{1} << 100),
            row_of(handle, ColumnPath::user({"a"}))
                .replace(row_of(handle, ColumnPath::user({"a"})).find("\"file_id\":7"), 11,
                         "\"file_id\":1267650600228229401496703205376"));
}

TEST(SysColumnsRow, UnknownKindsStatisticsAndBrokenDescriptors) {
  // The first eight bytes of a descriptor hold its kind. Kinds 0 and 13 have no name, so the row
  // shows the bare number and leaves out size_bytes, but still gives the stream's length: 16 bytes
  // for two words, 8 for one.
  Bytes zero, thirteen, stats;
  put_le64(zero, 0);
  put_le64(zero, 99);
  put_le64(thirteen, 13);
  put_le64(stats, 12);
  put_le64(stats, 40);
  put_le64(stats, 8);
  EXPECT_EQ(raw_row(zero, ColumnPath::user({"a"})),
            "{\"encoding\":0,\"file_id\":7,\"name\":\"a\",\"streams\":{\"descriptor\":16}}");
  EXPECT_EQ(raw_row(thirteen, ColumnPath::user({"a"})),
            "{\"encoding\":13,\"file_id\":7,\"name\":\"a\",\"streams\":{\"descriptor\":8}}");
  // Kind 12 is known, so it gets a name and a size, here just the 24 bytes of its three words. The
  // words 40 and 8 do not appear in the row.
  EXPECT_EQ(raw_row(stats, ColumnPath::system("statistics")),
            "{\"encoding\":\"Statistics\",\"file_id\":7,\"name\":\"sys('statistics')\","
            "\"size_bytes\":24,\"streams\":{\"descriptor\":24}}");

  // The stream error names the span file (a fresh temporary directory).
  const std::string cut = raw_row({1, 0, 0}, ColumnPath::user({"a"}));
  EXPECT_EQ(cut.rfind("error: inspect encoding of column a: failed to verify the contents of a "
                      "column span data stream in /",
                      0),
            0u)
      << cut;
  EXPECT_TRUE(cut.ends_with("/r.cols: the bounds 0..8 are out of range for a length of 3")) << cut;
  // The kind is readable but the fields after it are cut short, so this message can name the
  // encoding, unlike the one above.
  Bytes short_numeric;
  put_le64(short_numeric, 1);
  put_le64(short_numeric, 0);
  const std::string broken = raw_row(short_numeric, ColumnPath::user({"a", "b"}));
  EXPECT_EQ(
      broken.rfind("error: read UnsignedInteger descriptor for column a.b: failed to verify", 0),
      0u)
      << broken;
  // The kind alone, without the words that should follow it.
  Bytes short_stats;
  put_le64(short_stats, 12);
  EXPECT_EQ(raw_row(short_stats, ColumnPath::system("statistics"))
                .rfind("error: read Statistics descriptor for column sys('statistics'): ", 0),
            0u);
  // Nothing wanted: a broken descriptor still fails the row.
  EXPECT_EQ(raw_row(short_numeric, ColumnPath::user({"a"}), std::span<const std::string_view>())
                .rfind("error: ", 0),
            0u);
}

// Split keys are JSON texts, and the types member is derived from them: true gives bool, a quoted
// a gives string. The types are listed by name, not in the order of the splits.
TEST(SysColumnsRow, SplitColumns) {
  TempDir dir;
  auto b = begin_span(dir.file("s.cols"));
  const Bytes bits = {0x00, 0x00, 0x05}, bits1 = {0x00, 0x00, 0x02},
              bits2 = {0x00, 0x00, 0x08, 0x00};
  bytes::EncodedSplitColumn single;
  // A split without bits has no presence stream, so the descriptor's 44 bytes are the whole size
  // and the count of 12 comes from the split itself.
  single.splits.push_back({"true", std::nullopt, 12});
  bytes::EncodedSplitColumn parts;
  // The counts add up to 2 + 1 + 1 = 4. Each split's bits become a stream numbered by its
  // position, so size_bytes is 112 + 3 + 3 + 4 = 122.
  parts.splits.push_back({"\"a\"", bits, 2});
  parts.splits.push_back({"1", bits1, 1});
  parts.splits.push_back({"null", bits2, 1});
  PresenceDedupTable dedup;
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"one"}), single, dedup));
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"three"}), parts, dedup));
  auto handle = finish_span(std::move(b), dir.file("s.cols"));
  EXPECT_EQ(row_of(handle, ColumnPath::user({"one"})),
            "{\"cardinality\":1,\"count\":12,\"encoding\":\"Split\",\"file_id\":7,\"name\":\"one\","
            "\"size_bytes\":44,\"streams\":{\"descriptor\":44},\"types\":[\"bool\"]}");
  EXPECT_EQ(
      row_of(handle, ColumnPath::user({"three"})),
      "{\"cardinality\":3,\"count\":4,\"encoding\":\"Split\",\"file_id\":7,\"name\":\"three\","
      "\"size_bytes\":122,\"streams\":{\"descriptor\":112,\"present_0\":3,\"present_1\":3,"
      "\"present_2\":4},\"types\":[\"null\",\"number\",\"string\"]}");
}

// Keeps the first value of each plain row as JSON. The row is stored before the limit is tested,
// so the one that triggers Stop is counted. Encoded rows are accepted but not recorded, so a
// listing that used them would leave rows empty.
class Rows final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  std::size_t stop_after = SIZE_MAX;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    rows.push_back(json_of(row[0]));
    return rows.size() >= stop_after ? value::RowAnswer::Stop : value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

// Every column of a span written from records, in the id index's order, one row each.
TEST(SysColumnsRow, ASpanListsItsColumns) {
  TempDir dir;
  // The nested c is in the first record only, yet it gets its own row as a.c. The system columns
  // are listed ahead of the user ones.
  auto span = write_records(dir.file("l.cols"),
                            {{1, 10, R"({"b":1,"a":{"c":"x"}})"}, {2, 20, R"({"b":2})"}});
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task(runtime, runtime::TaskDescriptor{});
  const std::vector<std::string_view> wanted = {"name", "encoding"};
  Rows sink;
  auto listed = describe_span_columns(span, 3, task, wanted, sink);
  ASSERT_TRUE(listed) << listed.error().full_message();
  // False means that the listing ran to its end; true, as below, that the sink stopped it.
  EXPECT_FALSE(*listed);
  EXPECT_EQ(sink.rows, (std::vector<std::string>{
                           R"x({"encoding":"DeltaUnsignedInteger","name":"sequence(id())"})x",
                           R"x({"encoding":"Statistics","name":"sys('statistics')"})x",
                           R"x({"encoding":"DeltaUnsignedInteger","name":"timestamp(id())"})x",
                           R"({"encoding":"DirectString","name":"a.c"})",
                           R"({"encoding":"UnsignedInteger","name":"b"})"}));
  Rows two;
  // The sink answers Stop on its second row, so the other three columns must not reach it.
  two.stop_after = 2;
  auto stopped = describe_span_columns(span, 3, task, std::nullopt, two);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(two.rows.size(), 2u);
}

TEST(SysColumnsRow, ColumnPathTexts) {
  // Only sequence and timestamp have a function form; another system name falls back to sys('x').
  EXPECT_EQ(column_path_text(ColumnPath::system("sequence")), "sequence(id())");
  EXPECT_EQ(column_path_text(ColumnPath::system("timestamp")), "timestamp(id())");
  EXPECT_EQ(column_path_text(ColumnPath::system("x")), "sys('x')");
  EXPECT_EQ(column_path_text(ColumnPath::user({"a", "b"})), "a.b");
  // A name with a space needs brackets, and these need this() in front of them. The plain name
  // after it goes back to a dot.
  EXPECT_EQ(column_path_text(ColumnPath::user({"a b", "c"})), "this()['a b'].c");
  EXPECT_EQ(column_path_text(ColumnPath::user({})), "this()");
}

}  // namespace
}  // namespace oskel::columns
