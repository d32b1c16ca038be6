/*
 * Does exact decimal arithmetic on a 96-bit coefficient, a scale from 0 to 28 and a sign. Sums,
 * products and remainders are computed without loss in 256 bits and then handed to reduce, which
 * drops digits with half-to-even rounding until the result fits. Division produces its digits one
 * at a time in 128 bits and uses reduce only when it rounds up. Results that cannot fit even at
 * scale 0 come back as an empty optional, and values are immutable in these methods, with each
 * operation returning a new one.
 */
#include <algorithm>
#include "oskel/std/error_table.h"
#include "oskel/value/value/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace oskel::value {

namespace {

// A decimal with a fraction (or a negative one) asked for as an integer; callers that take a
// user's value check it first, so reaching this is the engine's fault.
class DecimalError : public TableError<DecimalError> {
 public:
  enum class Kind : int { NotUnsigned, NotSigned };
  static constexpr const ErrorDomain& kDomain = kDecimalDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NotUnsigned", "failed to convert decimal into unsigned integer"},
      {"NotSigned", "failed to convert decimal into signed integer"},
  };
  static Error of(Kind kind) { return DecimalError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr std::array<u128, 39> make_pow10() {
  std::array<u128, 39> t{};
  u128 p = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = p;
    // The last pass multiplies once beyond 10^38 and wraps, which is defined for unsigned values;
    // that product is not stored.
    p *= 10;
  }
  return t;
}
constexpr std::array<u128, 39> kPow10 = make_pow10();

// A 256-bit unsigned integer, just enough for exact intermediate results: aligned sums
// (< 2^191) and products (< 2^192) of 96-bit coefficients.
struct U256 {
  uint64_t w[4] = {0, 0, 0, 0};  // little-endian limbs

  static U256 from(u128 v) {
    U256 r;
    r.w[0] = static_cast<uint64_t>(v);
    r.w[1] = static_cast<uint64_t>(v >> 64);
    return r;
  }
  bool fits_u128() const { return w[2] == 0 && w[3] == 0; }
  u128 low128() const { return (u128(w[1]) << 64) | w[0]; }
  bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // True below 2^96: both upper limbs are zero and w[1] uses only its lower 32 bits.
  bool below_coefficient_limit() const { return w[3] == 0 && w[2] == 0 && (w[1] >> 32) == 0; }

  // Each step fits 128 bits, as (2^64 - 1)^2 plus a 64-bit carry stays below 2^128. A carry out of
  // the top limb is dropped, so the product must fit 256 bits.
  void mul_small(uint64_t m) {
    u128 carry = 0;
    for (auto& limb : w) {
      u128 p = u128(limb) * m + carry;
      limb = static_cast<uint64_t>(p);
      carry = p >> 64;
    }
  }
  void mul_pow10(uint32_t e) {
    // 10^19 is the largest power of ten in 64 bits, so larger exponents go in steps: 28 multiplies
    // by 10^19 and then by 10^9.
    while (e >= 19) {
      mul_small(10000000000000000000ULL);
      e -= 19;
    }
    if (e > 0) mul_small(static_cast<uint64_t>(kPow10[e]));
  }
  // Divides by m, returns the remainder.
  uint64_t divmod_small(uint64_t m) {
    // Long division from the top limb down. The remainder is below m at every step, so each
    // quotient fits one limb. m must not be 0.
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / m);
      rem = cur % m;
    }
    return static_cast<uint64_t>(rem);
  }
  void add(const U256& o) {
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = u128(w[i]) + o.w[i] + carry;
      w[i] = static_cast<uint64_t>(s);
      carry = s >> 64;
    }
  }
  // Requires *this >= o.
  void sub(const U256& o) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      u128 d = u128(w[i]) - o.w[i] - borrow;
      w[i] = static_cast<uint64_t>(d);
      // When the subtraction goes below zero the 128-bit value wraps and its upper half is no
      // longer zero; that is the borrow for the next limb.
      borrow = (d >> 64) != 0 ? 1 : 0;
    }
  }
  void add_one() {
    for (auto& limb : w) {
      // A limb that did not wrap to 0 has absorbed the carry.
      if (++limb != 0) break;
    }
  }
  bool is_odd() const { return (w[0] & 1) != 0; }
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const U256& a, const U256& b) = default;
  int bit_length() const {
    for (int i = 3; i >= 0; --i) {
      // The test against 0 is needed because the leading-zero builtin is undefined for it. A value
      // of zero has length 0, which makes mod_u256 skip its loop.
      if (w[i] != 0) return i * 64 + 64 - __builtin_clzll(w[i]);
    }
    return 0;
  }
  bool bit(int i) const { return ((w[i / 64] >> (i % 64)) & 1) != 0; }
  void shl1() {
    // Goes from the top limb down so that each one takes the high bit of its neighbour before that
    // neighbour is shifted.
    for (int i = 3; i > 0; --i) w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    w[0] <<= 1;
  }
};

U256 mul_u128(u128 a, u128 b) {
  uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
  uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
  U256 r;
  u128 p00 = u128(a0) * b0;
  u128 p01 = u128(a0) * b1;
  u128 p10 = u128(a1) * b0;
  u128 p11 = u128(a1) * b1;
  r.w[0] = static_cast<uint64_t>(p00);
  // Adds the three parts that land in the second limb; the sum takes more than 64 bits, and its
  // upper half is carried into the third limb.
  u128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
  r.w[1] = static_cast<uint64_t>(mid);
  u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<uint64_t>(p11);
  r.w[2] = static_cast<uint64_t>(high);
  r.w[3] = static_cast<uint64_t>((high >> 64) + (p11 >> 64));
  return r;
}

// Remainder of a by b (b != 0), by binary long division; only the remainder operation uses it.
U256 mod_u256(const U256& a, const U256& b) {
  U256 rem;
  for (int i = a.bit_length() - 1; i >= 0; --i) {
    // rem is below b before each step, so after the shift and the new bit it is below 2b and one
    // subtraction is enough. 7 mod 3 runs through 1, 3 to 0, then 1.
    rem.shl1();
    if (a.bit(i)) rem.w[0] |= 1;
    if (rem >= b) rem.sub(b);
  }
  return rem;
}

// Reduces an exact result to a decimal: digits are dropped (rounding half to even) while the
// coefficient does not fit 96 bits or the scale exceeds 28. None when scale 0 cannot hold it.
std::optional<Decimal> reduce(U256 c, int scale, bool negative) {
  bool dropped = false;
  bool sticky = false;
  uint64_t last = 0;
  for (;;) {
    while (!c.below_coefficient_limit() || scale > static_cast<int>(Decimal::kMaxScale)) {
      // No fractional digit is left to drop, so the value is too large.
      if (scale <= 0) return std::nullopt;
      // Must run before last is replaced: sticky remembers whether an earlier dropped digit was
      // non-zero, which tells an exact half from slightly more.
      if (dropped) sticky = sticky || last != 0;
      last = c.divmod_small(10);
      dropped = true;
      --scale;
    }
    if (!dropped) break;
    // At scale 29 with one digit to drop, a coefficient of 25 becomes 2 and 35 becomes 4. If two
    // digits go from 251, last is 5 and sticky is set by the 1, so the result is 3.
    bool up = last > 5 || (last == 5 && (sticky || c.is_odd()));
    if (!up) break;
    c.add_one();
    // Rounding up may reach 2^96; then one more digit goes (the rounded value is exact there).
    sticky = false;
    last = 0;
    dropped = false;
    // Normally done here; if the coefficient has reached 2^96, the outer loop drops one more
    // digit, or gives up at scale 0.
    if (c.below_coefficient_limit()) break;
  }
  return Decimal::from_parts(c.low128(), static_cast<uint32_t>(scale), negative);
}

// Magnitudes of a and b aligned to the larger scale.
struct Aligned {
  U256 a, b;
  uint32_t scale;
};
Aligned align(const Decimal& x, const Decimal& y) {
  Aligned r{U256::from(x.coefficient()), U256::from(y.coefficient()), 0};
  // The operand with the smaller scale is multiplied up, which loses nothing: 1.5 and 0.25 become
  // 150 and 25 at scale 2. With 96-bit coefficients and at most 28 more digits, both stay below
  // 2^191.
  uint32_t sx = x.scale(), sy = y.scale();
  if (sx < sy) {
    r.a.mul_pow10(sy - sx);
    r.scale = sy;
  } else {
    r.b.mul_pow10(sx - sy);
    r.scale = sx;
  }
  return r;
}

// The sign of y is passed separately so that subtraction is an addition with that sign flipped.
// The scale is the larger of the two, so 1.50 - 0.50 is 1.00.
std::optional<Decimal> add_signed(const Decimal& x, const Decimal& y, bool y_negative) {
  Aligned al = align(x, y);
  bool xn = x.negative();
  if (xn == y_negative) {
    al.a.add(al.b);
    return reduce(al.a, static_cast<int>(al.scale), xn && !al.a.is_zero());
  }
  // With different signs the smaller magnitude is taken from the larger, because sub cannot go
  // below zero, and the larger one gives the sign. Equal magnitudes give a zero without a sign.
  if (al.a >= al.b) {
    al.a.sub(al.b);
    return reduce(al.a, static_cast<int>(al.scale), xn && !al.a.is_zero());
  }
  al.b.sub(al.a);
  return reduce(al.b, static_cast<int>(al.scale), y_negative && !al.b.is_zero());
}

}  // namespace

// Packs the sign into bit 31 and the scale into bits 16 to 23 without any check; callers must have
// ensured a coefficient below 2^96 and a valid scale.
Decimal Decimal::make(u128 coefficient, uint32_t scale, bool negative) {
  return Decimal((negative ? 0x80000000u : 0u) | (scale << 16),
                 static_cast<uint32_t>(coefficient >> 64), static_cast<uint64_t>(coefficient));
}

std::optional<Decimal> Decimal::from_parts(u128 coefficient, uint32_t scale, bool negative) {
  if (coefficient >= kCoefficientLimit || scale > kMaxScale) return std::nullopt;
  // Drops the sign of a zero, unlike from_raw_parts, which keeps a negative zero as given.
  return make(coefficient, scale, negative && coefficient != 0);
}

std::optional<Decimal> Decimal::from_raw_parts(u128 coefficient, uint32_t scale, bool negative) {
  if (coefficient >= kCoefficientLimit || scale > kMaxScale) return std::nullopt;
  return make(coefficient, scale, negative);
}

std::optional<Decimal> Decimal::from_flags(uint32_t flags, uint32_t hi, uint64_t lo) {
  // Refuses flags with any bit set outside the sign and the scale byte, and scales beyond the
  // maximum. A negative zero is accepted as it is.
  if ((flags & 0x7F00FFFFu) != 0 || ((flags >> 16) & 0xFF) > kMaxScale) return std::nullopt;
  return Decimal(flags, hi, lo);
}

std::optional<Decimal> decimal_from_parts(u128 coefficient, uint8_t scale, bool negative) {
  return Decimal::from_parts(coefficient, scale, negative);
}

Decimal Decimal::from_u64(uint64_t v) { return make(v, 0, false); }
Decimal Decimal::from_i64(int64_t v) {
  // Unsigned negation also works for the smallest value, whose magnitude 2^63 does not fit
  // int64_t.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return make(mag, 0, v < 0);
}
std::optional<Decimal> Decimal::from_u128(u128 v) { return from_parts(v, 0, false); }
std::optional<Decimal> Decimal::from_i128(i128 v) {
  u128 mag = v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  return from_parts(mag, 0, v < 0);
}

std::optional<Decimal> Decimal::from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  char buf[64];
  // Without a precision to_chars writes the shortest digits that read back as the same double, so
  // 0.1 becomes exactly 0.1 and not its long binary expansion.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  // d[.ddd]e[+-]xx
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  size_t i = 0;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  U256 c;
  int frac_digits = 0;
  bool in_frac = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      in_frac = true;
      continue;
    }
    c.mul_small(10);
    c.add(U256::from(static_cast<u128>(text[i] - '0')));
    if (in_frac) ++frac_digits;
  }
  int exp = 0;
  if (i < text.size()) {
    // from_chars does not accept a leading plus sign, so it is skipped; a minus is read as part of
    // the number.
    auto r = std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0),
                             text.data() + text.size(), exp);
    if (r.ec != std::errc()) return std::nullopt;
  }
  // 0.125 is written 1.25e-01, so c = 125, two fraction digits and exponent -1 give scale 3. For
  // 1500, or 1.5e+03, the scale is -2 and c = 15 is multiplied by 100 below.
  int scale = frac_digits - exp;
  if (scale < 0) {
    // c is at least 1 here, so 10^39 and more is far beyond 96 bits. The limit also keeps the
    // multiplication inside 256 bits.
    if (-scale > 38) return std::nullopt;
    c.mul_pow10(static_cast<uint32_t>(-scale));
    scale = 0;
  }
  if (scale > 80) return Decimal();  // far below the smallest step: rounds to zero
  auto d = reduce(c, scale, negative);
  if (!d) return std::nullopt;
  return d->is_zero() ? Decimal() : *d;
}

std::optional<Decimal> Decimal::checked_add(const Decimal& other) const {
  return add_signed(*this, other, other.negative());
}
std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const {
  return add_signed(*this, other, !other.negative());
}

std::optional<Decimal> Decimal::checked_mul(const Decimal& other) const {
  // Scales add up: 1.5 x 0.25 is 15 x 25 = 375 at scale 3, or 0.375. A sum of scales above 28 is
  // brought down by reduce.
  U256 p = mul_u128(coefficient(), other.coefficient());
  bool neg = negative() != other.negative();
  auto r = reduce(p, static_cast<int>(scale() + other.scale()), neg && !p.is_zero());
  if (r && r->is_zero()) return Decimal::make(0, r->scale(), false);
  return r;
}

std::optional<Decimal> Decimal::checked_div(const Decimal& other) const {
  u128 b = other.coefficient();
  if (b == 0) return std::nullopt;
  u128 a = coefficient();
  bool neg = negative() != other.negative();
  // The scale of the whole quotient a / b; it is negative when the divisor has more fractional
  // digits.
  int cs = static_cast<int>(scale()) - static_cast<int>(other.scale());
  // A zero quotient keeps the scale rule of every other quotient (never below 0) and no sign.
  if (a == 0) return make(0, static_cast<uint32_t>(std::max(cs, 0)), false);
  u128 q = a / b;
  u128 r = a % b;
  // Raise the scale to at least 0, pulling digits from the remainder.
  while (cs < 0) {
    u128 r10 = r * 10;
    u128 d = r10 / b;
    r = r10 % b;
    // Tests before multiplying whether q * 10 + d would pass the largest coefficient. For 6 / 0.3,
    // q starts as 2 at scale -1 and this loop makes it 20 at scale 0.
    if (q > (kMaxCoefficient - d) / 10) return std::nullopt;
    q = q * 10 + d;
    ++cs;
  }
  // More fractional digits while there is a remainder and the coefficient still fits.
  while (r != 0 && cs < static_cast<int>(kMaxScale)) {
    u128 r10 = r * 10;
    u128 d = r10 / b;
    // Leaves the loop before r is changed, so the rounding below still sees the digit that did not
    // fit. 1 / 8 collects 1, 2 and 5 and ends at 0.125 with no remainder.
    if (q > (kMaxCoefficient - d) / 10) break;
    q = q * 10 + d;
    r = r10 % b;
    ++cs;
  }
  if (r != 0) {
    // Round half to even on the next digit and what remains after it.
    u128 r10 = r * 10;
    u128 d = r10 / b;
    u128 rest = r10 % b;
    if (d > 5 || (d == 5 && (rest != 0 || (q & 1) != 0))) {
      // Adding one may reach 2^96, so reduce gets the chance to drop another digit.
      U256 c = U256::from(q);
      c.add_one();
      return reduce(c, cs, neg);
    }
  }
  return from_parts(q, static_cast<uint32_t>(cs), neg);
}

std::optional<Decimal> Decimal::checked_rem(const Decimal& other) const {
  if (other.is_zero()) return std::nullopt;
  Aligned al = align(*this, other);
  // Both sides are aligned exactly, so this is the remainder of a division truncated toward zero.
  // It takes the sign of the dividend: -7 by 3 gives -1.
  U256 m = mod_u256(al.a, al.b);
  return reduce(m, static_cast<int>(al.scale), negative() && !m.is_zero());
}

Decimal Decimal::negated() const {
  // A zero is returned as it is, so negation does not create a negative zero.
  if (is_zero()) return *this;
  return Decimal(flags_ ^ 0x80000000u, hi_, lo_);
}
Decimal Decimal::abs() const { return Decimal(flags_ & 0x7FFFFFFFu, hi_, lo_); }

// Strips trailing zeros of the fraction, so equal values share one form: 1.500 becomes 15 at scale
// 1. A whole 100 keeps its zeros, as the scale cannot go below 0, and a zero loses both sign and
// scale.
Decimal Decimal::normalized() const {
  u128 c = coefficient();
  if (c == 0) return Decimal();
  uint32_t s = scale();
  if (hi_ == 0) {
    // Most coefficients fit 64 bits, where dividing by 10 is a multiplication (decimal keys are
    // normalized for every hash).
    uint64_t small = lo_;
    while (s > 0 && small % 10 == 0) {
      small /= 10;
      --s;
    }
    return make(small, s, negative());
  }
  while (s > 0 && c % 10 == 0) {
    c /= 10;
    --s;
  }
  return make(c, s, negative());
}

Decimal Decimal::trunc() const {
  u128 c = coefficient() / kPow10[scale()];
  // Cuts toward zero, so -1.9 gives -1 and -0.5 gives a zero without a sign.
  return make(c, 0, negative() && c != 0);
}

std::optional<Decimal> Decimal::rescaled(uint32_t target) const {
  if (target > kMaxScale) return std::nullopt;
  uint32_t s = scale();
  if (target >= s) {
    U256 c = U256::from(coefficient());
    // A larger scale only appends zeros, so the value is unchanged, but the longer coefficient may
    // no longer fit 96 bits and then there is no result.
    c.mul_pow10(target - s);
    if (!c.below_coefficient_limit()) return std::nullopt;
    return make(c.low128(), target, negative());
  }
  u128 c = coefficient();
  u128 div = kPow10[s - target];
  u128 q = c / div, r = c % div;
  // div is a power of ten from 10 up, so half is exact. A tie goes to the even neighbour: 2.5
  // becomes 2 and 3.5 becomes 4.
  u128 half = div / 2;
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  if (q >= kCoefficientLimit) return std::nullopt;
  return make(q, target, negative() && q != 0);
}

Decimal Decimal::round_to(uint32_t target) const {
  // Only shortens; a value with fewer fractional digits is not padded.
  if (target >= scale()) return *this;
  auto r = rescaled(target);
  return r ? *r : *this;
}

std::strong_ordering Decimal::compare(const Decimal& other) const {
  bool za = is_zero(), zb = other.is_zero();
  // The sign of a zero is ignored, so a negative zero equals a positive one. Aligned scales
  // likewise make 1.5 equal to 1.50.
  bool na = negative() && !za, nb = other.negative() && !zb;
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering mag = std::strong_ordering::equal;
  if (scale() == other.scale()) {
    mag = coefficient() <=> other.coefficient();
  } else {
    Aligned al = align(*this, other);
    mag = al.a <=> al.b;
  }
  // For two negatives the larger magnitude is the smaller number, so the ordering is reversed.
  if (na) return 0 <=> mag;
  return mag;
}

double Decimal::to_double() const {
  u128 c = coefficient();
  uint32_t s = scale();
  double mag;
  // Integers below 2^53 and powers of ten up to 10^22 are exact as doubles, so one division rounds
  // only once. Other values go through their text and strtod to avoid rounding twice.
  if (c < (u128(1) << 53) && s <= 22) {
    mag = static_cast<double>(static_cast<uint64_t>(c)) /
          static_cast<double>(static_cast<uint64_t>(kPow10[s]));
  } else {
    char buf[kMaxTextLength + 1];
    size_t n = abs().write_to(buf);
    buf[n] = 0;
    mag = std::strtod(buf, nullptr);
  }
  return negative() ? -mag : mag;
}

Result<u128> Decimal::to_u128() const {
  u128 c = coefficient();
  u128 p = kPow10[scale()];
  // Trailing zeros in the fraction are fine, so 1.0 gives 1. A negative zero passes too, while
  // other negative values fail.
  if (c % p != 0 || (negative() && c != 0)) {
    return fail(DecimalError::of(DecimalError::Kind::NotUnsigned));
  }
  return c / p;
}

Result<i128> Decimal::to_i128() const {
  u128 c = coefficient();
  u128 p = kPow10[scale()];
  if (c % p != 0) {
    return fail(DecimalError::of(DecimalError::Kind::NotSigned));
  }
  // The quotient is below 2^96, so neither the cast nor the negation can overflow.
  i128 v = static_cast<i128>(c / p);
  return negative() ? -v : v;
}

Result<u128> decimal_to_u128(const Decimal& d) { return d.to_u128(); }
Result<i128> decimal_to_i128(const Decimal& d) { return d.to_i128(); }

// Writes no terminator and returns the length; buf needs room for kMaxTextLength characters. The
// scale is shown in full, so 1.50 keeps its last zero.
size_t Decimal::write_to(char* buf) const {
  char digits[kU128MaxDigits];
  size_t nd = static_cast<size_t>(format_u128(coefficient(), digits) - digits);
  size_t s = scale();
  size_t n = 0;
  if (negative()) buf[n++] = '-';
  if (s == 0) {
    std::memcpy(buf + n, digits, nd);
    return n + nd;
  }
  // The point falls inside the digits: 12345 at scale 2 is "123", a dot and "45".
  if (s < nd) {
    std::memcpy(buf + n, digits, nd - s);
    n += nd - s;
    buf[n++] = '.';
    std::memcpy(buf + n, digits + nd - s, s);
    return n + s;
  }
  buf[n++] = '0';
  buf[n++] = '.';
  // Zeros fill the gap between the point and the digits: 5 at scale 3 gets two and becomes 0.005,
  // while 25 at scale 2 gets none and becomes 0.25.
  for (size_t i = 0; i < s - nd; ++i) buf[n++] = '0';
  std::memcpy(buf + n, digits, nd);
  return n + nd;
}

std::string Decimal::to_string() const {
  char buf[kMaxTextLength];
  return std::string(buf, write_to(buf));
}

}  // namespace oskel::value
