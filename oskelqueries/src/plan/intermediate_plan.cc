/*
 * Turns parsed statements into their intermediate form and refuses what that form cannot hold.
 * into_intermediate_statement picks the conversion by statement kind; convert_select does the most
 * work, expanding `*` through the namespace, converting expressions, reading the limit and passing
 * directives on to convert_directive. Conversions move pieces out of the parsed statement and stop
 * at the first refusal, which OSKEL_TRY hands to the caller. The remaining functions serve
 * converted statements: debug text, deep copies, rewriting `bottom` calls, compiling fragment
 * patterns and finding order-sensitive aggregations.
 */
#include "oskel/queries/plan/intermediate_plan.h"

#include <string>
#include <utility>

#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/std/panic.h"
#include "oskel/std/tree_fold.h"

namespace oskel::queries {
namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Constant;

Error query_error(std::string message) { return QueryRefusal::refused(std::move(message)); }

// T cannot be deduced from the message, so callers name the value type of the Result they return.
template <class T>
Result<T> refuse(std::string message) {
  return fail(query_error(std::move(message)));
}

// What a number literal denotes, as far as the count-taking clauses care.
enum class NumberClass : uint8_t { Count, TooBig, NotUnsigned };
// Starts as `NotUnsigned`, so a bare `return {}` in read_number_text rejects the literal. `count`
// has a meaning only together with `Count`.
struct NumberReading {
  NumberClass cls = NumberClass::NotUnsigned;
  uint64_t count = 0;
};

// Handles the forms a parsed number may take: decimal, 128-bit integer, then number text. `TooBig`
// is kept apart from `NotUnsigned` so that unsigned_argument can word the two refusals
// differently.
NumberReading read_number_text(std::string_view text) {
  value::Value v = Constant::parse_json(text);
  if (v.is_decimal()) {
    const value::Decimal d = v.as_decimal();
    if (auto n = expr::decimal_to_u64(d)) return {NumberClass::Count, *n};
    if (d.negative() && !d.is_zero()) return {};
    u128 c = d.coefficient();
    // Strips the `scale` fractional digits one by one; a nonzero digit means a fraction.
    // Coefficient 150 with scale 2 (1.50) drops a 0, then meets the 5 and is not unsigned. When
    // all of them are zero the value is whole, so it is reported as too big.
    for (uint32_t s = d.scale(); s > 0; --s, c /= 10) {
      if (c % 10 != 0) return {};
    }
    return {NumberClass::TooBig, 0};
  }
  if (v.is_uint128()) {
    const u128 n = v.as_uint128();
    if (n <= UINT64_MAX) return {NumberClass::Count, static_cast<uint64_t>(n)};
    return {NumberClass::TooBig, 0};
  }
  if (v.is_number_text()) {
    // Beyond the decimal form: whole when written with neither a fraction nor a negative
    // exponent, and then far above 2^64.
    const std::string_view t = v.as_number_text();
    // Held as text, `1e400` is too big, while `-1e400` and `1e-400` are not unsigned.
    if (t.starts_with('-') || t.find('.') != std::string_view::npos ||
        t.find("e-") != std::string_view::npos || t.find("E-") != std::string_view::npos) {
      return {};
    }
    return {NumberClass::TooBig, 0};
  }
  return {};
}

// The number literal `e` denotes, or none when `e` is not a number constant.
std::optional<NumberReading> number_argument(const ParsedExpression& e) {
  const Constant* c = e.get_if<Constant>();
  if (c == nullptr || !c->is_num()) return std::nullopt;
  return read_number_text(c->num_text());
}

// `directive` serves only the messages. An argument that is no number constant, such as a string,
// gets the same refusal as a negative or fractional number.
Result<uint64_t> unsigned_argument(const ParsedExpression& e, std::string_view directive) {
  const auto reading = number_argument(e);
  if (reading && reading->cls == NumberClass::Count) return reading->count;
  if (reading && reading->cls == NumberClass::TooBig) {
    return refuse<uint64_t>("the argument to `" + std::string(directive) +
                            "` is too big to be a valid timestamp");
  }
  return refuse<uint64_t>("the argument to `" + std::string(directive) +
                          "` must be an unsigned numeric value");
}

// D is default-constructed, so it must be a directive that has no settings to fill in.
template <class D>
Result<IntermediateDirective> without_arguments(const Directive& d) {
  if (!d.args.empty())
    return refuse<IntermediateDirective>("`" + d.name + "` does not accept any arguments");
  return IntermediateDirective(D{});
}

// The arguments are start, end, origin and interval, in that order. Only the end may be null,
// which leaves `range.end` unset for an open range; the others must be unsigned whole numbers.
Result<IntermediateDirective> convert_fill(const Directive& d) {
  if (d.args.size() != 4) return refuse<IntermediateDirective>("`fill` requires 4 arguments");
  FillDirective fill;
  fill.range.start = OSKEL_TRY(unsigned_argument(d.args[0], "fill"));
  const Constant* end = d.args[1].get_if<Constant>();
  if (end == nullptr || !end->is_null())
    fill.range.end = OSKEL_TRY(unsigned_argument(d.args[1], "fill"));
  fill.origin = OSKEL_TRY(unsigned_argument(d.args[2], "fill"));
  fill.interval = OSKEL_TRY(unsigned_argument(d.args[3], "fill"));
  return IntermediateDirective(std::move(fill));
}

// The text is parsed here, so a malformed index expression is refused during conversion and the
// directive holds a ready tree.
Result<IntermediateDirective> convert_index(const Directive& d) {
  if (d.args.size() != 1)
    return refuse<IntermediateDirective>("`index` must be given a single string argument");
  const Constant* c = d.args[0].get_if<Constant>();
  if (c == nullptr || !c->is_str())
    return refuse<IntermediateDirective>("the argument to `index` must be a string value");
  if (c->as_str().empty())
    return refuse<IntermediateDirective>("failed to parse predicate index expression");
  // A text the reader refuses says so in the predicate index's words, the reader's after them.
  value::IndexExpression read = OSKEL_TRY(value::predicate_index_expression(c->as_str()));
  return IntermediateDirective(IndexDirective{std::move(read)});
}

Result<IntermediateDirective> convert_bookmark(const Directive& d) {
  if (d.args.size() != 1)
    return refuse<IntermediateDirective>("`bookmark` must be given a single numeric argument");
  // Readers page by `every`: 0 would divide by zero there, so it is refused with the others.
  const auto reading = number_argument(d.args[0]);
  // The upper bound keeps the cast below exact: 4294967295 passes, 4294967296 is refused.
  if (!reading || reading->cls != NumberClass::Count || reading->count == 0 ||
      reading->count > UINT32_MAX) {
    return refuse<IntermediateDirective>("the argument to `bookmark` must be a numeric value");
  }
  return IntermediateDirective(BookmarkDirective{static_cast<uint32_t>(reading->count)});
}

Result<IntermediateDirective> convert_fixed_now(const Directive& d) {
  if (d.args.size() != 1)
    return refuse<IntermediateDirective>("`" + d.name +
                                         "` must be given a single numeric argument");
  return IntermediateDirective(FixedNowDirective{OSKEL_TRY(unsigned_argument(d.args[0], d.name))});
}

Result<IntermediateDirective> convert_fragment(const Directive& d) {
  if (d.args.empty())
    return refuse<IntermediateDirective>("fragment must be given at least one string argument");
  FragmentDirective fragment;
  for (const ParsedExpression& a : d.args) {
    const Constant* c = a.get_if<Constant>();
    if (c != nullptr && c->is_str()) fragment.patterns.push_back(c->as_str());
  }
  return IntermediateDirective(std::move(fragment));
}

// Order and duplicates are kept, so two equal directives give two entries. The first one refused
// ends the conversion.
Result<std::vector<IntermediateDirective>> convert_directives(std::vector<Directive> directives) {
  std::vector<IntermediateDirective> out;
  out.reserve(directives.size());
  for (Directive& d : directives) out.push_back(OSKEL_TRY(convert_directive(std::move(d))));
  return out;
}

// An absent clause stays absent and is no error; a present one that cannot be converted passes its
// error on.
Result<std::optional<Expression>> convert_optional(std::optional<ParsedExpression> e) {
  if (!e) return std::optional<Expression>();
  return std::optional<Expression>(OSKEL_TRY(expr::into_intermediate(std::move(*e))));
}

Result<std::vector<Expression>> convert_list(std::vector<ParsedExpression> list) {
  std::vector<Expression> out;
  out.reserve(list.size());
  for (ParsedExpression& e : list) out.push_back(OSKEL_TRY(expr::into_intermediate(std::move(e))));
  return out;
}

// Appends one accessor on `this` per member, in the order the metadata gives them: members `a` and
// `b` add `this.a` and `this.b`. It reads `s.from_clause`, so it must run before the source names
// are moved out.
Result<void> expand_star(const SelectStatement& s, runtime::Namespace& ns,
                         std::vector<Expression>& out) {
  if (s.from_clause.size() != 1 || !std::holds_alternative<NamedSource>(s.from_clause[0])) {
    return fail(
        query_error("`select *` syntax is only supported with a single named `from` source"));
  }
  const std::string& source = std::get<NamedSource>(s.from_clause[0]).name;
  auto unsupported = [&] {
    return fail(query_error("the `" + source + "` object does not support `select *` syntax"));
  };
  auto id = ns.resolve_name(source);
  // An unknown name and a known object without member metadata get the same refusal.
  if (!id) return unsupported();
  auto members = ns.take_by_id<runtime::ThisMembersMetadata>(*id);
  if (!members) return unsupported();
  for (std::string& name : *members) {
    out.push_back(
        Expression::accessor(Expression::variable(expr::Variable::this_()), std::move(name)));
  }
  return {};
}

// Owns the statement and empties it clause by clause. Select items must come first, since
// expand_star still needs the source name that step 4 moves away. The order also decides which
// refusal is reported when several clauses are bad.
Result<IntermediateSelectStatement> convert_select(SelectStatement s, runtime::Namespace& ns) {
  IntermediateSelectStatement out;
  // 1. Select items.
  for (SelectItem& item : s.select) {
    if (std::holds_alternative<StarColumn>(item)) {
      // The members land where the star stands, so `select a, *, b` keeps its column order.
      OSKEL_TRY(expand_star(s, ns, out.select));
    } else {
      out.select.push_back(
          OSKEL_TRY(expr::into_intermediate(std::move(std::get<Column>(item).value))));
    }
  }
  // 2. Ordering keys.
  for (OrderingKey& key : s.order_by) {
    out.order_by.push_back(IntermediateOrderingKey{
        OSKEL_TRY(expr::into_intermediate(std::move(key.key))),
        key.direction == OrderDirection::Descending ? SortDirection::Descending
                                                    : SortDirection::Ascending});
  }
  // 3. Limit.
  if (s.limit) {
    // Shares the number reader with the directives, but oversized, negative and fractional limits
    // all get one message here.
    const NumberReading reading = read_number_text(s.limit->text);
    if (reading.cls != NumberClass::Count) {
      return refuse<IntermediateSelectStatement>(
          "limits must be integers representable in 64 bits");
    }
    out.limit = reading.count;
  }
  // 4. From items.
  for (FromItem& item : s.from_clause) {
    if (auto* named = std::get_if<NamedSource>(&item)) {
      out.from.emplace_back(ReadFrom{std::move(named->name)});
    } else {
      out.from.emplace_back(LateralFrom{OSKEL_TRY(
          expr::into_intermediate(std::move(std::get<LateralCrossJoin>(item).expression)))});
    }
  }
  // 5. Where, group keys, having.
  out.where_clause = OSKEL_TRY(convert_optional(std::move(s.where_clause)));
  out.group_by = OSKEL_TRY(convert_list(std::move(s.group_by)));
  out.having = OSKEL_TRY(convert_optional(std::move(s.having)));
  // 6. Directives.
  out.directives = OSKEL_TRY(convert_directives(std::move(s.directives)));
  out.incoming_cols = 0;
  out.distinct = s.distinct;
  return out;
}

// Turns `bottom(2, x)` into a descending top with the same two arguments, a form that entry_of can
// handle. A call with another number of arguments is left as `Bottom`.
struct BottomToTopDesc {
  // Runs on a node after its children, so aggregate calls nested inside arguments are rewritten as
  // well.
  Expression post_visit(Expression node, const expr::NoScope*) {
    if (auto* call = node.get_if<Expression::Call>()) {
      if (call->target.form() == CallTarget::Form::Aggregate &&
          call->target.aggregation() == Aggregation::Bottom && call->args.size() == 2) {
        call->target = CallTarget::aggregate(Aggregation::TopDesc);
      }
    }
    return node;
  }
};

// When display_source reports failure, the placeholder replaces whatever it wrote to `out`, so no
// half-written text is shown.
std::string expression_debug(const Expression& e) {
  std::string out;
  if (!display_source(e, out)) out = "<expression>";
  return out;
}

std::string optional_debug(const std::optional<Expression>& e) {
  return e ? "Some(" + expression_debug(*e) + ")" : "None";
}

template <class T, class F>
std::string list_debug(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

// Only the quote and the backslash are escaped, so `a"b` prints as `"a\"b"`; other bytes pass
// through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Starts from directive_name and appends the settings, as in `Bookmark { every: 1000 }`. A
// directive that matches no branch prints as its bare name, such as `NoCache`.
std::string directive_debug(const IntermediateDirective& directive) {
  std::string out(directive_name(directive));
  if (const auto* f = std::get_if<FillDirective>(&directive)) {
    out += " { range: TimestampRange { start: " + std::to_string(f->range.start) + ", end: " +
           (f->range.end ? "Some(" + std::to_string(*f->range.end) + ")" : std::string("None")) +
           " }, origin: " + std::to_string(f->origin) +
           ", interval: " + std::to_string(f->interval) + " }";
  } else if (const auto* b = std::get_if<BookmarkDirective>(&directive)) {
    out += " { every: " + std::to_string(b->every) + " }";
  } else if (const auto* i = std::get_if<IndexDirective>(&directive)) {
    out += "(" + debug_quoted(i->predicate.to_text()) + ")";
  } else if (const auto* n = std::get_if<FixedNowDirective>(&directive)) {
    out += "(" + std::to_string(n->clock) + ")";
  } else if (const auto* fr = std::get_if<FragmentDirective>(&directive)) {
    out +=
        "(" + list_debug(fr->patterns, [](const std::string& p) { return debug_quoted(p); }) + ")";
  }
  return out;
}

// Absent clauses print as `None` and empty lists as `[]`, so the labels and their order are the
// same for each statement.
std::string intermediate_select_debug(const IntermediateSelectStatement& s) {
  std::string out =
      "IntermediateSelectStatement { incoming_cols: " + std::to_string(s.incoming_cols);
  out +=
      ", from: " + list_debug(s.from, [](const IntermediateFromItem& item) {
        if (const auto* read = std::get_if<ReadFrom>(&item))
          return "Read(" + debug_quoted(read->name) + ")";
        return "LateralCrossJoin(" + expression_debug(std::get<LateralFrom>(item).expression) + ")";
      });
  out += ", select: " + list_debug(s.select, expression_debug);
  out += ", where_clause: " + optional_debug(s.where_clause);
  out += ", group_by: " + list_debug(s.group_by, expression_debug);
  out += ", having: " + optional_debug(s.having);
  out += std::string(", distinct: ") + (s.distinct ? "true" : "false");
  out += ", order_by: " + list_debug(s.order_by, [](const IntermediateOrderingKey& k) {
           return "OrderingKey { expression: " + expression_debug(k.expression) +
                  ", direction: " + std::string(sort_direction_name(k.direction)) + " }";
         });
  out += ", limit: " + (s.limit ? "Some(" + std::to_string(*s.limit) + ")" : std::string("None"));
  out += ", directives: " + list_debug(s.directives, directive_debug) + " }";
  return out;
}

// Indexed by the variant's alternative number, so `kNames` must follow the order of the
// alternatives in IntermediateDirective. An alternative added there without its name here would
// shift the later names or read past the array.
std::string_view directive_name(const IntermediateDirective& d) {
  static constexpr std::string_view kNames[] = {"Fill",      "Bookmark",   "Index",   "FixedNow",
                                                "Fragment",  "Background", "Initial", "NoCache",
                                                "Immediate", "Remote"};
  return kNames[d.index()];
}

// Names are matched exactly, case included. The converters take `d` by const reference, so `n` is
// still intact for the message at the end.
Result<IntermediateDirective> convert_directive(Directive d) {
  const std::string& n = d.name;
  if (n == "fill") return convert_fill(d);
  if (n == "index") return convert_index(d);
  if (n == "remote") return without_arguments<RemoteDirective>(d);
  if (n == "initial") return without_arguments<InitialDirective>(d);
  if (n == "bookmark") return convert_bookmark(d);
  if (n == "fragment") return convert_fragment(d);
  if (n == "no_cache") return without_arguments<NoCacheDirective>(d);
  if (n == "fixed_now") return convert_fixed_now(d);
  if (n == "immediate") return without_arguments<ImmediateDirective>(d);
  if (n == "background") return without_arguments<BackgroundDirective>(d);
  return refuse<IntermediateDirective>("unrecognized directive `" + n + "`");
}

// Nodes of kind `Index` are the leaves and are copied by their id; operators then join the
// finished copies of their operands, so the new tree shares no nodes with `other`.
IndexDirective::IndexDirective(const IndexDirective& other) {
  using value::IndexExpression;
  // Rebuilt without recursion: predicate texts may chain any number of operators.
  std::optional<IndexExpression> copy = fold_tree<IndexExpression>(
      other.predicate,
      [](const IndexExpression& node) { return node.kind != IndexExpression::Kind::Index; },
      [](const IndexExpression& node) -> std::optional<IndexExpression> {
        return IndexExpression::index(node.id);
      },
      [](const IndexExpression& node, IndexExpression left, IndexExpression right) {
        return IndexExpression::join(node.kind, std::move(left), std::move(right));
      });
  if (!copy) panic("an index expression's operator lacks an operand");
  predicate = std::move(*copy);
}

// Copies into a temporary, then move-assigns it. The rvalue picks the move assignment; without
// one, this operator would call itself endlessly.
IndexDirective& IndexDirective::operator=(const IndexDirective& other) {
  if (this != &other) *this = IndexDirective(other);
  return *this;
}

// Explains nest at most as deep as the parser allows, so these recurse through a bounded chain.
IntermediateExplainStatement::IntermediateExplainStatement(IntermediateStatement statement)
    : inner(std::make_unique<IntermediateStatement>(std::move(statement))) {}
// Copies the inner statement in depth, so two explains do not share one. A moved-from source has a
// null `inner`, and its copy is null too.
IntermediateExplainStatement::IntermediateExplainStatement(
    const IntermediateExplainStatement& other)
    : inner(other.inner ? std::make_unique<IntermediateStatement>(*other.inner) : nullptr) {}
IntermediateExplainStatement& IntermediateExplainStatement::operator=(
    const IntermediateExplainStatement& other) {
  if (this != &other) *this = IntermediateExplainStatement(other);
  return *this;
}
// Defaulted here, where IntermediateStatement is complete, because unique_ptr needs the complete
// type to delete it.
IntermediateExplainStatement::~IntermediateExplainStatement() = default;

// If either side is null, they are equal only when both are; otherwise the statements are compared
// by value, not by address.
bool operator==(const IntermediateExplainStatement& a, const IntermediateExplainStatement& b) {
  if (!a.inner || !b.inner) return a.inner == b.inner;
  return *a.inner == *b.inner;
}

// `ns` is only consulted to expand `select *`; an explain passes it on for the statement inside
// it.
Result<IntermediateStatement> into_intermediate_statement(Statement statement,
                                                          runtime::Namespace& ns) {
  switch (statement.kind()) {
    case Statement::Kind::Select:
      return IntermediateStatement{
          OSKEL_TRY(convert_select(std::move(statement.as<SelectStatement>()), ns))};
    case Statement::Kind::Delete: {
      DeleteStatement& d = statement.as<DeleteStatement>();
      IntermediateDeleteStatement out;
      // Converted before the directives, so this refusal is the one reported when both are bad.
      out.where_clause = OSKEL_TRY(convert_optional(std::move(d.where_clause)));
      out.directives = OSKEL_TRY(convert_directives(std::move(d.directives)));
      out.from = std::move(d.from);
      return IntermediateStatement{std::move(out)};
    }
    case Statement::Kind::Exec: {
      ExecStatement& e = statement.as<ExecStatement>();
      IntermediateExecStatement out;
      out.arguments = OSKEL_TRY(convert_list(std::move(e.arguments)));
      out.procedure = std::move(e.procedure);
      return IntermediateStatement{std::move(out)};
    }
    case Statement::Kind::Explain: {
      ExplainStatement& ex = statement.as<ExplainStatement>();
      // Tested before `ex.query` is moved, so statement_debug can still print the whole statement.
      if (!ex.analyze) {
        return fail(UnsupportedStatementError::query_type(statement_debug(statement)).to_error());
      }
      // The parser bounds the nesting of explains, so this recursion is bounded too.
      IntermediateStatement inner =
          OSKEL_TRY(into_intermediate_statement(std::move(*ex.query), ns));
      return IntermediateStatement{IntermediateExplainStatement(std::move(inner))};
    }
  }
  return fail(UnsupportedStatementError::query_type(statement_debug(statement)).to_error());
}

// Visits the clauses that hold expressions; a named source has none. A clause left out would keep
// its `Bottom` calls, on which entry_of panics, so a new expression clause has to be added here
// too.
IntermediateSelectStatement rewrite_bottom_calls(IntermediateSelectStatement s) {
  BottomToTopDesc visitor;
  auto rewrite = [&](Expression& e) { e = expr::rewrite(std::move(e), visitor); };
  for (IntermediateFromItem& item : s.from) {
    if (auto* lateral = std::get_if<LateralFrom>(&item)) rewrite(lateral->expression);
  }
  for (Expression& e : s.select) rewrite(e);
  if (s.where_clause) rewrite(*s.where_clause);
  for (Expression& e : s.group_by) rewrite(e);
  if (s.having) rewrite(*s.having);
  for (IntermediateOrderingKey& k : s.order_by) rewrite(k.expression);
  return s;
}

// Moving each string selects the variant's owning alternative. A string_view would point into
// `patterns`, which ends with this call.
Result<std::optional<value::PatternSet>> compile_fragments(std::vector<std::string> patterns) {
  std::vector<std::variant<std::string, std::string_view>> texts;
  texts.reserve(patterns.size());
  for (std::string& p : patterns) texts.emplace_back(std::move(p));
  return value::compile_pattern_set(std::move(texts));
}

// Tells three cases apart: none without an order-sensitive aggregation, true when a `bottom` is
// among them, false otherwise. Thus `count(x)` gives none, `last(x)` gives false, and `last(x)`
// beside `bottom(2, y)` gives true.
std::optional<bool> order_sensitive_aggregations(const IntermediateSelectStatement& s) {
  bool any = false;
  bool bottom = false;
  for_each_select_expression(s, [&](const Expression& root) {
    for_each_node(root, [&](const Expression& node) {
      const auto* call = node.get_if<Expression::Call>();
      if (call != nullptr && call->target.form() == CallTarget::Form::Aggregate) {
        // `TopDesc` falls to the default, so a two-argument `bottom` is noticed only if
        // rewrite_bottom_calls has not run yet.
        switch (call->target.aggregation()) {
          case Aggregation::Bottom: bottom = true; [[fallthrough]];
          case Aggregation::Last:
          case Aggregation::First:
          case Aggregation::Top: any = true; break;
          default: break;
        }
      }
      return true;
    });
  });
  if (!any) return std::nullopt;
  return bottom;
}

}  // namespace oskel::queries
