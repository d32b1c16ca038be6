#pragma once

// `sys_objects`: the system table that lists the store's namespace itself, one row per registered
// object (reservations included):
//   name          the object's name
//   description   its display text, only when that differs from the name
//   capabilities  one entry per capability it offers, in its answer order: an object with `name`
//                 (the label) and `description` (only when it differs from the label)
// Row order follows the namespace's id map and is not sorted; ids are not part of the rows.
//
// The object keeps a weak handle to the namespace it lives in. Its rows are built when its select
// capability is taken, from a snapshot of the namespace taken under the namespace lock and read
// after it is released; so it must not be found through the namespace's lookups (which hold the
// lock while values are built) but by name or id.

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

class SysObjects final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_objects";
  static constexpr std::array<std::string_view, 3> kMembers = {"name", "description",
                                                               "capabilities"};

  explicit SysObjects(runtime::WeakNamespace ns) : ns_(std::move(ns)) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  // "list members", then "select".
  void provide(runtime::CapabilityRequest& request) const override;

  // The rows of the namespace: "the namespace has been closed" when no strong owner is left,
  // "attempt to use a closed namespace" once it is closed.
  Result<std::vector<Value>> rows() const;

 private:
  runtime::WeakNamespace ns_;
};

// One row per (id, object) of a snapshot, in snapshot order.
std::vector<Value> sys_objects_rows(
    std::span<const std::pair<runtime::ObjectId, runtime::ObjectHandle>> snapshot);
// The row of one object.
Value sys_objects_row(const runtime::Object& object);
// One entry of the capabilities column.
Value capability_entry_value(const runtime::CapabilityEntry& entry);

}  // namespace oskel::tables
