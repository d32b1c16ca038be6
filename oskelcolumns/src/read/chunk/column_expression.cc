/*
 * Turns a column expression into a run source: a path opens its column under the mask, and a
 * constant is repeated over the selected rows.
 */
#include "oskel/columns/read/chunk/column_expression.h"

#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/logical_column_source.h"

namespace oskel::columns {

Result<BoxedRunSource> evaluate_column_expression(const ColumnExpression& expression,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask) {
  if (const auto* path = std::get_if<ColumnPathBuf>(&expression.form)) {
    return open_path_column_source(*path, context, mask);
  }
  const value::Value& constant = std::get<value::Value>(expression.form);
  // An absent constant gives a source without runs instead of one that repeats the absent value.
  if (constant.is_absent()) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  return BoxedRunSource(std::make_unique<MaskValueSource>(constant.to_owned(), mask));
}

}  // namespace oskel::columns
