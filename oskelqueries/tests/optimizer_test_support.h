#pragma once

// What the optimizer tests share: expressions and hand-built levels from text, the passes
// by their number and the usual options, the verification of every level of a rewritten plan,
// the explain answer of a statement planned against a test namespace, and the goldens of
// statements explained with and without `initial`.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries::testing {

inline Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return Expression();
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  return e ? std::move(*e) : Expression();
}

inline std::vector<Expression> exprs(std::vector<std::string_view> texts) {
  std::vector<Expression> out;
  for (std::string_view t : texts) out.push_back(parse(t));
  return out;
}

inline std::string source(const Expression& e) { return expr::to_source(e).value_or("?"); }

inline Expression col(uint64_t i) { return Expression::variable(expr::Variable::column(i)); }

inline QueryPlan level(PlanInput input, std::vector<Block> blocks = {}) {
  QueryPlan p;
  p.input = std::move(input);
  p.blocks.assign(blocks.begin(), blocks.end());
  return p;
}

inline QueryPlan nested(QueryPlan inner, std::vector<Block> blocks = {}) {
  return level(LayerInput(std::move(inner)), std::move(blocks));
}

inline Reduction red(ReductionOperation op, std::vector<std::string_view> args) {
  Reduction r;
  r.operation = op;
  for (std::string_view a : args) r.arguments.push_back(parse(a));
  return r;
}

inline const OptimizerOptions kParallel{};
inline const OptimizerOptions kSerial{true, false, false, false};
inline const OptimizerOptions kBackground{false, true, false, false};

// The pass of that number in the list, counted from 1.
inline const OptimizerPass& pass(size_t number) { return *OPTIMIZER_PASSES.at(number - 1); }

// Verification stops the program at a broken level; a caught stop fails the test instead.
inline void expect_every_level_verifies(const QueryPlan& p, std::string_view label) {
  auto r = catch_panic([&] {
    return rewrite_levels_innermost_first(p, [](QueryPlan l) { return verify_plan(std::move(l)); });
  });
  EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().message());
}

// The explain answer of a statement planned through the front door against `ns` (every pass,
// then the verification of every level).
inline std::string planned_explain(runtime::NamespaceHandle ns, std::string_view query) {
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed) << query;
  if (!parsed) return "";
  auto planned = plan(std::move(*parsed), std::move(ns));
  EXPECT_TRUE(planned) << query << ": " << (planned ? "" : planned.error().message());
  if (!planned) return "";
  return planned->plan.blocks.front()
      .as<TransformBlock>()
      .columns.front()
      .as<expr::Constant>()
      .as_str();
}

struct Golden {
  std::string_view query;   // without `explain` and directives
  std::string_view before;  // planned `for initial`
  std::string_view after;   // planned with every pass, then verified
};

// Each golden statement planned against a fresh namespace from `store`, once `for initial` and
// once with every pass.
inline void expect_goldens(const std::function<runtime::NamespaceHandle()>& store,
                           const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    const std::string q(g.query);
    EXPECT_EQ(planned_explain(store(), "explain " + q + " for initial"), g.before) << q;
    EXPECT_EQ(planned_explain(store(), "explain " + q), g.after) << q;
  }
}

}  // namespace oskel::queries::testing
