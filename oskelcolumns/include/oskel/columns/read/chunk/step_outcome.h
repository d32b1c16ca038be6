#pragma once

// The outcome of one group of rows handed to a consumer: an error, a stop, or neither.

#include <optional>

#include "oskel/std/error.h"

namespace oskel::columns {

struct StepOutcome {
  std::optional<Error> error;
  bool stopped = false;
};

}  // namespace oskel::columns
