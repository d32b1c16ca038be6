#include "oskel/runtime/errors.h"

#include <string>

namespace oskel::runtime {

std::string CapacityError::message() const {
  std::string s = "exceeded ";
  s.append(metric).append(" limit of ").append(std::to_string(limit)).append(" ").append(unit);
  s.append(" (observed ").append(std::to_string(observed)).append(" ").append(unit).append(")");
  return s;
}

std::string CapacityError::debug_string() const {
  std::string s = "CapacityError { metric: \"";
  s.append(metric).append("\", limit: ").append(std::to_string(limit));
  s.append(", observed: ").append(std::to_string(observed)).append(", unit: \"");
  s.append(unit).append("\" }");
  return s;
}

Error CapacityError::to_error() const {
  return runtime_error(RuntimeErrc::kCapacity, message()).with_detail(*this);
}

}  // namespace oskel::runtime
