/*
 * Derives bounds on the 128-bit id from one comparison, or an empty result when it finds none.
 * comparison_bound matches a comparison between a target expression and an integer constant, on
 * either side. id_bound_probe tries it with the id itself, then with `timestamp(id)`, whose bound
 * it moves into the upper 64 bits of an id. From bounds are inclusive and To bounds exclusive,
 * which is why some operators add one to the constant.
 */
#include "oskel/value/expr/id_bound_probe.h"

namespace oskel::expr {
namespace {

using E = Expression;

// A number constant that is a whole, non-negative value fitting 128 bits.
std::optional<u128> integer_constant(const E& node) {
  const Constant* c = node.get_if<Constant>();
  if (c == nullptr || !c->is_num()) return std::nullopt;
  const value::Value v = c->to_value();
  if (v.is_uint128()) return v.as_uint128();
  if (!v.is_decimal()) return std::nullopt;
  auto n = v.as_decimal().to_u128();
  if (!n) return std::nullopt;
  return *n;
}

constexpr u128 kU128Max = ~u128{0};

// The largest u128 has no successor, so `id > max` and `id <= max` yield no bound rather than one
// wrapped round to 0.
std::optional<IdBound> bound(IdBound::Kind kind, u128 value, bool plus_one) {
  if (plus_one) {
    if (value == kU128Max) return std::nullopt;
    ++value;
  }
  return IdBound{kind, value};
}

}  // namespace

std::optional<IdBound> comparison_bound(const Expression& condition, const Expression& target) {
  const auto* call = condition.get_if<E::Call>();
  if (call == nullptr || call->target.form() != CallTarget::Form::Symbolic ||
      call->args.size() != 2) {
    return std::nullopt;
  }
  const Operator op = call->target.op();
  if (op != Operator::Equal && op != Operator::LessThan && op != Operator::LessOrEqual &&
      op != Operator::GreaterThan && op != Operator::GreaterOrEqual) {
    return std::nullopt;
  }
  using K = IdBound::Kind;
  // target op c
  if (auto c = integer_constant(call->args[1]); c && call->args[0] == target) {
    switch (op) {
      case Operator::Equal: return bound(K::Exact, *c, false);
      case Operator::GreaterOrEqual: return bound(K::From, *c, false);
      case Operator::GreaterThan: return bound(K::From, *c, true);
      case Operator::LessOrEqual: return bound(K::To, *c, true);
      default: return bound(K::To, *c, false);
    }
  }
  // c op target
  if (auto c = integer_constant(call->args[0]); c && call->args[1] == target) {
    // With the constant on the left the direction flips: `5 < id` gives From 6, and `5 >= id`
    // gives To 6.
    switch (op) {
      case Operator::Equal: return bound(K::Exact, *c, false);
      case Operator::GreaterOrEqual: return bound(K::To, *c, true);
      case Operator::GreaterThan: return bound(K::To, *c, false);
      case Operator::LessOrEqual: return bound(K::From, *c, false);
      default: return bound(K::From, *c, true);
    }
  }
  return std::nullopt;
}

std::optional<IdBounds> id_bound_probe(const Expression& conjunct) {
  const E id = E::variable(Variable::id());
  if (auto b = comparison_bound(conjunct, id)) return IdBounds{*b, std::nullopt};
  const E timestamp = E::call(CallTarget::by_name("timestamp"), Arguments<E>::of(E(id)));
  auto t = comparison_bound(conjunct, timestamp);
  if (!t) return std::nullopt;
  // A timestamp beyond 2^64 - 2 has no id range that expresses the comparison: left a filter.
  constexpr u128 kLargest = (u128{1} << 64) - 2;
  if (t->value > kLargest) return std::nullopt;
  // The lowest id of that timestamp has zero low bits. `timestamp(id) == 10` thus covers 10 << 64
  // up to, but excluding, 11 << 64; `timestamp(id) > 9` arrives here as From 10 and starts at the
  // same id.
  const u128 first = t->value << 64;
  switch (t->kind) {
    case IdBound::Kind::Exact:
      return IdBounds{IdBound{IdBound::Kind::From, first},
                      IdBound{IdBound::Kind::To, (t->value + 1) << 64}};
    case IdBound::Kind::From: return IdBounds{IdBound{IdBound::Kind::From, first}, std::nullopt};
    case IdBound::Kind::To: return IdBounds{IdBound{IdBound::Kind::To, first}, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace oskel::expr
