#pragma once

// The syntax tree of one query: a `Statement` that owns every clause, name and expression the
// user wrote. Only the statement grammar (parse_query.h) builds statements; planning and the
// intermediate plan read them. The tree holds syntax only: no name in it has been resolved and
// nothing has been validated.
//
// Every expression is a parsed expression tree owned by value. Names are copies of the text of
// their identifier tokens, exactly as spelled (never case-folded, never empty).
//
// Invariants the grammar guarantees:
// - when `from_clause` is not empty its first item is `NamedSource` and every later item is a
//   `LateralCrossJoin`; `NamedSource` occurs nowhere else;
// - `limit`, when present, is the text of one number token;
// - an `ExplainStatement` may explain another explain, to a depth bounded by the parser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/value/expr/constant.h"
#include "oskel/value/expr/tree.h"

namespace oskel::queries {

using expr::ConstantNum;
using expr::ParsedExpression;

// `from name`: the source, exactly as its identifier was spelled.
struct NamedSource {
  std::string name;
  friend bool operator==(const NamedSource&, const NamedSource&) = default;
};

// `lateral expr`.
struct LateralCrossJoin {
  ParsedExpression expression;
  friend bool operator==(const LateralCrossJoin&, const LateralCrossJoin&) = default;
};

// Variant order: Named, LateralCrossJoin.
using FromItem = std::variant<NamedSource, LateralCrossJoin>;

// The bare `*` column.
struct StarColumn {
  friend bool operator==(const StarColumn&, const StarColumn&) = default;
};

// `expr [as label]`.
struct Column {
  std::optional<std::string> label;
  ParsedExpression value;
  friend bool operator==(const Column&, const Column&) = default;
};

// Variant order: Star, Column.
using SelectItem = std::variant<StarColumn, Column>;

enum class OrderDirection : uint8_t { Ascending = 0, Descending = 1 };

struct OrderingKey {
  ParsedExpression key;
  OrderDirection direction = OrderDirection::Ascending;
  friend bool operator==(const OrderingKey&, const OrderingKey&) = default;
};

// `for name` or `for name(args)`; `args` is empty for both `name` and `name()`. Directive
// arguments are kept exactly as parsed: neither statement walk rewrites them.
struct Directive {
  std::string name;
  std::vector<ParsedExpression> args;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct SelectStatement {
  std::vector<FromItem> from_clause;  // empty without `from`
  std::vector<SelectItem> select;     // written order; may be empty
  std::optional<ParsedExpression> where_clause;
  std::vector<ParsedExpression> group_by;
  std::optional<ParsedExpression> having;
  bool distinct = false;
  std::vector<OrderingKey> order_by;
  std::vector<Directive> directives;
  std::optional<ConstantNum> limit;  // the number literal's text; planning converts it
  friend bool operator==(const SelectStatement&, const SelectStatement&) = default;
};

struct DeleteStatement {
  std::string from;
  std::optional<ParsedExpression> where_clause;
  std::vector<Directive> directives;
  friend bool operator==(const DeleteStatement&, const DeleteStatement&) = default;
};

struct ExecStatement {
  std::string procedure;
  std::vector<ParsedExpression> arguments;
  friend bool operator==(const ExecStatement&, const ExecStatement&) = default;
};

struct Statement;

// `explain [analyze] statement`. The explained statement lives in its own allocation; copies
// are deep. Releasing a chain of nested explains does not recurse.
struct ExplainStatement {
  std::unique_ptr<Statement> query;  // never null in a built statement
  bool analyze = false;

  ExplainStatement() = default;
  ExplainStatement(Statement inner, bool analyze_flag);
  ExplainStatement(const ExplainStatement& other);
  ExplainStatement(ExplainStatement&&) noexcept = default;
  ExplainStatement& operator=(const ExplainStatement& other);
  ExplainStatement& operator=(ExplainStatement&& other) noexcept;
  ~ExplainStatement();

  friend bool operator==(const ExplainStatement& a, const ExplainStatement& b);
};

struct Statement {
  // Variant order: Select, Explain, Delete, Exec.
  using Node = std::variant<SelectStatement, ExplainStatement, DeleteStatement, ExecStatement>;
  enum class Kind : uint8_t { Select = 0, Explain = 1, Delete = 2, Exec = 3 };

  Node node;

  Statement() = default;
  Statement(SelectStatement s) : node(std::move(s)) {}   // NOLINT: implicit by design
  Statement(ExplainStatement s) : node(std::move(s)) {}  // NOLINT
  Statement(DeleteStatement s) : node(std::move(s)) {}   // NOLINT
  Statement(ExecStatement s) : node(std::move(s)) {}     // NOLINT

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  T& as() {
    return std::get<T>(node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(node);
  }

  // The statement with every visited expression replaced by its normalised form (and/or chains
  // balanced). Cannot fail.
  Statement normalize() &&;
  // The statement with the lambda parameters and `let` bindings of its visited expressions
  // numbered from `counter`, which the whole statement shares: numbers are distinct across the
  // statement and grow in visiting order. Cannot fail.
  Statement assign_parameter_ids(uint64_t& counter) &&;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// Both walks visit the same expressions in the same order: for a select the lateral-join
// expressions, the column values, `where_clause`, `group_by`, `having`, then the ordering keys;
// for a delete its `where_clause`; for an exec its arguments; for an explain the walk of the
// explained statement. Directive arguments, `limit`, `distinct` and every name are not visited.
// `visit` is called with each expression in that order (a mutable reference; it may replace it).
template <class F>
void for_each_statement_expression(Statement& statement, F&& visit);

// The diagnostic form used in internal failure messages: the variant name, the record name, and
// each field with its value in declaration order, e.g.
// `Delete(DeleteStatement { from: "s", where_clause: None, directives: [] })`.
std::string statement_debug(const Statement& statement);
// A compact form of a parsed expression used inside `statement_debug`.
std::string parsed_expression_debug(const ParsedExpression& expression);

// --- template definitions ------------------------------------------------------------------

template <class F>
void for_each_statement_expression(Statement& statement, F&& visit) {
  // Explains nest through their boxes; walk down the chain without recursing.
  Statement* s = &statement;
  while (auto* ex = std::get_if<ExplainStatement>(&s->node)) s = ex->query.get();
  if (auto* sel = std::get_if<SelectStatement>(&s->node)) {
    for (FromItem& item : sel->from_clause) {
      if (auto* join = std::get_if<LateralCrossJoin>(&item)) visit(join->expression);
    }
    for (SelectItem& item : sel->select) {
      if (auto* col = std::get_if<Column>(&item)) visit(col->value);
    }
    if (sel->where_clause) visit(*sel->where_clause);
    for (ParsedExpression& e : sel->group_by) visit(e);
    if (sel->having) visit(*sel->having);
    for (OrderingKey& k : sel->order_by) visit(k.key);
  } else if (auto* del = std::get_if<DeleteStatement>(&s->node)) {
    if (del->where_clause) visit(*del->where_clause);
  } else if (auto* exec = std::get_if<ExecStatement>(&s->node)) {
    for (ParsedExpression& e : exec->arguments) visit(e);
  }
}

}  // namespace oskel::queries
