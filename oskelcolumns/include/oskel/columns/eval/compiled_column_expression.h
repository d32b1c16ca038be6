#pragma once

// Expressions over the columns of a span, compiled once per computation and opened once per span.
//
// A compiled column expression holds the program of the expression over col(N) variables, the
// column paths it reads, whether it is one column read as it is (`is_plain_column`: the column's
// own runs are its values) and whether it can have a value at a row where none of its columns has
// one (`is_defined_without_input`: it is then evaluated at every selected row). Opened over a
// span's read context and a row mask it is a source of value runs at the selected rows: the plain
// column's runs, or the program evaluated once per stretch of rows over which its inputs keep
// their values.
//
// The reductions a columnar aggregation can compute on encoded columns, and their validated,
// compiled form, are here too.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/columns/encodings/reduction.h"
#include "oskel/columns/eval/column_expression_conversion.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

struct CompiledColumnExpression {
  expr::CompiledExpression program;
  std::vector<ColumnPathBuf> input;
  bool is_defined_without_input = false;
  bool is_plain_column = false;
};

// Whether an expression over col(N) variables can yield a value at a row where none of its
// columns has one.
bool is_defined_without_input(const expr::Expression& expression);
// The same question asked of a condition: whether it must also be evaluated at rows where none of
// its columns has a value.
inline bool condition_reads_rows_without_values(const expr::Expression& condition) {
  return is_defined_without_input(condition);
}

Result<CompiledColumnExpression> compile_column_expression(EvalRestriction expression);
// The conversion of a record expression, then its compilation.
Result<CompiledColumnExpression> compile_projection_expression(expr::Expression expression);

// The expression's value runs at the rows the mask selects; the evaluator borrows the compiled
// expression, the context and the mask. `query_time` is the value of now().
Result<BoxedRunSource> open_column_expression(const CompiledColumnExpression& expression,
                                              std::optional<std::uint64_t> query_time,
                                              ColumnSpanReadContext& context, const RowMask& mask);

// The same for an expression compiled on the spot.
Result<BoxedRunSource> evaluate_column_expression(const CompiledColumnExpression& expression,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask);

// --- reductions -------------------------------------------------------------------------------

using ColumnReductionOperation = ReductionOperation;

struct ColumnReduction {
  std::vector<expr::Expression> arguments;
  ColumnReductionOperation operation = ColumnReductionOperation::Count;
};

struct ReductionSpec {
  CompiledColumnExpression argument;
  std::uint64_t slot = 0;
  ColumnReductionOperation operation = ColumnReductionOperation::Count;
};

// One argument, and count, sum, min, max, last, first or any-defined.
bool is_supported_reduction(const ColumnReduction& reduction);

Result<EvalRestriction> convert_reduction_argument(expr::Expression argument);
// count(as_number(x)) over a column that holds only numbers is count(x).
struct RewrittenReduction {
  ColumnReductionOperation operation;
  EvalRestriction expression;
};
Result<RewrittenReduction> rewrite_count_of_as_number(ColumnReductionOperation operation,
                                                      EvalRestriction expression,
                                                      ColumnSpanReadContext& context);
// Stops the program for a reduction that `is_supported_reduction` refuses.
Result<ReductionSpec> build_reduction_spec(ColumnReduction reduction, std::uint64_t slot,
                                           ColumnSpanReadContext& context);
// The values of the one group of an aggregation without keys: 0 for the counts, else absent.
std::vector<value::Value> initial_group_values(const std::vector<ReductionSpec>& specs);

}  // namespace oskel::columns
