/*
 * Turns short texts into the parsed expressions, compiled block expressions and values that the
 * record tests work on, and turns values back into text for comparison. block_expr builds on
 * parse, and CollectSink builds its row text with show, so an absent value reads as undefined
 * there too. TaskFixture owns the context that its tasks point to, so it must outlive them.
 */
#pragma once

// Shared pieces of the record read tests: expressions from text, a collecting sink and a task.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/records/record_row.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/conversions.h"

namespace oskel::queries::testing {

inline expr::Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  // EXPECT and not ASSERT, as gtest's ASSERT needs a function returning void; after a failure an
  // empty expression lets the test go on.
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return expr::Expression();
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : expr::Expression();
}

// A plan-block expression over the row's columns.
inline expr::CompiledExpression block_expr(std::string_view text) {
  auto c = expr::link_and_compile_block_expression(parse(text));
  EXPECT_TRUE(c.has_value()) << text;
  return std::move(*c);
}

inline value::Value json(std::string_view text) {
  return value::fromjson_value(value::Value::string(text));
}

inline std::string show(const value::Value& v) {
  if (v.is_absent()) return "undefined";
  std::string out;
  value::write_json_value(v, out);
  return out;
}

// Keeps every row as text, "[a,b]"; answers stop from the `stop_after`-th row on.
class CollectSink final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  std::size_t stop_after = SIZE_MAX;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string s = "[";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) s += ",";
      s += show(row[i]);
    }
    rows.push_back(s + "]");
    // Compared after the row is kept, so a stop_after of 2 stores the second row and answers Stop
    // for it.
    return rows.size() >= stop_after ? value::RowAnswer::Stop : value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

struct TaskFixture {
  // Declared before context, which is built from it: members are initialised in the order of their
  // declaration.
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext context{runtime, runtime::TaskDescriptor{}, 1};
  RecordTask task() { return RecordTask{&context, std::nullopt}; }
};

}  // namespace oskel::queries::testing
