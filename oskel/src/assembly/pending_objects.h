/*
 * Declares the factories of six search procedures, all of one shape: a shared store reference goes
 * in and a runtime::ObjectHandle comes out. Their definitions in pending_objects.cc return
 * placeholders that hold the reference, so the store lives at least as long as any such handle.
 * series_search_procedures collects the six into one list, which Assembly::run registers in that
 * order.
 */
#pragma once

// The factories of the store objects that assembly registers. Each factory takes what its object
// wraps and returns the object as a namespace handle.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/cluster_start.h"
#include "oskel/oskel/cluster/cluster_procedures.h"
#include "oskel/oskel/procedures/coalesce_procedures.h"
#include "oskel/oskel/procedures/collection_objects.h"
#include "oskel/oskel/procedures/collection_procedures.h"
#include "oskel/oskel/procedures/index_procedures.h"
#include "oskel/oskel/procedures/ingest_procedure.h"
#include "oskel/oskel/procedures/param_procedures.h"
#include "oskel/oskel/procedures/reclaim_storage.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/storage_tables.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/sys_self_object.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::procedures {
using StoreRef = std::shared_ptr<bytes::Store>;
// The reference is taken by value and moved into the object, so a caller passing its own copy
// keeps it.
runtime::ObjectHandle make_sp_kiv_definition_search(StoreRef store);
runtime::ObjectHandle make_sp_kiv_definition_search_child(StoreRef store);
runtime::ObjectHandle make_sp_kiv_dimension_search(StoreRef store);
runtime::ObjectHandle make_sp_kiv_dimension_search_child(StoreRef store);
runtime::ObjectHandle make_sp_kiv_dimension_value_search(StoreRef store);
runtime::ObjectHandle make_sp_kiv_dimension_value_search_child(StoreRef store);
}  // namespace oskel::procedures
