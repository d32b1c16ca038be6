/*
 * Helpers that inspect and build plan expressions and blocks: accessor paths from `this()`, the
 * message expression, the test for cacheable aggregations and the texts of group keys. The small
 * matchers at the top recognize variables, named calls and whole numbers, and key_text combines
 * them so that equivalent `interval` keys get one text.
 */
#include "oskel/queries/plan/plan_utils.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "oskel/std/panic.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {

namespace {

using expr::CallTarget;
using expr::Variable;

Expression this_node() { return Expression::variable(Variable::this_()); }

bool is_variable(const Expression& e, Variable::Form form) {
  const auto* v = e.get_if<Variable>();
  return v != nullptr && v->form() == form;
}

// Name and argument count must both match, so callers may index `args` up to `arity` without
// further checks.
bool is_named_call(const Expression& e, std::string_view name, size_t arity) {
  const auto* c = e.get_if<Expression::Call>();
  return c != nullptr && c->target.form() == CallTarget::Form::ByName && c->target.name() == name &&
         c->args.size() == arity;
}

// A number constant holding a whole number that fits in 64 bits (digits only, as the tokenizer
// keeps them; leading zeros allowed).
std::optional<uint64_t> whole_number(const Expression& e) {
  const auto* c = e.get_if<expr::Constant>();
  if (c == nullptr || !c->is_num()) return std::nullopt;
  const std::string& text = c->num_text();
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits and fit: 1.5 stops at the point and is refused, and a number
  // above 64 bits sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool is_timestamp_of_id(const Expression& e) {
  if (!is_named_call(e, "timestamp", 1)) return false;
  return is_variable(e.as<Expression::Call>().args[0], Variable::Form::Id);
}

std::string key_text(const Expression& key) {
  std::string out;
  if (is_named_call(key, "interval", 3)) {
    const auto& args = key.as<Expression::Call>().args;
    std::optional<uint64_t> origin = whole_number(args[0]);
    std::optional<uint64_t> width = whole_number(args[1]);
    // A zero width is excluded because the origin is reduced modulo the width; such keys keep
    // their source text.
    if (origin && width && *width != 0 && is_timestamp_of_id(args[2])) {
      out += "interval(#";
      // Origins a whole number of widths apart share a text: with width 5, origins 2, 7 and 12 all
      // give interval(#2,5,...).
      out += std::to_string(*origin % *width);
      out += ',';
      out += std::to_string(*width);
      out += ',';
      expr::display_source(args[2], out);
      out += ')';
      return out;
    }
  }
  expr::display_source(key, out);
  return out;
}

}  // namespace

std::vector<std::string> accessor_path_from_this(Expression expression) {
  std::vector<std::string> path;
  Expression current = std::move(expression);
  // Peels accessors from the outside in, so `this().a.b` collects b, then a, and the reversal
  // below restores a, b. Plain `this()` gives an empty path.
  while (auto* access = current.get_if<Expression::Accessor>()) {
    path.push_back(std::move(access->name));
    // Moved to a local first, because `access` points into `current`, which the next line
    // overwrites.
    Expression base = std::move(access->target);
    current = std::move(base);
  }
  if (!is_variable(current, Variable::Form::This))
    panic("expr must be an accessor path from `this()`");
  std::reverse(path.begin(), path.end());
  return path;
}

Expression message_expression() {
  // Builds coalesce over `@m` and `@mt` of `this()`, with `@m` as the first choice.
  return Expression::call(
      CallTarget::by_name("coalesce"),
      expr::Arguments<Expression>::of(Expression::accessor(this_node(), "@m"),
                                      Expression::accessor(this_node(), "@mt")));
}

// True if at least one block aggregates and none is a fill or memoize block. Filter, Grouping,
// Sort gives true; Grouping, Fill gives false, as does an empty list.
bool blocks_are_cacheable_aggregation(const std::deque<Block>& blocks) {
  bool aggregation = false;
  for (const Block& b : blocks) {
    switch (b.kind()) {
      case BlockKind::Reducer:
      case BlockKind::Grouping:
      case BlockKind::WindowedGrouping:
      case BlockKind::ShortCircuitingReducer: aggregation = true; break;
      case BlockKind::Fill:
      case BlockKind::WindowedFill:
      // Returns at once, so an aggregation seen earlier does not count.
      case BlockKind::Memoize: return false;
      default: break;
    }
  }
  return aggregation;
}

// One text per key in the same order, repeated keys included, so positions still match `keys`.
std::vector<std::string> group_key_texts(const std::vector<Expression>& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const Expression& k : keys) texts.push_back(key_text(k));
  return texts;
}

}  // namespace oskel::queries
