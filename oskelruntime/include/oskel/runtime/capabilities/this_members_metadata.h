#pragma once

// "list members": the ordered member (column) names of the rows an object yields. Every system
// table answers it through `provide_members` with its fixed column list.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

struct ThisMembersMetadata {
  static constexpr std::string_view kLabel = "list members";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::this_members_metadata::ThisMembersMetadata";
  using Input = NoInput;
  using Value = std::vector<std::string>;
};

// The shared provide step of "list members".
inline void provide_members(CapabilityRequest& request, std::span<const std::string_view> names) {
  request.provide<ThisMembersMetadata>(
      [names] { return std::vector<std::string>(names.begin(), names.end()); });
}

}  // namespace oskel::runtime
