#include "oskel/value/functions/interval_bucket.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace oskel::value {
namespace {

// floor for decimals: the integer part, one lower for a negative number with a fraction.
std::optional<Decimal> decimal_floor(const Decimal& q) {
  const Decimal t = q.trunc();
  if (!q.negative() || t.numerically_equal(q)) return t;
  return t.checked_sub(Decimal::from_u64(1));
}

constexpr double kMinAccuracy = 0.0000001;

constexpr double growth_factor(double c) { return (c + 1) / (1 - c); }

constexpr double plain_power(double x, int32_t n) {
  double r = x;
  for (int32_t i = 1; i < n; ++i) r *= x;
  return r;
}

// Stored powers: each is the product of successive multiplications, evaluated by the compiler
// with the same IEEE rounding as at run time, so continuing from one is bit for bit the plain
// product.
struct Checkpoint {
  int32_t exponent;
  double power;
};

template <size_t N>
constexpr std::array<Checkpoint, N> checkpoints(double x, std::array<int32_t, N> exponents) {
  std::array<Checkpoint, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = Checkpoint{exponents[i], plain_power(x, exponents[i])};
  return out;
}

constexpr double kGammaFine = growth_factor(0.01);   // 1.02020202020202
constexpr double kGammaCoarse = growth_factor(0.1);  // 1.2222222222222223

constexpr auto kFineCheckpoints = checkpoints<16>(
    kGammaFine,
    {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500});
constexpr auto kCoarseCheckpoints =
    checkpoints<9>(kGammaCoarse, {20, 50, 100, 150, 200, 250, 300, 350, 400});

template <size_t N>
double power_from(const std::array<Checkpoint, N>& table, double x, int32_t n) {
  size_t i = N;
  while (table[i - 1].exponent > n) --i;
  double r = table[i - 1].power;
  for (int32_t e = table[i - 1].exponent; e < n; ++e) r *= x;
  return r;
}

int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// The usual grid (whole ticks on a whole width, say) has every operand at one scale and small:
// then the bucket is integer arithmetic on the coefficients, with the answer the decimal steps
// give, at the same scale. Below 2^62 no step of theirs overflows, and their quotient is exact
// enough for its floor: it carries at least 28 digits in all, and a quotient with k whole digits
// comes from a width below 2^63 / 10^(k-1), so its distance to the next whole number (at least
// one over the width) is more than the half unit of its last digit that rounding may add. None
// when the operands are not of that form.
constexpr uint64_t kSmallCoefficient = uint64_t{1} << 62;

bool small_at(const Decimal& d, uint32_t scale) {
  return d.scale() == scale && d.hi() == 0 && d.lo() < kSmallCoefficient;
}

int64_t signed_coefficient(const Decimal& d) {
  const auto c = static_cast<int64_t>(d.lo());
  return d.negative() ? -c : c;
}

std::optional<Value> same_scale_interval(const Decimal& o, const Decimal& w, const Decimal& v) {
  const uint32_t s = w.scale();
  if (!small_at(o, s) || !small_at(w, s) || !small_at(v, s)) return std::nullopt;
  const int64_t d = signed_coefficient(v) - signed_coefficient(o);
  const auto width = static_cast<int64_t>(w.lo());
  int64_t q = d / width;
  if (d % width != 0 && d < 0) --q;
  const i128 r = static_cast<i128>(q) * width + signed_coefficient(o);
  const u128 magnitude = r < 0 ? static_cast<u128>(-r) : static_cast<u128>(r);
  return Value::decimal(*Decimal::from_parts(magnitude, s, r < 0));
}

}  // namespace

Value interval_by_decimal_steps(const Decimal& o, const Decimal& w, const Decimal& v) {
  auto d = v.checked_sub(o);
  if (!d) return Value::absent();
  auto q = d->checked_div(w);
  if (!q) return Value::absent();
  auto f = decimal_floor(*q);
  if (!f) return Value::absent();
  auto p = f->checked_mul(w);
  if (!p) return Value::absent();
  auto r = p->checked_add(o);
  if (!r) return Value::absent();
  return Value::decimal(*r);
}

double bucket_growth_factor(double accuracy) {
  return growth_factor(accuracy < kMinAccuracy ? kMinAccuracy : accuracy);
}

double power_by_plain_multiplication(double x, int32_t n) {
  if (n == 0) return 1;
  if (n < 0)
    return 1 / power_by_plain_multiplication(x, n == std::numeric_limits<int32_t>::min()
                                                    ? std::numeric_limits<int32_t>::max()
                                                    : -n);
  return plain_power(x, n);
}

double power_by_multiplication(double x, int32_t n) {
  if (n == 0) return 1;
  if (n == 1) return x;
  if (n < 0) {
    return 1 / power_by_multiplication(x, n == std::numeric_limits<int32_t>::min()
                                              ? std::numeric_limits<int32_t>::max()
                                              : -n);
  }
  if (x == kGammaFine && n > 50) return power_from(kFineCheckpoints, x, n);
  if (x == kGammaCoarse && n > 20) return power_from(kCoarseCheckpoints, x, n);
  return plain_power(x, n);
}

Value fn_interval(Value origin, Value width, Value value) {
  if (!origin.is_decimal() || !width.is_decimal() || !value.is_decimal()) return Value::absent();
  const Decimal o = origin.as_decimal();
  const Decimal w = width.as_decimal();
  const Decimal v = value.as_decimal();
  if (w.is_zero() || w.negative()) return Value::absent();
  if (auto fast = same_scale_interval(o, w, v)) return std::move(*fast);
  return interval_by_decimal_steps(o, w, v);
}

Value fn_bucket(Value value, Value accuracy) {
  if (!value.is_decimal() || !accuracy.is_decimal()) return Value::absent();
  const double v = value.as_decimal().to_double();
  const double a = accuracy.as_decimal().to_double();
  if (!(a > 0 && a < 1)) return Value::absent();
  if (v == 0) return Value::decimal(Decimal());
  const double gamma = bucket_growth_factor(a);
  const int32_t k = saturate_i32(std::ceil(std::log(std::fabs(v)) / std::log(gamma)));
  const int32_t below = k == std::numeric_limits<int32_t>::min() ? k : k - 1;
  const double h = power_by_multiplication(gamma, below);
  // In exactly this order (no fused multiply-add on the baseline ISA): the midpoint of h and
  // gamma x h.
  const double m = ((gamma * h) - h) * 0.5 + h;
  auto out = Decimal::from_double(v < 0 ? -m : m);
  if (!out) return Value::absent();
  return Value::decimal(*out);
}

}  // namespace oskel::value
