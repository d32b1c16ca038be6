#pragma once

// The store parameters as the kernel hands them to its transactions: one immutable value behind a
// shared handle, replaced as a whole when the parameters change, so a holder of the old handle
// keeps the old values. Only the tick interval is read here.

#include "oskel/std/u128.h"

namespace oskel::bytes {

struct KernelParams {
  // Always positive.
  u128 tick_interval = make_u128(300'000'000, 0);
};

}  // namespace oskel::bytes
