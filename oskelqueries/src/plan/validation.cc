/*
 * Decides whether a converted statement may be planned, and answers with the message for the first
 * rule it breaks or with nullopt. `validate_statement` looks through explains and hands the inner
 * statement to the check for select, delete or exec; these walk the expression trees with small
 * predicates through `contains` and `any_in_select`. The order of the checks is part of the
 * behaviour, since it settles which message a statement with several faults gets. Planning relies
 * on the result: conditions refused here are panics in select and exec planning, so loosening a
 * rule means changing the planner as well. No state is kept between calls, and the statement is
 * not modified.
 */
#include "oskel/queries/plan/validation.h"

#include <string>
#include <utility>
#include <vector>

#include "oskel/queries/plan/select_planning.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/value/expr/equivalence.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/functions/call_arity.h"

namespace oskel::queries {
namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Constant;
using expr::Variable;
using Call = Expression::Call;
using Message = std::optional<std::string>;

// Null when the node is not a call, which the predicates below test before looking at the target.
const Call* as_call(const Expression& e) { return e.get_if<Call>(); }

bool is_aggregate(const Expression& e) {
  const Call* c = as_call(e);
  return c != nullptr && c->target.form() == CallTarget::Form::Aggregate;
}
bool is_aggregate_node(const Expression& e) { return is_aggregate(e); }
bool is_set_call(const Expression& e) {
  const Call* c = as_call(e);
  return c != nullptr && c->target.form() == CallTarget::Form::Set;
}
bool is_variable(const Expression& e, Variable::Form form) {
  const Variable* v = e.get_if<Variable>();
  return v != nullptr && v->form() == form;
}
bool is_record_variable(const Expression& e) {
  return is_variable(e, Variable::Form::This) || is_variable(e, Variable::Form::Id);
}
bool is_number_constant(const Expression& e) {
  const Constant* c = e.get_if<Constant>();
  return c != nullptr && c->is_num();
}
// `name(args...)` called by name with `arity` arguments.
const Call* named_call(const Expression& e, std::string_view name, size_t arity) {
  const Call* c = as_call(e);
  if (c == nullptr || c->target.form() != CallTarget::Form::ByName || c->target.name() != name ||
      c->args.size() != arity) {
    return nullptr;
  }
  return c;
}
// `f(id())`.
bool is_call_of_id(const Expression& e, std::string_view name) {
  const Call* c = named_call(e, name, 1);
  return c != nullptr && is_variable(c->args[0], Variable::Form::Id);
}

// Whether any node of `root` satisfies `pred`.
template <class P>
bool contains(const Expression& root, P&& pred) {
  // Returning false keeps the walk out of a node's children, but siblings may still be visited.
  // The test of `found` at the top spares the predicate those visits.
  bool found = false;
  for_each_node(root, [&](const Expression& n) {
    if (found) return false;
    if (pred(n)) found = true;
    return !found;
  });
  return found;
}

// Covers the expressions that `for_each_select_expression` hands out, and skips the search in the
// remaining ones after the first match.
template <class P>
bool any_in_select(const IntermediateSelectStatement& s, P&& pred) {
  bool found = false;
  for_each_select_expression(s, [&](const Expression& e) {
    if (!found) found = contains(e, pred);
  });
  return found;
}

// Zero takes the plural too: "0 arguments", "1 argument", "2 arguments".
std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Names and arities of every call of one expression: a wrong argument count wins over an
// unknown name; the first of each kind in walk order is reported.
Message check_functions(const Expression& root) {
  // An unknown name is only noted and the walk goes on, because a wrong count further along must
  // replace it. If `f` takes one argument, `nosuch(x) + f(x, y)` is reported for `f`. This
  // precedence holds within one expression; between expressions the caller's order decides.
  Message mismatch;
  Message unknown;
  for_each_node(root, [&](const Expression& n) {
    const Call* c = as_call(n);
    if (c == nullptr || mismatch) return !mismatch;
    auto expected = value::call_arity(c->target);
    if (!expected) {
      if (!unknown) unknown = "function `" + call_display_name(c->target) + "` is unknown";
    } else if (*expected != c->args.size()) {
      mismatch = "function `" + call_display_name(c->target) + "` expects " +
                 std::to_string(*expected) + " argument" + plural(*expected);
    }
    return true;
  });
  return mismatch ? mismatch : unknown;
}

// Positions count from 1, while the argument lists are indexed from 0, so position 2 describes
// `args[1]`.
std::string argument_kind_message(const std::string& name, uint64_t position,
                                  std::string_view kind) {
  switch (position) {
    case 1: return "first argument to function `" + name + "` must be a " + std::string(kind);
    case 2: return "second argument to function `" + name + "` must be a " + std::string(kind);
    case 3: return "third argument to function `" + name + "` must be a " + std::string(kind);
    default:
      return "`" + name + "` function argument in position " + std::to_string(position) +
             " must be a " + std::string(kind);
  }
}

// The rank and count arguments of percentile and top/bottom must be number constants, and the
// count of top/bottom a whole number that fits 64 bits.
Message check_argument_kinds(const Expression& root) {
  Message first;
  for_each_node(root, [&](const Expression& n) {
    if (first) return false;
    const Call* c = as_call(n);
    if (c == nullptr || c->target.form() != CallTarget::Form::Aggregate) return true;
    const Aggregation a = c->target.aggregation();
    // The size tests guard the access to `args[1]` and leave other shapes alone. A percentile rank
    // may be any number constant, while a row count must also pass `constant_count`: `top(x, "3")`
    // fails as not a number, and `top(x, 18446744073709551616)` fails as one too large for 64
    // bits.
    const bool ranked =
        (a == Aggregation::Percentile && c->args.size() == 3) ||
        ((a == Aggregation::Top || a == Aggregation::TopDesc || a == Aggregation::Bottom) &&
         c->args.size() == 2);
    if (ranked && !is_number_constant(c->args[1])) {
      first = argument_kind_message(call_display_name(c->target), 2, "number");
    } else if (ranked && a != Aggregation::Percentile && !constant_count(c->args[1])) {
      // The count of rows to keep: planning reads it exactly so.
      first = argument_kind_message(call_display_name(c->target), 2,
                                    "whole number representable in 64 bits");
    }
    return !first;
  });
  return first;
}

// Every `this()` and `id()` of `root` lies inside an aggregate's arguments or inside a subtree
// equivalent to a group key.
// With `set_calls`, a set-function call outside the keys and aggregates fails as well.
bool refers_only_to_groups(const Expression& root, const std::vector<Expression>& keys,
                           bool set_calls = false) {
  // With the key `this().a`, the expression `this().a + sum(this().b)` passes, while a bare
  // `this().b` fails when the walk reaches its `this()`. With no keys at all, a record read must
  // sit inside an aggregate.
  bool failed = false;
  for_each_node(root, [&](const Expression& n) {
    if (failed) return false;
    for (const Expression& key : keys) {
      // This has to come before the record test, because a key can itself be `id()` or contain
      // `this()`. Returning false skips the matched subtree and lets the walk go on elsewhere.
      if (expr::expressions_equivalent(n, key)) return false;
    }
    if (is_aggregate(n)) return false;
    if (is_record_variable(n) || (set_calls && is_set_call(n))) {
      failed = true;
      return false;
    }
    return true;
  });
  return !failed;
}

// The arguments are searched rather than the call itself, which would otherwise match.
// `sum(max(x))` is nested, `sum(x) + max(y)` is not.
bool has_nested_aggregate(const Expression& root) {
  return contains(root, [](const Expression& n) {
    if (!is_aggregate(n)) return false;
    bool nested = false;
    as_call(n)->args.for_each(
        [&](const Expression& a) { nested = nested || contains(a, is_aggregate_node); });
    return nested;
  });
}

// The shape is fixed: one source, ordering by `id()` alone in either direction, and three columns
// in a set order. A lateral join counts as a second from item and is refused as well.
Message check_bookmark(const IntermediateSelectStatement& s) {
  if (s.distinct) return "`for bookmark` is not compatible with `distinct` clauses";
  if (!s.group_by.empty()) return "`for bookmark` is not compatible with `group by` clauses";
  if (s.having) return "`for bookmark` is not compatible with `having` clauses";
  if (s.limit) return "`for bookmark` is not compatible with `limit` clauses";
  if (s.from.size() != 1 || !std::holds_alternative<ReadFrom>(s.from[0])) {
    return "`for bookmark` may only be used on queries that select from a single source";
  }
  if (s.order_by.size() != 1 || !is_variable(s.order_by[0].expression, Variable::Form::Id)) {
    return "`for bookmark` may only be used with `order by` clauses over `id()`";
  }
  if (s.select.size() != 3 || !is_call_of_id(s.select[0], "timestamp") ||
      !is_call_of_id(s.select[1], "sequence") || !is_variable(s.select[2], Variable::Form::This)) {
    return "`for bookmark` may only be used on queries that select exactly `timestamp(id()), "
           "sequence(id()), this()`";
  }
  return std::nullopt;
}

Message check_fill(const IntermediateSelectStatement& s, const FillDirective& fill) {
  static constexpr std::string_view kNotGrouped =
      "`fill()` can only be used in queries that `group by interval(..)`";
  // The empty test must come first, as `group_by[0]` needs an element. The expected form is
  // `interval(origin, width, timestamp(id()))`.
  const Call* interval = s.group_by.empty() ? nullptr : named_call(s.group_by[0], "interval", 3);
  if (interval == nullptr) return std::string(kNotGrouped);
  const auto origin = constant_count(interval->args[0]);
  const auto width = constant_count(interval->args[1]);
  // For `group by interval(0, 60, timestamp(id()))` the directive must carry origin 0 and interval
  // 60. Arguments that are not whole-number constants give nullopt and are refused before the
  // values are compared.
  if (!origin || !width || *origin != fill.origin || *width != fill.interval) {
    return "the origin and interval arguments to the `fill` directive must match the `interval` "
           "grouping";
  }
  if (!is_call_of_id(interval->args[2], "timestamp")) return std::string(kNotGrouped);
  // The filled rows carry the interval and the aggregates only.
  if (s.group_by.size() != 1)
    return "`fill()` can only be used in queries whose only group key is `interval(..)`";
  return std::nullopt;
}

// Directives that shape the read of a source need one, and one index restricts it at most.
Message check_read_directives(const std::vector<IntermediateDirective>& directives,
                              bool has_source) {
  size_t indexes = 0;
  for (const IntermediateDirective& d : directives) {
    const bool index = std::holds_alternative<IndexDirective>(d);
    if (!has_source && index)
      return "`for index` may only be used on queries that read from a source";
    if (!has_source && std::holds_alternative<FragmentDirective>(d)) {
      return "`for fragment` may only be used on queries that read from a source";
    }
    // The increment comes before the comparison: the first index makes the count 1 and passes, the
    // second makes it 2 and is refused.
    if (index && ++indexes > 1) return "`for index` may only be given once";
  }
  return std::nullopt;
}

// `validate_select` runs this twice. The first pass ignores set calls, so that a missing lateral
// declaration can be reported by its own message; the second pass, after that check, refuses set
// calls outside keys and aggregates.
Message check_group_keys(const IntermediateSelectStatement& s, bool set_calls) {
  for (const Expression& col : s.select) {
    if (!refers_only_to_groups(col, s.group_by, set_calls)) {
      return "in aggregate queries, `select` columns can only refer to group keys or aggregate "
             "functions";
    }
  }
  if (s.having && !refers_only_to_groups(*s.having, s.group_by, set_calls)) {
    return "in aggregate queries, `having` clauses can only refer to group keys or aggregate "
           "functions";
  }
  for (const IntermediateOrderingKey& k : s.order_by) {
    if (!refers_only_to_groups(k.expression, s.group_by, set_calls)) {
      return "in aggregate queries, `order by` keys can only refer to group keys or aggregate "
             "functions";
    }
  }
  return std::nullopt;
}

Message validate_select(const IntermediateSelectStatement& s) {
  Message m;
  // `m` is shared by both uses below. After the first failure the other expressions are skipped,
  // and the second use starts only when the first has left `m` empty.
  auto each = [&](auto&& check) {
    for_each_select_expression(s, [&](const Expression& e) {
      if (!m) m = check(e);
    });
    return m;
  };
  // 1, 2. Calls.
  if (each(check_functions)) return m;
  // Runs after the arity check, so a call with the wrong number of arguments is reported for that
  // and not for the kind of an argument.
  if (each(check_argument_kinds)) return m;
  // 3. Having without aggregation.
  const bool aggregate_query = !s.group_by.empty() || any_in_select(s, is_aggregate_node);
  if (s.having && !aggregate_query) return "a `having` clause can only appear in aggregate queries";
  // 4. Distinct ordering.
  if (s.distinct) {
    // Planning sorts after duplicates are removed, when rows that differed only in an unlisted key
    // may have been merged. The comparison is plain equality, not the equivalence used for group
    // keys.
    for (const IntermediateOrderingKey& k : s.order_by) {
      bool listed = false;
      for (const Expression& col : s.select) listed = listed || col == k.expression;
      if (!listed) {
        return "`order by` clauses in `select distinct` queries can only refer to columns in the "
               "`select` list";
      }
    }
  }
  // 5. Scalar queries.
  if (s.from.empty() && any_in_select(s, is_record_variable)) {
    // Without a source there is no record for `this()` or `id()` to stand for.
    return "scalar queries cannot refer to record fields including `this()` or `id()`";
  }
  // 6. Group keys.
  if (aggregate_query) {
    if (Message failed = check_group_keys(s, false)) return failed;
  }
  // 7. Raw columns.
  if (any_in_select(s,
                    [](const Expression& n) { return is_variable(n, Variable::Form::Column); })) {
    return "supported sources do not expose raw columns directly, so `col(n)` cannot appear in "
           "queries";
  }
  // 8. Lateral items and set functions.
  std::vector<const Expression*> laterals;
  // The list holds pointers into `s`, which stays unchanged for the whole call.
  for (const IntermediateFromItem& item : s.from) {
    if (const auto* lateral = std::get_if<LateralFrom>(&item)) {
      if (!is_set_call(lateral->expression))
        return "the `from ... lateral` clause only accepts set functions";
      laterals.push_back(&lateral->expression);
    }
  }
  // Planning replaces each call equivalent to a lateral item by that join's element column, so an
  // undeclared one would have no column to become. Nested calls are visited too:
  // `unnest(unnest(x))` needs both the inner and the outer call declared.
  if (any_in_select(s, [&](const Expression& n) {
        if (!is_set_call(n)) return false;
        for (const Expression* l : laterals) {
          if (expr::expressions_equivalent(n, *l)) return false;
        }
        return true;
      })) {
    return "set functions must be declared in a `from ... lateral` clause";
  }
  // A set function over a group key still gives one value per element, not per group: the
  // grouping carries no such column, so it may stand only as a key or inside an aggregate.
  if (aggregate_query) {
    if (Message failed = check_group_keys(s, true)) return failed;
  }
  // 9, 10. top() and bottom().
  bool top = false;
  bool bottom = false;
  bool other = false;
  bool mismatched = false;
  const Call* first_ranked = nullptr;
  // Collects which kinds of aggregation occur and compares the arguments of ranked calls with
  // those of the first one found. It walks into aggregate arguments as well, so a nested aggregate
  // is counted here before the check that refuses nesting.
  for_each_select_expression(s, [&](const Expression& e) {
    for_each_node(e, [&](const Expression& n) {
      if (!is_aggregate(n)) return true;
      const Call* c = as_call(n);
      const Aggregation a = c->target.aggregation();
      if (a == Aggregation::Top) {
        top = true;
      } else if (a == Aggregation::Bottom) {
        bottom = true;
      } else {
        other = true;
      }
      if ((a == Aggregation::Top || a == Aggregation::Bottom) && c->args.size() == 2) {
        if (first_ranked == nullptr) {
          // The first ranked call is the reference for the rest. Planning builds one limit for the
          // query from one value and one count, so `top(x, 3)` beside `top(x, 5)` could not both
          // be answered.
          first_ranked = c;
        } else if (!expr::expressions_equivalent(c->args[0], first_ranked->args[0]) ||
                   !expr::expressions_equivalent(c->args[1], first_ranked->args[1])) {
          mismatched = true;
        }
      }
      return true;
    });
  });
  // Kinds are added up, not calls: two `top()` calls make 1 and pass, `sum()` with `max()` is
  // `other` alone and passes, and `top()` with `sum()` makes 2 and is refused.
  if (int(top) + int(bottom) + int(other) >= 2) {
    return "when `top()` or `bottom()` appears, it must be the only aggregation in the query";
  }
  if (mismatched) return "all occurrences of `top()` or `bottom()` must have the same arguments";
  // 11, 12. Directives.
  const FillDirective* fill = nullptr;
  bool bookmark = false;
  for (const IntermediateDirective& d : s.directives) {
    bookmark = bookmark || std::holds_alternative<BookmarkDirective>(d);
    if (fill == nullptr) fill = std::get_if<FillDirective>(&d);
  }
  if (bookmark) {
    if (Message b = check_bookmark(s)) return b;
  }
  if (fill != nullptr) {
    if (Message f = check_fill(s, *fill)) return f;
  }
  // A select with an empty from list has no read to shape, which is what the second argument
  // reports.
  if (Message r = check_read_directives(s.directives, !s.from.empty())) return r;
  // 13. Aggregates in keys and filters.
  for (const Expression& key : s.group_by) {
    if (contains(key, is_aggregate_node))
      return "aggregate functions are not permitted in `group by` clauses";
  }
  // The where clause is applied by the read or by the filter after the joins, both ahead of the
  // grouping, when no aggregate has a value yet.
  if (s.where_clause && contains(*s.where_clause, is_aggregate_node)) {
    return "aggregate functions are not permitted in `where` clauses";
  }
  // 14. Nested aggregates.
  if (any_in_select(s, [](const Expression& n) { return has_nested_aggregate(n); })) {
    // Planning moves an aggregate's argument into a column computed by the read, where an inner
    // aggregate could not be evaluated.
    return "aggregate functions cannot appear in arguments to other aggregate functions";
  }
  return std::nullopt;
}

// For delete conditions and exec arguments, whose plans have neither a grouping nor a lateral join
// to supply such values.
Message check_context(const Expression& e) {
  if (contains(e, is_aggregate_node))
    return "aggregate functions are not permitted in this context";
  if (contains(e, is_set_call)) return "set functions are not permitted in this context";
  return std::nullopt;
}

Message validate_delete(const IntermediateDeleteStatement& d) {
  if (d.where_clause) {
    if (Message m = check_functions(*d.where_clause)) return m;
    if (Message m = check_context(*d.where_clause)) return m;
  }
  // A delete names its source, so the directives that need one are accepted and just a repeated
  // index is refused.
  return check_read_directives(d.directives, true);
}

Message validate_exec(const IntermediateExecStatement& e, runtime::Namespace& ns) {
  // Calls are checked before the procedure is looked up, so a bad call is reported even when the
  // procedure does not exist.
  for (const Expression& a : e.arguments) {
    if (Message m = check_functions(a)) return m;
  }
  auto id = ns.resolve_name(e.procedure);
  // A failed name lookup is turned into the same result type, so one test covers both an unknown
  // name and a name without procedure metadata. `plan_exec` repeats the two lookups and panics if
  // either fails.
  auto metadata = id ? ns.take_by_id<runtime::StoredProcedureMetadata>(*id)
                     : Result<runtime::StoredProcedureMetadataValue>(std::unexpected(id.error()));
  if (!metadata) return "the procedure `" + e.procedure + "` does not exist";
  if (metadata->arity != e.arguments.size()) {
    return "the procedure `" + e.procedure + "` requires " + std::to_string(metadata->arity) +
           " argument" + plural(metadata->arity);
  }
  for (const Expression& a : e.arguments) {
    if (Message m = check_context(a)) return m;
  }
  // A separate loop, so that an aggregate or set function in any argument is reported ahead of a
  // record reference in an earlier one.
  for (const Expression& a : e.arguments) {
    if (contains(a, is_record_variable)) {
      return "`exec` queries cannot refer to record fields including `this()` or `id()`";
    }
  }
  return std::nullopt;
}

}  // namespace

// The name shown in messages. Each form has its own accessor on the target, so the operator symbol
// is read after the switch, for the symbolic form alone. A set call is shown as `unnest`.
std::string call_display_name(const CallTarget& target) {
  switch (target.form()) {
    case CallTarget::Form::ByName: return target.name();
    case CallTarget::Form::Aggregate:
      return std::string(expr::aggregation_function_name(target.aggregation()));
    case CallTarget::Form::Set: return "unnest";
    case CallTarget::Form::Symbolic: break;
  }
  return std::string(expr::operator_symbol(target.op()));
}

std::optional<std::string> validate_statement(const IntermediateStatement& statement,
                                              runtime::Namespace& ns) {
  // Explains are peeled off in a loop, so an explained statement has to meet the same rules as one
  // that is run. What remains after the select and delete tests must be an exec, since `std::get`
  // throws on any other alternative.
  const IntermediateStatement* s = &statement;
  while (const auto* ex = std::get_if<IntermediateExplainStatement>(&s->node)) s = ex->inner.get();
  if (const auto* sel = std::get_if<IntermediateSelectStatement>(&s->node))
    return validate_select(*sel);
  if (const auto* del = std::get_if<IntermediateDeleteStatement>(&s->node))
    return validate_delete(*del);
  return validate_exec(std::get<IntermediateExecStatement>(s->node), ns);
}

}  // namespace oskel::queries
