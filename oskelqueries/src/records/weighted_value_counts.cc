#include "oskel/queries/records/weighted_value_counts.h"

#include <optional>

namespace oskel::queries {

namespace {

std::optional<value::Decimal> number_of(const Value& v) {
  if (v.is_decimal()) return v.as_decimal();
  if (v.is_uint128()) return value::Decimal::from_u128(v.as_uint128());
  return std::nullopt;
}

// A whole number (whatever its scale) from 0 to 2^64 - 1.
std::optional<std::uint64_t> weight_of(const Value& v) {
  const std::optional<value::Decimal> d = number_of(v);
  if (!d) return std::nullopt;
  if (d->is_zero()) return 0;
  if (d->negative()) return std::nullopt;
  auto whole = d->to_u128();
  if (!whole || *whole > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*whole);
}

Value evaluate(const expr::CompiledExpression& e, const EvaluationEnvironment& env,
               std::span<const Value> row) {
  return e.evaluate(e.now_slot() ? env.now : std::nullopt, row);
}

}  // namespace

void WeightedValueCounts::add(const EvaluationEnvironment& env, std::span<const Value> row) {
  const std::optional<value::Decimal> v = number_of(evaluate(value_, env, row));
  if (!v) return;
  const std::optional<std::uint64_t> w = weight_of(evaluate(weight_, env, row));
  if (!w) return;
  total_ += *w;
  counts_[*v] += *w;
}

}  // namespace oskel::queries
