#pragma once

// The interface of everything registered in a `Namespace`.
//
// An object is opaque to the namespace and to its users: it has a type identity, a name that
// never changes, a display text (often just the name; a stored procedure's signature) and one
// `provide` operation that answers capability requests (capability.h). Objects with a fixed name
// return a constant from `name` and `type_id` and implement `provide` as one provide step per
// capability they offer, always in the same order.
//
// The namespace runs `name` (registration), `type_id` (name resolution, replacing a reservation)
// and, during capability lookups, `provide` under its lock, so that code must not call into the
// same namespace.

#include <memory>
#include <string>
#include <string_view>

#include "oskel/runtime/namespace/type_identity.h"

namespace oskel::runtime {

class CapabilityRequest;

class Object {
 public:
  virtual ~Object() = default;

  virtual TypeIdentity type_id() const = 0;
  // Borrowed; constant for the object's life.
  virtual std::string_view name() const = 0;
  // Appends the display text to `out`; false when it cannot be written. The default writes the
  // name.
  virtual bool display(std::string& out) const {
    out.append(name());
    return true;
  }
  virtual void provide(CapabilityRequest& request) const = 0;
};

using ObjectHandle = std::shared_ptr<const Object>;

// The display text of `object`; a failed write stops with "infallible write".
std::string describe(const Object& object);

}  // namespace oskel::runtime
