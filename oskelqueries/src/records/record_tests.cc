/*
 * Decides whether a single record meets a condition. compile_record_test picks a form by what the
 * condition reads, namely the whole document, some columns, or neither, and matches fills only the
 * row slots that form needs before evaluating. The row, scanner and scratch are members used again
 * for each record, so one test cannot serve two records at once.
 */
#include "oskel/queries/records/record_tests.h"

#include "oskel/queries/records/record_select.h"
#include "oskel/value/expr/query_environment.h"

namespace oskel::queries {

bool RecordTest::matches(const RecordInput& record) {
  if (!condition_) return true;
  // Every form but Id reads the payload, so a record without one does not match.
  if (form_ != RecordTestForm::Id && !record.payload) return false;
  RecordRowClear clear{row_};
  // This also widens the row to the layout's slot count, even when the id is not read, so it must
  // come before any column is written into the slots.
  row_.write_id(layout_, record.id);
  if (form_ == RecordTestForm::Columns && accessors_.column_count() > 0) {
    auto scanned = accessors_.scan(*record.payload, scanner_);
    for (std::size_t c = 0; c < accessors_.column_count(); ++c) {
      accessors_.read_column(c, scanned, scratch_, row_.slots());
    }
  } else if (form_ == RecordTestForm::Document && layout_.this_col) {
    value::WholeJsonObjectReader reader(*layout_.this_col);
    auto scanned = reader.scan(*record.payload, scanner_);
    reader.read_column(0, scanned, scratch_, row_.slots());
  }
  return condition_holds(*condition_, task_, row_.view());
}

Result<RecordTest> compile_record_test(const std::optional<Expression>& condition,
                                       const std::vector<std::vector<std::string>>& sparse,
                                       RecordTask task) {
  // The empty layout is never used, because matches returns true before touching the row when
  // there is no condition.
  if (!condition) return RecordTest(std::nullopt, {}, {}, task, RecordTestForm::Id);
  const RecordUse use = record_use(*condition);
  expr::RecordColumnState state(sparse);
  const auto requirement = use.columns.empty() ? expr::EvalRequirements::value()
                                               : expr::EvalRequirements::sparse(0, sparse.size());
  expr::CompiledExpression compiled =
      OSKEL_TRY(expr::compile_record_condition(*condition, requirement, state));
  const RecordLayout layout{state.next_column, state.id_col, state.this_col};
  if (use.this_) return RecordTest(std::move(compiled), layout, {}, task, RecordTestForm::Document);
  if (use.columns.empty())
    return RecordTest(std::move(compiled), layout, {}, task, RecordTestForm::Id);
  value::JsonColumnAccessorTrie trie;
  for (std::uint64_t c : use.columns) {
    if (c >= sparse.size()) continue;
    std::vector<std::string_view> path(sparse[c].begin(), sparse[c].end());
    value::JsonColumnAccessors::include(trie, path, c);
  }
  return RecordTest(std::move(compiled), layout, value::JsonColumnAccessors::compile(trie), task,
                    RecordTestForm::Columns);
}

bool deleter_record_matches(RecordTest& test, u128 id, std::string_view payload) {
  return test.matches(RecordInput{id, payload});
}

}  // namespace oskel::queries
