// Consumers evaluating compiled block expressions over the projected rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/project/chunk_row_consumers.h"
#include "oskel/columns/read/chunk/chunk_reader.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

// Parsing, conversion to the intermediate form and block compilation each take over the result of
// the step before, and a failing step is reported with the expression's text.
expr::CompiledExpression compile(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  auto compiled = expr::link_and_compile_block_expression(std::move(*e));
  EXPECT_TRUE(compiled) << text;
  return std::move(*compiled);
}

TEST(CompiledExpressionConsumers, CountAndLastOverProjectedColumns) {
  testing::TestTask t;
  // Column 0 has a value in rows 0-5, column 1 only in rows 2-3.
  std::vector<std::vector<testing::TextRun>> cols{{{0, 3, "ab"}, {3, 3, "abc"}}, {{2, 2, "x"}}};
  std::vector<std::size_t> exprs{0, 1};
  // Each call builds a new source from the run list, so the second read below starts again at the
  // first run. The mask argument is not used.
  auto evaluate = [&](const std::size_t& i, const RowMask&) -> Result<BoxedRunSource> {
    return BoxedRunSource(std::make_unique<testing::ListRunSource>(
        cols[i], 1, std::make_shared<testing::SourceLog>()));
  };
  // Rows 6 and 7 are selected although neither column has a value there.
  RowMask mask = RowMask::all(8);

  expr::CompiledExpression has_x = compile("col(1)");
  CompiledRowExpression arg(has_x, std::nullopt);
  value::CountAccumulator count;
  CountConsumer<CompiledRowExpression> counting(arg, count, t.task);
  ASSERT_TRUE(
      read_chunk_rows(t.task, std::span<const std::size_t>(exprs), mask, counting, evaluate));
  // Only rows 2 and 3 have a value in column 1, so six of the eight selected rows add nothing to
  // the count.
  EXPECT_EQ(count.count, 2u);

  expr::CompiledExpression length = compile("length(col(0))");
  CompiledRowExpression len_arg(length, std::nullopt);
  value::LastAccumulator last_value;
  LastConsumer<CompiledRowExpression> last(len_arg, last_value, t.task);
  ASSERT_TRUE(read_chunk_rows(t.task, std::span<const std::size_t>(exprs), mask, last, evaluate));
  const value::Value held = last_value.finish();
  ASSERT_TRUE(held.is_decimal());
  // The last value comes from row 5, where "abc" has length 3. The earlier run "ab" would give 2,
  // and the empty rows 6 and 7 must not replace the result.
  EXPECT_EQ(held.as_decimal().to_string(), "3");
}

}  // namespace
}  // namespace oskel::columns
