// The restricted scan of one column span of metric series samples: the condition and the id
// range select the rows, which are read with the caller's projection into the caller's consumer;
// a span that selects nothing reads no row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/project/columnar_projection.h"
#include "support/columnar_expressions.h"
#include "support/run_sources.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::RowTexts;
using testing::TempDir;
using testing::TestTask;

// Samples with definitions under "@d" (one with a dotted name), a label and metric values.
const std::vector<std::string> kSamples = {
    R"({"@d":{"cpu.load":{"kind":"Gauge"}},"host":"a","cpu":{"load":1}})",
    R"({"@d":{"mem":{"kind":"Sum"}},"host":"b","mem":7})",
    R"({"@d":{"cpu.load":{"kind":"Gauge"},"mem":{"kind":"Sum"}},"host":"a","cpu":{"load":3},"mem":8})",
    R"({"host":"c"})",
};

bytes::ColumnSpanHandle samples_span(const TempDir& dir) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < kSamples.size(); ++i) records.push_back({i, 10 + i, kSamples[i]});
  return testing::write_records(dir.file("span"), records);
}

// Stops after its first row.
struct FirstRowOnly {
  std::vector<std::string> rows;
  Result<RowAnswer> consume(std::span<const value::Value> row) {
    rows.push_back(testing::text_of_value(row[0]));
    return RowAnswer::Stop;
  }
};

struct Scan {
  Result<ReadOutcome> outcome;
  std::vector<std::string> rows;
};

Scan scan(const bytes::ColumnSpanHandle& span, const char* condition,
          std::vector<const char*> exprs, IdBound start = IdBound::unbounded()) {
  TestTask t;
  std::optional<expr::Expression> c;
  if (condition) c = expression(condition);
  std::vector<expr::Expression> projection;
  for (const char* e : exprs) projection.push_back(expression(e));
  RowTexts rows;
  Result<ReadOutcome> out =
      scan_restricted_span(t.task, span, c, start, IdBound::unbounded(), projection, rows);
  return {std::move(out), rows.rows};
}

TEST(RestrictedSpanScan, SelectedRowsAreReadWithTheCallersProjection) {
  TempDir dir;
  auto span = samples_span(dir);
  struct Case {
    const char* condition;
    std::vector<const char*> projection;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {nullptr, {"host"}, {"\"a\" ", "\"b\" ", "\"a\" ", "\"c\" "}},
      {"host = 'a'", {"cpu.load", "mem"}, {"1 <absent> ", "3 8 "}},
      {"mem > 7 or host = 'c'", {"host", "mem"}, {"\"a\" 8 ", "\"c\" <absent> "}},
      {"cpu.load >= 1", {"sequence(id())"}, {"0 ", "2 "}},
  };
  for (const Case& c : cases) {
    Scan s = scan(span, c.condition, c.projection);
    ASSERT_TRUE(s.outcome) << s.outcome.error().full_message();
    EXPECT_NE(*s.outcome, ReadOutcome::NotRead) << (c.condition ? c.condition : "none");
    EXPECT_EQ(s.rows, c.rows) << (c.condition ? c.condition : "none");
  }
  // The id range narrows the rows: ids are (10 + i, i).
  Scan from_second =
      scan(span, "host = 'a'", {"sequence(id())"}, IdBound::included(make_u128(11, 1)));
  ASSERT_TRUE(from_second.outcome);
  EXPECT_EQ(from_second.rows, std::vector<std::string>{"2 "});
}

TEST(RestrictedSpanScan, NothingSelectedReadsNothingAndStopsAndFailuresReachTheCaller) {
  TempDir dir;
  auto span = samples_span(dir);
  for (const char* condition : {"host = 'zz'", "missing = 1", "1 = 2"}) {
    Scan s = scan(span, condition, {"host"});
    ASSERT_TRUE(s.outcome) << condition;
    EXPECT_EQ(*s.outcome, ReadOutcome::NotRead) << condition;
    EXPECT_TRUE(s.rows.empty()) << condition;
  }
  // A row selected by an id range beyond the span's ids reads nothing either.
  Scan beyond = scan(span, nullptr, {"host"}, IdBound::included(make_u128(99, 0)));
  ASSERT_TRUE(beyond.outcome);
  EXPECT_EQ(*beyond.outcome, ReadOutcome::NotRead);

  TestTask t;
  const std::vector<expr::Expression> projection = {expression("host")};
  FirstRowOnly first;
  auto stopped = scan_restricted_span(t.task, span, std::nullopt, IdBound::unbounded(),
                                      IdBound::unbounded(), projection, first);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, ReadOutcome::Stopped);
  EXPECT_EQ(first.rows, std::vector<std::string>{"\"a\""});

  Scan refused = scan(span, "host = 'a'", {"col(0)"});
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().root().message(),
            "inbound `col(N)` expressions are not allowed");
  EXPECT_TRUE(refused.rows.empty());
}

}  // namespace
}  // namespace oskel::columns
