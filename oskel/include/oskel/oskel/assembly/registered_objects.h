#pragma once

// The objects of a store's namespace beyond the runtime services: the byte storage they wrap,
// the lists in which assembly builds them, the registration of document collections (at open
// and whenever one is created later), `sys_objects`, and the store's close callback.
//
// Every storage object holds its own shared reference to the store (and with it the store's
// callback list, which lives in the store), so the store is released with the last of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/oskel/assembly/cluster_start.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::assembly {

using StoreRef = std::shared_ptr<bytes::Store>;
using CoalesceDuration = std::optional<std::chrono::nanoseconds>;

// The parameters a new store is created with (an existing store keeps its stored values).
bytes::StoreParams default_store_params();

// The opened byte storage of a store, handing out shares of it.
struct StorageEngine {
  StoreRef store;
  bytes::CollectionRegistry collections;
  CoalesceDuration coalesce_duration;

  // Opens the store whose own file is `path`, standalone or as a cluster member, with the
  // default parameters. A failure is the store's error as it is.
  static Result<StorageEngine, bytes::StoreError> open(const std::filesystem::path& path,
                                                       bool clustered,
                                                       CoalesceDuration coalesce_duration);
};

// The object lists, each in registration order.
// `sp_declare_index`, `sp_update_next_index`, `sp_compute_index_partition`.
std::vector<runtime::ObjectHandle> index_procedures(const StoreRef& store);
// The six `sp_kiv_*` search procedures.
std::vector<runtime::ObjectHandle> series_search_procedures(const StoreRef& store);
// `sp_create_document_collection`, `sp_set_document_collection_value`.
std::vector<runtime::ObjectHandle> collection_procedures(const bytes::CollectionRegistry& registry);
// `sp_cluster_node_delete`, `sp_cluster_node_upsert`, `sp_follow`, `sp_lead`.
std::vector<runtime::ObjectHandle> cluster_procedures(const ClusterHandle& cluster);
// `sys_stream_bounds`, `sys_stream_size`, `sys_params`, `sys_files`, `sys_ticks`,
// `sys_leader_state`, `sys_index_kinds`, `sys_index_chunks`, `sys_self`, `sys_columns`.
std::vector<runtime::ObjectHandle> storage_system_tables(const StoreRef& store);
// `sp_reclaim_storage`, `sp_coalesce_next` (with the duration), `sp_force_coalesce_all`,
// `sp_set_param`, `sp_cluster_generation`, `sp_make_writable`, `sp_drain`.
std::vector<runtime::ObjectHandle> storage_procedures(const StoreRef& store,
                                                      CoalesceDuration coalesce_duration);

// The object of one document collection.
runtime::ObjectHandle collection_object(std::shared_ptr<const std::string> name, StoreRef store);

// The creation handler assembly adds to the collection registry: creates the collection in the
// store under a reserved name and registers its object there, so that no other object can take
// the name in between and a failed creation leaves neither a collection nor a name behind.
// Errors: "the namespace has been closed" once no strong handle is left; the reservation's
// ("attempt to use a closed namespace", "an object at `{name}` is already registered", the
// latter also for every name of a fixed object of a store in any configuration); the store's
// error of the creation; the registration's.
Result<void> register_collection_on_create(const runtime::WeakNamespace& ns,
                                           const bytes::CollectionDescription& description);

// Registers `sys_objects`, which lists the namespace through a weak handle to it.
Result<runtime::ObjectId> register_sys_objects(const runtime::NamespaceHandle& ns);

// The ids the store's close callback works on.
struct StoreCloseIds {
  bool clustered = false;
  runtime::ObjectId sys_node = 0;  // meaningful only when clustered
  runtime::ObjectId runtime_execution_context = 0;
  runtime::ObjectId sys_storage = 0;
  // The store's kernel, shut down by the callback (none: only the objects are closed).
  std::weak_ptr<bytes::Kernel> kernel;
};

// How long the close callback waits for each of the execution context and the storage.
inline constexpr std::chrono::seconds kCloseWithin{10};

// The store's close callback: closes `sys_node` (clustered stores only), then the execution
// context within 10 seconds, then shuts the kernel down, so that every writer and reader still
// holding the store is refused from then on and the store's lock goes once none of them can
// write, then closes the storage (at once, as the kernel is closed). An object no longer
// registered is skipped. An object that does not close cleanly (or within its limit) is logged
// and the callback goes on with the next one; it answers the first such failure
// ("sys_storage did not close cleanly"), so that closing the store reports it.
runtime::CloseCallback store_close_callback(StoreCloseIds ids);

}  // namespace oskel::assembly
