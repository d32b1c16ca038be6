#include "oskel/value/functions/reduction_accumulators.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/value/functions/group_update.h"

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
  // Most rows repeat a key already seen: probe with the value as it came (often a view into
  // the record) and copy it only when it is new.
  if (!seen.insert_if_absent(std::span<const Value>(&v, 1))) ++count;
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

std::size_t DecimalNumericHash::operator()(const Decimal& d) const {
  u128 c = d.coefficient();
  if (c == 0) return GroupKeyHash::mix(0);
  std::uint32_t scale = d.scale();
  // Trailing zeros of the coefficient are dropped with the scale, so 1.50 and 1.5 hash alike;
  // most coefficients fit 64 bits, where the division is a multiplication.
  if ((c >> 64) == 0) {
    std::uint64_t small = static_cast<std::uint64_t>(c);
    while (scale > 0 && small % 10 == 0) {
      small /= 10;
      --scale;
    }
    c = small;
  } else {
    while (scale > 0 && c % 10 == 0) {
      c /= 10;
      --scale;
    }
  }
  const std::uint64_t lo = static_cast<std::uint64_t>(c);
  const std::uint64_t hi = static_cast<std::uint64_t>(c >> 64);
  std::uint64_t h = lo * 0x9e3779b97f4a7c15ULL;
  h ^= (hi + (static_cast<std::uint64_t>(scale) << 1) + (d.negative() ? 1 : 0)) *
       0xc2b2ae3d27d4eb4fULL;
  return GroupKeyHash::mix(h ^ (h >> 29));
}

Value PercentileAccumulator::finish(const Value& p) {
  std::vector<std::pair<Decimal, std::uint64_t>> counts(counts_.begin(), counts_.end());
  counts_ = {};
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return DecimalNumericLess{}(a.first, b.first); });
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
