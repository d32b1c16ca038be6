#include "oskel/value/functions/reduction_accumulators.h"

#include <optional>
#include <utility>

namespace oskel::value {

namespace {

// A whole decimal from 0 to 2^64 - 1, whatever its scale; a negative zero does not qualify.
std::optional<std::uint64_t> weight_of(const Value& v) {
  if (!v.is_decimal()) return std::nullopt;
  const Decimal d = v.as_decimal();
  if (d.negative()) return std::nullopt;
  if (d.trunc().compare(d) != 0) return std::nullopt;
  const auto whole = d.to_u128();
  if (!whole || *whole > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*whole);
}

}  // namespace

Value count_value(std::uint64_t count) { return Value::decimal(Decimal::from_u64(count)); }

void CountDistinctAccumulator::add(Value v) {
  if (v.is_absent()) return;
  Value key[1] = {std::move(v).into_owned_tree()};
  if (!seen.insert_owned_if_absent(key)) ++count;
}

void add_flattened(CountDistinctAccumulator& distinct, Value v) {
  if (v.is_absent()) return;
  if (!v.is_array()) {
    distinct.add(std::move(v));
    return;
  }
  // A view element is copied out; the array itself is dropped afterwards.
  for (const Value& element : v.as_elements()) distinct.add(element.to_owned());
}

Value MeanAccumulator::finish() {
  Value mean = sum.count() == 0 ? Value::absent() : numeric_mean(sum);
  sum = NumericSum();
  return mean;
}

void MinMaxAccumulator::add(Value v) {
  if (v.is_absent()) return;
  if (held.is_present()) {
    const std::strong_ordering o = Value::order(v, held);
    const bool replaces = wanted < 0 ? o < 0 : o > 0;
    if (!replaces) return;
  }
  held = std::move(v).into_owned_tree();
}

void PercentileAccumulator::add(const Value& value, const Value& weight) {
  if (!value.is_decimal()) return;
  const std::optional<std::uint64_t> w = weight_of(weight);
  if (!w) return;
  auto [it, inserted] = counts_.try_emplace(value.as_decimal(), 0);
  if (overflowed_) return;
  if (__builtin_add_overflow(total_, *w, &total_) ||
      __builtin_add_overflow(it->second, *w, &it->second)) {
    overflowed_ = true;
  }
}

Value PercentileAccumulator::finish(const Value& p) {
  Counts counts = std::move(counts_);
  counts_.clear();
  if (!p.is_decimal()) return Value::absent();
  const Decimal percent = p.as_decimal();
  if (percent.is_zero() || percent.negative()) return Value::absent();
  if (overflowed_) return Value::absent();
  const Decimal total = Decimal::from_u64(total_);
  const std::optional<Decimal> fraction = percent.checked_div(Decimal::from_u64(100));
  if (!fraction) return Value::absent();
  const std::optional<Decimal> target = fraction->checked_mul(total);
  if (!target) return Value::absent();
  Decimal running;
  for (const auto& [v, w] : counts) {
    const std::optional<Decimal> next = running.checked_add(Decimal::from_u64(w));
    if (!next) return Value::absent();
    running = *next;
    if (running.compare(*target) >= 0 || running.compare(total) == 0) return Value::decimal(v);
  }
  return Value::absent();
}

Accumulator clone_accumulator(const Accumulator& a) {
  return std::visit([](const auto& acc) -> Accumulator { return acc.clone(); }, a);
}

}  // namespace oskel::value
