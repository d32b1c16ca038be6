/*
 * Opens the byte store and builds, group by group, the lists of objects that Assembly::run
 * registers in the namespace. The list functions only construct objects around the shared store,
 * collection registry or cluster state; registration is left to the caller, which adds them in
 * list order. Two functions work later in the namespace's life: register_collection_on_create
 * publishes a collection made while the store is open, and the callback from store_close_callback
 * takes the parts down in a fixed order.
 */
#include "oskel/oskel/assembly/registered_objects.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/oskel/assembly/assembly_errors.h"
#include "oskel/oskel/assembly/fixed_object_names.h"
#include "oskel/oskel/tables/sys_objects.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/namespace_errors.h"
#include "pending_objects.h"

namespace oskel::assembly {

bytes::StoreParams default_store_params() {
  // The defaults of the parameter record are the values a new store starts with.
  return bytes::StoreParams{};
}

// The clustered flag only selects the open mode. The coalesce duration is carried along unused
// here, until storage_procedures hands it to sp_coalesce_next.
Result<StorageEngine, bytes::StoreError> StorageEngine::open(const std::filesystem::path& path,
                                                             bool clustered,
                                                             CoalesceDuration coalesce_duration) {
  const std::uint8_t mode = clustered ? bytes::kOpenClustered : bytes::kOpenStandalone;
  auto store = bytes::Store::open(path, mode, default_store_params());
  if (!store) return fail(std::move(store).error());
  // Built from the store reference before the return statement moves that reference away.
  bytes::CollectionRegistry collections(*store);
  return StorageEngine{.store = std::move(*store),
                       .collections = std::move(collections),
                       .coalesce_duration = coalesce_duration};
}

std::vector<runtime::ObjectHandle> index_procedures(const StoreRef& store) {
  return {procedures::make_sp_declare_index(store), procedures::make_sp_update_next_index(store),
          procedures::make_sp_compute_index_partition(store)};
}

std::vector<runtime::ObjectHandle> series_search_procedures(const StoreRef& store) {
  return {procedures::make_sp_kiv_definition_search(store),
          procedures::make_sp_kiv_definition_search_child(store),
          procedures::make_sp_kiv_dimension_search(store),
          procedures::make_sp_kiv_dimension_search_child(store),
          procedures::make_sp_kiv_dimension_value_search(store),
          procedures::make_sp_kiv_dimension_value_search_child(store)};
}

std::vector<runtime::ObjectHandle> collection_procedures(
    const bytes::CollectionRegistry& registry) {
  return {procedures::make_sp_create_document_collection(registry),
          procedures::make_sp_set_document_collection_value(registry)};
}

// All four procedures share one cluster state, so a node added by one is seen by the others. Only
// sp_lead needs the job delay as well.
std::vector<runtime::ObjectHandle> cluster_procedures(const ClusterHandle& cluster) {
  return {procedures::make_sp_cluster_node_delete(cluster.state),
          procedures::make_sp_cluster_node_upsert(cluster.state),
          procedures::make_sp_follow(cluster.state),
          procedures::make_sp_lead(cluster.state, cluster.leader_job_delay_ms)};
}

// sys_index_kinds is the one table built without the store.
std::vector<runtime::ObjectHandle> storage_system_tables(const StoreRef& store) {
  return {tables::make_sys_stream_bounds(store), tables::make_sys_stream_size(store),
          tables::make_sys_params(store),        tables::make_sys_files(store),
          tables::make_sys_ticks(store),         tables::make_sys_leader_state(store),
          tables::make_sys_index_kinds(),        tables::make_sys_index_chunks(store),
          tables::make_sys_self(store),          tables::make_sys_columns(store)};
}

namespace {

// The option's duration in the procedure's seconds and nanoseconds; absent stays absent (the
// procedure's default), a negative duration counts as none.
std::optional<procedures::CoalesceDuration> coalesce_procedure_duration(CoalesceDuration d) {
  if (!d) return std::nullopt;
  // Clamping comes before the unsigned casts, which would turn a negative count into a huge one.
  // For example, 2'500'000'000 ns becomes 2 s and 500'000'000 ns, and -1 ns becomes 0 s and 0 ns.
  const auto ns = std::max<std::int64_t>(d->count(), 0);
  return procedures::CoalesceDuration{static_cast<std::uint64_t>(ns / 1'000'000'000),
                                      static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

}  // namespace

// These are registered with or without a cluster, which is why sp_cluster_generation and sp_drain
// take the store and not the cluster state.
std::vector<runtime::ObjectHandle> storage_procedures(const StoreRef& store,
                                                      CoalesceDuration coalesce_duration) {
  return {procedures::make_sp_reclaim_storage(store),
          procedures::make_sp_coalesce_next(store, coalesce_procedure_duration(coalesce_duration)),
          procedures::make_sp_force_coalesce_all(store),
          procedures::make_sp_set_param(store),
          procedures::make_sp_cluster_generation(store),
          procedures::make_sp_make_writable(store),
          procedures::make_sp_drain(store)};
}

runtime::ObjectHandle collection_object(std::shared_ptr<const std::string> name, StoreRef store) {
  return procedures::make_collection_object(std::move(name), std::move(store));
}

// Reserves the name, creates the collection in the store, then turns the reservation into a
// registration. With the name reserved first, a name that cannot be had fails before anything is
// written to the store. The description's name and store pointers must not be null.
Result<void> register_collection_on_create(const runtime::WeakNamespace& weak,
                                           const bytes::CollectionDescription& description) {
  runtime::NamespaceHandle ns = OSKEL_TRY(weak.upgrade());
  const std::string& name = *description.name;
  // The steps run inside a lambda so that an early return from any of them still reaches the
  // release of the upgraded handle below.
  Result<void> done = [&]() -> Result<void> {
    runtime::Registration reservation = OSKEL_TRY(ns->reserve(name));
    // A fixed object missing from this configuration leaves its name free here; a collection
    // under it would make every open in the other configurations fail.
    if (is_fixed_object_name(name))
      return fail(runtime::NamespaceError::already_registered(name).to_error());
    if (auto created = description.store->create_document_collection(name); !created)
      return fail(std::move(created).error().to_error());
    OSKEL_TRY(ns->register_reserved(std::move(reservation),
                                    collection_object(description.name, description.store)));
    return {};
  }();
  ns.release();
  return done;
}

// The object gets a weak handle because the namespace will own it; a strong one would make the
// namespace keep itself alive.
Result<runtime::ObjectId> register_sys_objects(const runtime::NamespaceHandle& ns) {
  return ns->register_object(std::make_shared<const tables::SysObjects>(ns.weak()));
}

// Closes in order the cluster node, the execution context, the kernel and the storage object. A
// failure does not stop the later steps: if both the context and the storage fail to close, both
// are logged and the context's error is returned. The ids are captured by value, so they must be
// complete when this is called.
runtime::CloseCallback store_close_callback(StoreCloseIds ids) {
  return [ids](runtime::Namespace& ns) -> Result<void> {
    std::optional<Error> first;
    // Every failure is logged; the first one is the callback's answer.
    auto closed = [&](bool clean, std::string_view name) {
      if (clean) return;
      Error error = AssemblyError::close_failed(std::string(name)).to_error();
      runtime::emit_diagnostic("oskel::assembly", runtime::DiagnosticLevel::Error,
                               "closing the store: {err}", {{"err", error}});
      if (!first) first = std::move(error);
    };
    if (ids.clustered) {
      // An id that no longer resolves is skipped and does not count as a failure.
      if (auto node = ns.get(ids.sys_node)) {
        closed(runtime::close_object(**node), "sys_node");
      }
    }
    if (auto context = ns.get(ids.runtime_execution_context)) {
      closed(runtime::close_object_within(**context, kCloseWithin), "runtime_execution_context");
    }
    // Writers and readers of the host may hold the store for as long as they like: rather
    // than waiting for them, the kernel refuses them all from here on.
    if (std::shared_ptr<bytes::Kernel> kernel = ids.kernel.lock()) kernel->shut_down();
    if (auto storage = ns.get(ids.sys_storage)) {
      closed(runtime::close_object_within(**storage, kCloseWithin), "sys_storage");
    }
    if (first) return fail(std::move(*first));
    return {};
  };
}

}  // namespace oskel::assembly
