#pragma once

// `sys_self`: the one row about this store instance - its instance identifier, its role
// ("leader" or "follower") and whether its metadata is poisoned. The row is read from the store
// each time "select" is taken, so a role change shows in the next query.

#include <memory>

#include "oskel/bytes/store/store.h"
#include "oskel/runtime/namespace/object.h"

namespace oskel::tables {

runtime::ObjectHandle make_sys_self(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::tables
