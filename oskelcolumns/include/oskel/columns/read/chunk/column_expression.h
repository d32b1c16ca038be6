#pragma once

// The column expressions the chunk readers open as sources: a column path of the span (its
// logical column's runs) or a constant (its value on every selected row; nothing for the absent
// value).

#include <utility>
#include <variant>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

struct ColumnExpression {
  std::variant<ColumnPathBuf, value::Value> form;

  static ColumnExpression path(ColumnPathBuf p) { return {std::move(p)}; }
  static ColumnExpression constant(value::Value v) { return {std::move(v)}; }
};

// The expression's value runs over the rows the mask selects; an error when its column cannot be
// resolved or opened.
Result<BoxedRunSource> evaluate_column_expression(const ColumnExpression& expression,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask);

}  // namespace oskel::columns
