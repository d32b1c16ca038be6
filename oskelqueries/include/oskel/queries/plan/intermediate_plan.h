#pragma once

// The intermediate statement: the form of a query that validation checks and initial planning
// plans. It is built from a parsed `Statement` in one pass: every expression is converted into
// the expression tree, select lists lose their labels and have `*` expanded through the
// namespace, directive calls become typed directives with checked arguments and the `limit`
// text becomes a count. The intermediate statement owns everything it holds.
//
// Conversion failures are user-facing query errors (domain kInvalidDomain) whose messages reach
// the user unchanged; failures of the expression conversion pass through as they are. A
// statement the conversion does not take (a plain `explain`, which planning renders before it
// gets here) is an UnsupportedStatementError.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/uql/statement.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/functions/pattern_set.h"
#include "oskel/value/index/index_expression.h"

namespace oskel::queries {

// A statement handed to the conversion that planning should have dealt with first: the planner's
// broken invariant, so the error is internal.
inline constexpr ErrorDomain kUnsupportedStatementDomain{"unsupported statement",
                                                         ErrorCategory::kInternal};

class UnsupportedStatementError : public TableError<UnsupportedStatementError> {
 public:
  enum class Kind : int { QueryType };
  static constexpr const ErrorDomain& kDomain = kUnsupportedStatementDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"QueryType", "unsupported query type: {statement}", {"statement"}},
  };
  // `statement`: the statement's debug form.
  static UnsupportedStatementError query_type(std::string statement) {
    return {Kind::QueryType, {ErrorText{std::move(statement)}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// A statement the engine refuses to plan: the query's mistake, worded for the user.
class QueryRefusal : public TableError<QueryRefusal> {
 public:
  enum class Kind : int { Refused, Complexity };
  static constexpr const ErrorDomain& kDomain = kInvalidDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Refused", "{reason}", {"reason"}},
      {"Complexity", "maximum expression complexity reached"},
  };
  static Error refused(std::string reason) {
    return QueryRefusal(Kind::Refused, {ErrorText{std::move(reason)}}).to_error();
  }
  static Error complexity() { return QueryRefusal(Kind::Complexity).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// --- directives ------------------------------------------------------------------------------

struct FillRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // open when the directive's second argument is `null`
  friend bool operator==(const FillRange&, const FillRange&) = default;
};

struct FillDirective {
  FillRange range;
  uint64_t origin = 0;
  uint64_t interval = 0;
  friend bool operator==(const FillDirective&, const FillDirective&) = default;
};
struct BookmarkDirective {
  uint32_t every = 0;  // never 0: readers page by it
  friend bool operator==(const BookmarkDirective&, const BookmarkDirective&) = default;
};
struct IndexDirective {
  value::IndexExpression predicate;

  explicit IndexDirective(value::IndexExpression p) : predicate(std::move(p)) {}
  IndexDirective(const IndexDirective& other);  // deep, without recursion
  IndexDirective(IndexDirective&&) noexcept = default;
  IndexDirective& operator=(const IndexDirective& other);
  IndexDirective& operator=(IndexDirective&&) noexcept = default;
  ~IndexDirective() = default;

  friend bool operator==(const IndexDirective& a, const IndexDirective& b) {
    return a.predicate.to_text() == b.predicate.to_text();
  }
};
struct FixedNowDirective {
  uint64_t clock = 0;
  friend bool operator==(const FixedNowDirective&, const FixedNowDirective&) = default;
};
struct FragmentDirective {
  std::vector<std::string> patterns;
  friend bool operator==(const FragmentDirective&, const FragmentDirective&) = default;
};
struct BackgroundDirective {
  friend bool operator==(const BackgroundDirective&, const BackgroundDirective&) = default;
};
struct InitialDirective {
  friend bool operator==(const InitialDirective&, const InitialDirective&) = default;
};
struct NoCacheDirective {
  friend bool operator==(const NoCacheDirective&, const NoCacheDirective&) = default;
};
struct ImmediateDirective {
  friend bool operator==(const ImmediateDirective&, const ImmediateDirective&) = default;
};
struct RemoteDirective {
  friend bool operator==(const RemoteDirective&, const RemoteDirective&) = default;
};

// A typed directive. Variant order: Fill, Bookmark, Index, FixedNow, Fragment, Background,
// Initial, NoCache, Immediate, Remote.
using IntermediateDirective =
    std::variant<FillDirective, BookmarkDirective, IndexDirective, FixedNowDirective,
                 FragmentDirective, BackgroundDirective, InitialDirective, NoCacheDirective,
                 ImmediateDirective, RemoteDirective>;

// The variant name: "Fill", "NoCache", ...
std::string_view directive_name(const IntermediateDirective& d);

// One directive call (`for name(args)`) checked and typed. The name matches exactly (case
// counts); number arguments must be number literals, string arguments string literals.
Result<IntermediateDirective> convert_directive(Directive directive);

// --- statements ------------------------------------------------------------------------------

struct ReadFrom {
  std::string name;
  friend bool operator==(const ReadFrom&, const ReadFrom&) = default;
};
struct LateralFrom {
  Expression expression;
  friend bool operator==(const LateralFrom&, const LateralFrom&) = default;
};
using IntermediateFromItem = std::variant<ReadFrom, LateralFrom>;

struct IntermediateOrderingKey {
  Expression expression;
  SortDirection direction = SortDirection::Ascending;
  friend bool operator==(const IntermediateOrderingKey&, const IntermediateOrderingKey&) = default;
};

struct IntermediateSelectStatement {
  std::optional<uint64_t> limit;
  std::vector<IntermediateFromItem> from;
  std::vector<Expression> select;  // `*` expanded, labels dropped
  std::vector<Expression> group_by;
  std::vector<IntermediateOrderingKey> order_by;
  std::vector<IntermediateDirective> directives;
  std::optional<Expression> where_clause;
  std::optional<Expression> having;
  uint64_t incoming_cols = 0;  // maintained by select planning
  bool distinct = false;
  friend bool operator==(const IntermediateSelectStatement&,
                         const IntermediateSelectStatement&) = default;
};

struct IntermediateDeleteStatement {
  std::vector<IntermediateDirective> directives;
  std::string from;
  std::optional<Expression> where_clause;
  friend bool operator==(const IntermediateDeleteStatement&,
                         const IntermediateDeleteStatement&) = default;
};

struct IntermediateExecStatement {
  std::vector<Expression> arguments;
  std::string procedure;  // as written; validation looks it up
  friend bool operator==(const IntermediateExecStatement&,
                         const IntermediateExecStatement&) = default;
};

struct IntermediateStatement;

// Only an `explain analyze` is ever converted.
struct IntermediateExplainStatement {
  std::unique_ptr<IntermediateStatement> inner;  // never null in a built statement

  IntermediateExplainStatement() = default;
  explicit IntermediateExplainStatement(IntermediateStatement statement);
  IntermediateExplainStatement(const IntermediateExplainStatement& other);  // deep
  IntermediateExplainStatement(IntermediateExplainStatement&&) noexcept = default;
  IntermediateExplainStatement& operator=(const IntermediateExplainStatement& other);
  IntermediateExplainStatement& operator=(IntermediateExplainStatement&&) noexcept = default;
  ~IntermediateExplainStatement();
  friend bool operator==(const IntermediateExplainStatement& a,
                         const IntermediateExplainStatement& b);
};

struct IntermediateStatement {
  // Variant order: Select, Delete, Exec, Explain.
  using Node = std::variant<IntermediateSelectStatement, IntermediateDeleteStatement,
                            IntermediateExecStatement, IntermediateExplainStatement>;
  Node node;
  friend bool operator==(const IntermediateStatement&, const IntermediateStatement&) = default;
};

// The diagnostic form used in internal failure messages: the record name and its fields in the
// order incoming_cols, from, select, where_clause, group_by, having, distinct, order_by, limit,
// directives; expressions as expression-language text.
std::string intermediate_select_debug(const IntermediateSelectStatement& statement);
// The diagnostic form of one directive, e.g. `Bookmark { every: 5 }`, `NoCache`.
std::string directive_debug(const IntermediateDirective& directive);

// Converts `statement` (consumed). The namespace is only read: one name resolution and one member
// list per `select *`. Steps run in a fixed order so that the same failure always wins: select
// items, ordering keys, limit, from items, where, group keys, having, directives.
Result<IntermediateStatement> into_intermediate_statement(Statement statement,
                                                          runtime::Namespace& ns);

// Every two-argument `bottom` aggregate call in the statement's expressions replaced by a
// `TopDesc` call with the same arguments (bottom-up); the rest moves unchanged.
IntermediateSelectStatement rewrite_bottom_calls(IntermediateSelectStatement statement);

// The patterns of a fragment directive compiled as one set; none for an empty list.
Result<std::optional<value::PatternSet>> compile_fragments(std::vector<std::string> patterns);

// Whether the statement holds an order-sensitive aggregate (last, first, top, bottom): none when
// it holds none, else whether a `bottom` call is among them.
std::optional<bool> order_sensitive_aggregations(const IntermediateSelectStatement& statement);

// Visits `node` and its subtree, each node before its children (call arguments, accessor base,
// indexer parts, array elements, object member values, lambda body, block bindings then result,
// condition then branches). `visit(const Expression&)` returns whether to descend into the node.
// Recurses once per tree level; parsed trees are bounded in height.
template <class F>
void for_each_node(const Expression& node, F&& visit) {
  if (!visit(node)) return;
  switch (node.kind()) {
    case expr::NodeKind::Constant:
    case expr::NodeKind::Variable: return;
    case expr::NodeKind::Accessor:
      for_each_node(node.as<Expression::Accessor>().target, visit);
      return;
    case expr::NodeKind::Indexer: {
      const auto& x = node.as<Expression::Indexer>();
      for_each_node(x.target, visit);
      for_each_node(x.index, visit);
      return;
    }
    case expr::NodeKind::Call:
      node.as<Expression::Call>().args.for_each(
          [&](const Expression& a) { for_each_node(a, visit); });
      return;
    case expr::NodeKind::Array:
      for (const Expression& e : node.as<Expression::Array>().elements) for_each_node(e, visit);
      return;
    case expr::NodeKind::Object:
      for (const auto& m : node.as<Expression::Object>().members) for_each_node(m.second, visit);
      return;
    case expr::NodeKind::Lambda: for_each_node(node.as<Expression::Lambda>().body, visit); return;
    case expr::NodeKind::Block: {
      const auto& b = node.as<Expression::Block>();
      for (const auto& binding : b.bindings) for_each_node(binding.second, visit);
      for_each_node(b.body, visit);
      return;
    }
    case expr::NodeKind::IfThenElse: {
      const auto& x = node.as<Expression::IfThenElse>();
      for_each_node(x.condition, visit);
      for_each_node(x.then_branch, visit);
      for_each_node(x.else_branch, visit);
      return;
    }
  }
}

// Calls `visit(const Expression&)` with each expression of the select in statement order: select
// columns, lateral items, where, group keys, ordering keys, having.
template <class F>
void for_each_select_expression(const IntermediateSelectStatement& s, F&& visit) {
  for (const Expression& e : s.select) visit(e);
  for (const IntermediateFromItem& item : s.from) {
    if (const auto* lateral = std::get_if<LateralFrom>(&item)) visit(lateral->expression);
  }
  if (s.where_clause) visit(*s.where_clause);
  for (const Expression& e : s.group_by) visit(e);
  for (const IntermediateOrderingKey& k : s.order_by) visit(k.expression);
  if (s.having) visit(*s.having);
}

}  // namespace oskel::queries
