/*
 * Implements scalar functions over numbers, identifiers, text and time, each taking its arguments
 * by value and answering absent for input outside its domain. Arguments pass first through
 * whole_unsigned, or identifier_or_whole where a 128-bit identifier is also welcome, and the range
 * checks follow before any narrowing cast. The functions keep no state between calls; fn_delay
 * alone blocks, polling the current cancellation token between short sleeps.
 */
#include "oskel/value/functions/numeric_functions.h"

#include <time.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "oskel/runtime/cancellation_token.h"
#include "oskel/std/murmur3.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::value {
namespace {

// An integral, non-negative decimal as an unsigned 128-bit integer.
std::optional<u128> whole_unsigned(const Value& x) {
  if (!x.is_decimal()) return std::nullopt;
  auto n = x.as_decimal().to_u128();
  if (!n) return std::nullopt;
  return *n;
}

// A 128-bit identifier directly, or an integral non-negative decimal.
std::optional<u128> identifier_or_whole(const Value& x) {
  if (x.is_uint128()) return x.as_uint128();
  return whole_unsigned(x);
}

u128 pow10(uint32_t n) {
  u128 r = 1;
  for (uint32_t i = 0; i < n; ++i) r *= 10;
  return r;
}

// How long one sleep lasts at most before the cancellation token is looked at again.
constexpr int64_t kDelaySliceNanos = 10'000'000;

timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Expects non-negative nanos and a normalized time: both nanosecond parts are then below one
// second, so a single carry is enough.
timespec plus_nanos(timespec t, int64_t nanos) {
  t.tv_sec += nanos / 1'000'000'000;
  t.tv_nsec += nanos % 1'000'000'000;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

}  // namespace

Value fn_as_number(Value x) { return x.is_decimal() ? std::move(x) : Value::absent(); }

Value fn_round(Value x, Value digits) {
  if (!x.is_decimal()) return Value::absent();
  auto d = whole_unsigned(digits);
  // The bound keeps the cast to 32 bits below from losing digits of the count.
  if (!d || *d >= (u128(1) << 32)) return Value::absent();
  const Decimal v = x.as_decimal();
  const uint32_t keep = static_cast<uint32_t>(*d);
  // Rounding never adds digits: 2.5 rounded to 3 places keeps its scale of 1.
  if (keep >= v.scale()) return x;
  // Zero skips the power of ten and still takes the requested scale and its own sign.
  if (v.is_zero()) return Value::decimal(*Decimal::from_raw_parts(0, keep, v.negative()));
  // For 2.345 kept to 2 places the unit is 10, so 2345 splits into 234 and 5; the half rounds up
  // and 235 at scale 2 is 2.35.
  const u128 unit = pow10(v.scale() - keep);
  u128 kept = v.coefficient() / unit;
  const u128 dropped = v.coefficient() % unit;
  // Half away from zero: the magnitude rounds up at exactly one half, whatever the sign.
  if (dropped >= unit - dropped) ++kept;
  return Value::decimal(*Decimal::from_raw_parts(kept, keep, v.negative()));
}

Value fn_sequence(Value x) {
  auto n = identifier_or_whole(x);
  if (!n) return Value::absent();
  // Keeps the low 64 bits alone, so an identifier made of high 3 and low 7 gives 7.
  return Value::decimal(Decimal::from_u64(static_cast<uint64_t>(*n)));
}

Value fn_kiv_tohexstring(Value x) {
  auto n = identifier_or_whole(x);
  if (!n) return Value::absent();
  // 128 bits are at most 32 hex digits, so the buffer holds any input.
  char digits[32];
  size_t len = 0;
  u128 v = *n;
  // Digits come out lowest first, are padded to eight and then reversed: 255 becomes 0x000000ff.
  // Testing after the first digit lets zero produce one too.
  do {
    digits[len++] = "0123456789abcdef"[static_cast<unsigned>(v & 0xF)];
    v >>= 4;
  } while (v != 0);
  while (len < 8) digits[len++] = '0';
  std::string text = "0x";
  for (size_t i = len; i > 0; --i) text.push_back(digits[i - 1]);
  return Value::string(text, true);
}

Value fn_delay(Value ticks) {
  auto n = whole_unsigned(ticks);
  if (!n || *n > std::numeric_limits<uint64_t>::max()) return Value::absent();
  const uint64_t t = static_cast<uint64_t>(*n);
  // A tick is 100 ns: 15,000,000 ticks add 1 second here and 500,000,000 ns below. The deadline is
  // fixed once, so time lost between slices does not lengthen the delay.
  timespec deadline = monotonic_now();
  deadline.tv_sec += static_cast<time_t>(t / 10'000'000);
  deadline = plus_nanos(deadline, static_cast<int64_t>(t % 10'000'000) * 100);
  const runtime::CancellationToken* token = runtime::current_cancellation();
  // The sleep is cut into slices so that a cancelled task (its query stopped, its store closing)
  // does not keep the thread for the whole duration the query text asked for.
  for (;;) {
    if (token != nullptr && token->is_cancelled()) break;
    const timespec now = monotonic_now();
    if (!before(now, deadline)) break;
    timespec slice_end = plus_nanos(now, kDelaySliceNanos);
    // The last slice is cut short so the sleep does not aim past the deadline.
    if (before(deadline, slice_end)) slice_end = deadline;
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice_end, nullptr);
    // clock_nanosleep returns its error instead of setting errno. An interrupting signal just
    // starts another round; other errors end the delay early.
    if (rc != 0 && rc != EINTR) break;
  }
  return Value::absent();
}

Value fn_undefined() { return Value::absent(); }

Value fn_make_id(Value high, Value low) {
  auto h = whole_unsigned(high);
  auto l = whole_unsigned(low);
  constexpr u128 kU64Limit = u128(1) << 64;
  if (!h || !l || *h >= kU64Limit || *l >= kU64Limit) return Value::absent();
  const u128 id = (*h << 64) | *l;
  // With the high half below 2^32 the id is below 2^96 and is returned as a decimal: high 1 and
  // low 5 give 18446744073709551621. Larger ids stay 128-bit identifiers.
  if (*h < (u128(1) << 32)) return Value::decimal(*Decimal::from_u128(id));
  return Value::uint128(id);
}

Value fn_kiv_toeventtype(Value text) {
  if (!text.is_string()) return Value::absent();
  return Value::decimal(Decimal::from_u64(murmur3_x86_32(text.as_str(), 0)));
}

Value fn_kiv_tonumber(Value x) {
  // Numbers keep the form they came in; only strings are parsed.
  if (x.is_decimal() || x.is_uint128() || x.is_number_text()) return x;
  if (x.is_string()) return parse_number_from_string_value(std::move(x));
  return Value::absent();
}

Value fn_typeof(Value x) {
  switch (x.value_class()) {
    case ValueClass::Null: return Value::str_view("null", false);
    case ValueClass::Boolean: return Value::str_view("boolean", false);
    case ValueClass::Decimal:
    case ValueClass::UnsignedInteger:
    case ValueClass::NumberText: return Value::str_view("number", false);
    case ValueClass::String: return Value::str_view("string", false);
    case ValueClass::Array: return Value::str_view("array", false);
    case ValueClass::Object: return Value::str_view("object", false);
  }
  // Reached by a value whose class has no case above.
  return Value::absent();
}

}  // namespace oskel::value
