#pragma once

// The width of one tick of ids. Every model, coalescer, truncation and tick writer divides by
// it, so it can never be 0: a value from outside (a parameter text, a stored key, a peer's
// parameters) becomes one only through `of`, which refuses 0 where it enters.

#include <optional>

#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class TickInterval {
 public:
  // The default of a new store.
  constexpr TickInterval() = default;
  // A value known not to be 0 (a constant, a test's interval); 0 is a broken invariant.
  constexpr explicit TickInterval(u128 v) : v_(v) {
    if (v == 0) panic("a tick interval of 0");
  }
  // A value from outside: none for 0.
  static constexpr std::optional<TickInterval> of(u128 v) {
    if (v == 0) return std::nullopt;
    return TickInterval(v);
  }

  constexpr u128 get() const { return v_; }
  // Reads as its width, so the arithmetic on ids is written as before.
  constexpr operator u128() const { return v_; }

  friend constexpr bool operator==(TickInterval, TickInterval) = default;

 private:
  u128 v_ = make_u128(300'000'000, 0);
};

}  // namespace oskel::bytes
