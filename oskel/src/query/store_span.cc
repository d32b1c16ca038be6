/*
 * Keeps span properties as name and value pairs with unique names: recording a known name replaces
 * its value, a new name is appended.
 */
#include "oskel/oskel/query/store_span.h"

namespace oskel::query {

void StoreSpan::record(std::string_view name, std::string value) {
  for (auto& [key, held] : properties_) {
    if (key == name) {
      held = std::move(value);
      return;
    }
  }
  properties_.emplace_back(std::string(name), std::move(value));
}

// Returns null for an unknown name. A later record can change or move the value pointed to.
const std::string* StoreSpan::property(std::string_view name) const {
  for (const auto& [key, held] : properties_) {
    if (key == name) return &held;
  }
  return nullptr;
}

}  // namespace oskel::query
