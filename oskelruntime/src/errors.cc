/*
 * Renders a CapacityError as a sentence or as debug text from one shared value list, and converts
 * it to a general Error.
 */
#include "oskel/runtime/errors.h"

#include <string>
#include <vector>

namespace oskel::runtime {
namespace {

// Both formatters receive the values in this order.
std::vector<ErrorValue> values_of(const CapacityError& e) {
  return {e.metric, e.limit, e.observed, e.unit};
}

}  // namespace

std::string CapacityError::message() const {
  return format_error_sentence(kVariant, values_of(*this));
}

std::string CapacityError::debug_string() const {
  return format_error_debug(kVariant, values_of(*this), std::nullopt);
}

Error CapacityError::to_error() const {
  return runtime_error(RuntimeErrc::kCapacity, message()).with_detail(*this);
}

}  // namespace oskel::runtime
