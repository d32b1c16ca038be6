#include "oskel/queries/plan/planning.h"

#include <optional>
#include <utility>

#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/select_planning.h"
#include "oskel/queries/plan/validation.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

// What the whole-query directives set.
struct QueryDirectives {
  QueryOptions options;
  std::optional<uint64_t> fixed_now;
  bool remote = false;
};

// Takes the option, fixed_now and remote directives out of `directives`, in one pass.
void take_query_directives(std::vector<IntermediateDirective>& directives, QueryDirectives& out) {
  std::vector<IntermediateDirective> kept;
  kept.reserve(directives.size());
  for (IntermediateDirective& d : directives) {
    if (std::holds_alternative<ImmediateDirective>(d)) {
      out.options.immediate = true;
    } else if (std::holds_alternative<BackgroundDirective>(d)) {
      out.options.background = true;
    } else if (std::holds_alternative<InitialDirective>(d)) {
      out.options.initial = true;
    } else if (std::holds_alternative<NoCacheDirective>(d)) {
      out.options.nocache = true;
    } else if (const auto* f = std::get_if<FixedNowDirective>(&d)) {
      out.fixed_now = f->clock;  // the last one wins
    } else if (std::holds_alternative<RemoteDirective>(d)) {
      out.remote = true;
    } else {
      kept.push_back(std::move(d));
    }
  }
  directives = std::move(kept);
}

// The statement inside any number of `explain analyze`, and how many there were.
IntermediateStatement* innermost(IntermediateStatement& statement, size_t& analyze_depth) {
  IntermediateStatement* s = &statement;
  analyze_depth = 0;
  while (auto* e = std::get_if<IntermediateExplainStatement>(&s->node)) {
    s = e->inner.get();
    ++analyze_depth;
  }
  return s;
}

QueryPlan plan_delete(IntermediateDeleteStatement statement) {
  PlannedDirectives directives = plan_directives(std::move(statement.directives));  // fills dropped
  DeleteInput input;
  input.source = std::move(statement.from);
  input.condition = std::move(statement.where_clause);
  input.directives = std::move(directives.plan);
  QueryPlan plan;
  plan.input = std::move(input);
  return plan;
}

// Plans a statement that is not a plain explain.
Result<PlannedQuery> plan_one(Statement statement, runtime::Namespace& ns, bool explaining) {
  IntermediateStatement converted =
      OSKEL_TRY(into_intermediate_statement(std::move(statement), ns));
  if (std::optional<std::string> refused = validate_statement(converted, ns)) {
    return fail(QueryRefusal::refused(std::move(*refused)));
  }
  size_t analyze_depth = 0;
  IntermediateStatement* inner = innermost(converted, analyze_depth);
  QueryDirectives directives;
  if (auto* s = std::get_if<IntermediateSelectStatement>(&inner->node)) {
    take_query_directives(s->directives, directives);
  } else if (auto* d = std::get_if<IntermediateDeleteStatement>(&inner->node)) {
    take_query_directives(d->directives, directives);
  }
  PlannedQuery out;
  out.mode = analyze_depth > 0
                 ? ExecutionMode::ExplainAnalyze
                 : (directives.remote ? ExecutionMode::Remote : ExecutionMode::Normal);
  out.fixed_now = directives.fixed_now;
  out.plan =
      optimize_plan(plan_initial(std::move(converted), ns), ns, directives.options, explaining);
  return out;
}

}  // namespace

QueryPlan plan_exec(IntermediateExecStatement statement, runtime::Namespace& ns) {
  Result<runtime::ObjectId> id = ns.resolve_name(statement.procedure);
  if (!id) panic("procedure name has been validated");
  auto metadata = ns.take_by_id<runtime::StoredProcedureMetadata>(*id);
  if (!metadata) panic("procedure name has been validated");
  QueryPlan plan;
  plan.input = ExecInput{std::move(statement.procedure), std::move(statement.arguments),
                         metadata->result_columns};
  return plan;
}

QueryPlan plan_initial(IntermediateStatement statement, runtime::Namespace& ns) {
  size_t analyze_depth = 0;
  IntermediateStatement inner = std::move(*innermost(statement, analyze_depth));
  QueryPlan plan = std::visit(
      [&](auto& s) -> QueryPlan {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, IntermediateSelectStatement>) {
          return initial_select_planning(std::move(s));
        } else if constexpr (std::is_same_v<T, IntermediateDeleteStatement>) {
          return plan_delete(std::move(s));
        } else if constexpr (std::is_same_v<T, IntermediateExecStatement>) {
          return plan_exec(std::move(s), ns);
        } else {
          panic("internal error: an explain inside the innermost statement");
        }
      },
      inner.node);
  if (analyze_depth > 0) plan.analyze = true;
  return plan;
}

QueryPlan optimize_plan(QueryPlan plan, runtime::Namespace& ns, QueryOptions options,
                        bool explaining) {
  return run_optimizer_passes(std::move(plan), ns, options, explaining);
}

QueryPlan explain_result_plan(QueryPlan plan) {
  std::string text = explain_text(plan);
  plan = QueryPlan{};  // released before the answer is built
  QueryPlan out;
  out.input = NoSourceInput{};
  out.blocks.push_back(
      TransformBlock{{Expression::constant(expr::Constant::str(std::move(text)))}});
  return out;
}

namespace {

// The length of the text an explain answer plan carries.
size_t explain_answer_size(const QueryPlan& plan) {
  const auto& columns = plan.blocks.front().as<TransformBlock>().columns;
  const auto* constant = columns.front().get_if<expr::Constant>();
  return constant != nullptr && constant->is_str() ? constant->as_str().size() : 0;
}

}  // namespace

Result<PlannedQuery> plan_statement(Statement statement, runtime::NamespaceHandle ns,
                                    bool explaining) {
  // A chain of plain explains is unwrapped in a loop: the innermost statement is planned with the
  // explaining flag, then each explain turns the plan below it into its text.
  size_t explains = 0;
  while (auto* e = std::get_if<ExplainStatement>(&statement.node)) {
    if (e->analyze) break;
    Statement inner = std::move(*e->query);
    statement = std::move(inner);
    ++explains;
  }
  Result<PlannedQuery> result = plan_one(std::move(statement), *ns, explaining || explains > 0);
  ns.release();
  if (!result) return result;
  if (explains > 0) {
    QueryPlan plan = std::move(result->plan);
    for (size_t i = 0; i < explains; ++i) {
      plan = explain_result_plan(std::move(plan));
      // Each explain quotes the text below it and doubles the quotes inside, so a chain of
      // explains grows its answer geometrically: a few dozen levels of a short query would ask
      // for more memory than any host has. Past a bound the chain is refused like any other
      // statement nested too deeply.
      if (explain_answer_size(plan) > kMaxExplainText) {
        return fail(QueryRefusal::complexity());
      }
    }
    return PlannedQuery{std::move(plan), ExecutionMode::Normal, std::nullopt};
  }
  return result;
}

Result<PlannedQuery> plan(Statement statement, runtime::NamespaceHandle ns) {
  return plan_statement(std::move(statement), std::move(ns), false);
}

}  // namespace oskel::queries
