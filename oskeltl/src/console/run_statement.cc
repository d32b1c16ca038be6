/*
 * Runs one statement and prints its rows through an output chosen by the statement's leading words
 * and by whether rich output is wanted. The column names are worked out first, by parsing the text
 * separately, and are handed over as the header. Then the statement is executed, its rows pass
 * through a sink into the output, and finish ends it. When the names cannot be worked out, the
 * statement still runs, just without a header.
 */
#include "oskel/tl/console/run_statement.h"

#include <variant>

#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/tl/console/plain_output.h"
#include "oskel/tl/console/plan_output.h"
#include "oskel/tl/console/statement_execution.h"
#include "oskel/tl/console/table_output.h"
#include "oskel/tl/console/trace_output.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::tl {

std::unique_ptr<QueryOutput> output_for_statement(std::string_view text, bool rich, bool colour,
                                                  std::ostream& out) {
  // The longer prefix is tested first, since such text also starts with "explain". The match is
  // case-sensitive and begins at the first byte.
  if (text.starts_with("explain analyze")) {
    if (rich) return std::make_unique<PrettyTraceOutput>(out, colour);
    return std::make_unique<PlainOutput>(out);
  }
  if (text.starts_with("explain")) {
    if (rich) return std::make_unique<PrettyPlanOutput>(out, colour);
    return std::make_unique<PlainPlanOutput>(out);
  }
  if (rich) return std::make_unique<TableOutput>(out, TableOutput::kMaxColumnWidth, colour);
  return std::make_unique<PlainOutput>(out);
}

Result<std::vector<std::string>> list_object_members(runtime::Namespace& ns,
                                                     std::string_view name) {
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(name));
  return ns.take_by_id<runtime::ThisMembersMetadata>(id);
}

std::optional<std::vector<std::string>> statement_column_names(
    const runtime::NamespaceHandle& store, std::string_view text) {
  auto statement = queries::parse_query(text);
  // A parse failure is not reported here; it only means no header, and errors are left to the
  // execution.
  if (!statement || !statement->is<queries::SelectStatement>()) return std::nullopt;
  queries::SelectStatement& select = statement->as<queries::SelectStatement>();
  std::vector<std::string> names;
  for (queries::SelectItem& item : select.select) {
    if (auto* column = std::get_if<queries::Column>(&item)) {
      auto converted = expr::into_intermediate(std::move(column->value));
      // Even a labelled column must convert, or the whole list of names is given up.
      if (!converted) return std::nullopt;
      if (column->label) {
        names.push_back(*column->label);
        continue;
      }
      std::string source;
      if (!expr::display_source(*converted, source)) return std::nullopt;
      names.push_back(std::move(source));
      continue;
    }
    // `*`: the members of the one object the statement reads.
    if (select.from_clause.size() != 1) return std::nullopt;
    const auto* named = std::get_if<queries::NamedSource>(&select.from_clause.front());
    if (named == nullptr) return std::nullopt;
    auto members = list_object_members(*store, named->name);
    if (!members) return std::nullopt;
    // The members take the place of `*` in the list: with members a and b, the items `*` and a
    // column labelled x give a, b, x.
    names.insert(names.end(), std::make_move_iterator(members->begin()),
                 std::make_move_iterator(members->end()));
  }
  return names;
}

Result<void> run_statement(const runtime::NamespaceHandle& store, std::string_view text, bool rich,
                           bool colour, std::ostream& out) {
  std::unique_ptr<QueryOutput> output = output_for_statement(text, rich, colour, out);
  // An empty list, as from `*` over an object without members, sends no header either.
  if (auto names = statement_column_names(store, text); names && !names->empty()) {
    output->header(*names);
  }
  OutputRowSink sink(*output);
  // A failed execution returns here, so finish runs only after success.
  OSKEL_TRY(execute_statement(store, text, sink));
  output->finish();
  return {};
}

}  // namespace oskel::tl
