/*
 * Checks the rows kept for one grouping key: a list takes rows up to a limit, then sends them last
 * first to a sink, each with the key's values in front. A recording sink renders what it receives
 * as text and can be told to stop or fail at a chosen row, so one table covers full output,
 * limits, early stops and errors.
 */
#include "oskel/value/json/grouped_limit_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

Value v(std::string_view json) {
  // An absent value has no JSON form, so it gets a word of its own before the parser is tried.
  if (json == "absent") return Value::absent();
  auto r = json_grammar_parse_complete(json);
  EXPECT_TRUE(r) << json;
  return std::move(*r).into_owned_tree();
}

std::vector<Value> values(std::initializer_list<std::string_view> jsons) {
  std::vector<Value> out;
  for (auto j : jsons) out.push_back(v(j));
  return out;
}

// Records each row as "a b c" (absent slots as "absent"); answers stop at row `stop_at` and
// fails at row `fail_at` (counted from 1; 0 never).
class RecordingSink : public RowSink {
 public:
  std::vector<std::string> rows;
  size_t stop_at = 0;
  size_t fail_at = 0;
  bool every_value_borrowed = true;

  Result<RowAnswer> push_row(std::span<const Value> row) override {
    // Tested before the row is recorded, so a failing row leaves no trace: with fail_at 2, one row
    // remains.
    if (rows.size() + 1 == fail_at) return fail(Error::generic("sink failed"));
    std::string s;
    for (const Value& x : row) {
      if (!s.empty()) s += " ";
      s += x.is_absent() ? "absent" : write_json_string(x);
      // A string, object or array that is not a view would show that the row was copied or moved
      // instead of lent to the sink.
      if (!x.is_absent() && !x.is_view_kind() && (x.is_string() || x.is_object() || x.is_array())) {
        every_value_borrowed = false;
      }
    }
    rows.push_back(std::move(s));
    // The size already includes this row, so stop_at 1 stops at the first, and 0 never matches.
    return rows.size() == stop_at ? RowAnswer::Stop : RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(EncodedRow&&) override { return RowAnswer::Continue; }
};

TEST(GroupedLimitRowsTest, EmitsTheKeptRowsLastFirst) {
  struct Case {
    const char* name;
    uint64_t limit;
    size_t stop_at;
    size_t fail_at;
    std::vector<std::string> want;
    uint8_t stop_after;  // the stop flag starts at 7, so an untouched flag shows
    bool error;
  };
  // The flag is written after each row the sink accepts, 0 to go on and 1 to stop. Failing at the
  // second row therefore leaves the 0 from the first, while failing at the first, or having no
  // rows to send, leaves the initial 7.
  const std::vector<Case> cases = {
      {"three rows", 5, 0, 0, {"\"k\" 3 \"r3\"", "\"k\" 2 \"r2\"", "\"k\" 1 \"r1\""}, 0, false},
      {"limit 2", 2, 0, 0, {"\"k\" 2 \"r2\"", "\"k\" 1 \"r1\""}, 0, false},
      {"limit 0", 0, 0, 0, {}, 7, false},
      {"stop at the first", 5, 1, 0, {"\"k\" 3 \"r3\""}, 1, false},
      {"fail at the second", 5, 0, 2, {"\"k\" 3 \"r3\""}, 0, true},
      {"fail at the first", 5, 0, 1, {}, 7, true},
  };
  for (const Case& c : cases) {
    KeyRowList list;
    const std::vector<Value> key = values({"\"k\""});
    EXPECT_EQ(list.push_row(values({"1", "\"r1\""}), c.limit),
              c.limit >= 1 ? RowAnswer::Continue : RowAnswer::Stop);
    list.push_row(values({"2", "\"r2\""}), c.limit);
    // With limit 2 the third row is answered with Stop and not kept, so the output starts from row
    // 2.
    EXPECT_EQ(list.push_row(values({"3", "\"r3\""}), c.limit),
              c.limit >= 3 ? RowAnswer::Continue : RowAnswer::Stop);
    RecordingSink sink;
    sink.stop_at = c.stop_at;
    sink.fail_at = c.fail_at;
    std::vector<Value> scratch;
    uint8_t stop = 7;
    GroupEmitContext context{stop, scratch, sink, key};
    auto r = list.emit_reversed(context);
    EXPECT_EQ(!r, c.error) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "sink failed");
    }
    EXPECT_EQ(sink.rows, c.want) << c.name;
    EXPECT_EQ(stop, c.stop_after) << c.name;
    EXPECT_TRUE(list.rows().empty()) << c.name;
    // Emission gives up the storage as well as the rows, even when the sink stopped or failed
    // before seeing all of them.
    EXPECT_EQ(list.rows().capacity(), 0u) << c.name;
    EXPECT_TRUE(scratch.empty()) << c.name;
    EXPECT_TRUE(sink.every_value_borrowed) << c.name;
  }
}

TEST(GroupedLimitRowsTest, EmptySlotsAndKeysReachTheSink) {
  KeyRowList list;
  list.push_row(values({"absent", "{\"a\": [1]}"}), 1);
  const std::vector<Value> key = values({"1", "absent"});
  RecordingSink sink;
  std::vector<Value> scratch;
  uint8_t stop = 1;
  GroupEmitContext context{stop, scratch, sink, key};
  ASSERT_TRUE(list.emit_reversed(context));
  // The key fills the first two places and the row the last two, so the two absent slots in the
  // middle come from different sources and neither is skipped.
  EXPECT_EQ(sink.rows, std::vector<std::string>{"1 absent absent {\"a\":[1]}"});
  EXPECT_EQ(stop, 0);
  // A second emission of the emptied list sends nothing and leaves the flag alone.
  stop = 1;
  ASSERT_TRUE(list.emit_reversed(context));
  EXPECT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(stop, 1);
}

}  // namespace
}  // namespace oskel::value
