/*
 * Turns the store options into an open namespace. StoreNamespace::open creates an empty namespace
 * and lets Assembly::run fill it: sizes are worked out first, then come the task tracker, thread
 * pool, cache and process tables, then the byte store with its objects, and last the cluster and
 * the close callback. Later steps use what earlier ones made, so the order matters. The first
 * error ends the run, and open then releases the namespace with whatever was registered so far.
 */
#include "oskel/oskel/assembly/store_namespace.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/oskel/assembly/assembly_errors.h"
#include "oskel/oskel/assembly/registered_objects.h"
#include "oskel/oskel/assembly/store_events.h"
#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/oskel/tables/sys_metrics.h"
#include "oskel/oskel/tables/sys_objects.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/managed_thread_pool.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/process.h"
#include "oskel/runtime/system/sp_run_gc.h"
#include "oskel/std/platform/process.h"
#include "pending_objects.h"

namespace oskel::assembly {

// Derives every size from the options, the memory limit and the core count, touching nothing else.
// An option that is set wins; the memory and cores only supply defaults.
StoreSizing size_store(const StoreNamespaceOptions& options, std::uint64_t memory,
                       std::uint64_t cores) {
  StoreSizing s;
  s.memory = memory;
  s.cores = cores;
  // An explicit 0 stays 0 and means no thread pool at all; only an absent option falls back to the
  // core count.
  s.workers = options.worker_threads.value_or(cores);
  s.max_active_jobs = queries::active_job_slots(
      options.max_active_jobs, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                   cores, std::numeric_limits<std::uint32_t>::max())));
  s.job_queue_timeout = options.job_queue_timeout.value_or(kDefaultJobQueueTimeout);
  // The default is an equal share of memory per core: 16 GiB on 8 cores gives 2 GiB, which is then
  // held between the two limits. The inner max avoids a division by zero when cores is 0. A limit
  // set in the options is not clamped.
  s.query_working_set_limit = options.query_working_set_limit.value_or(
      std::clamp(memory / std::max<std::uint64_t>(cores, 1), runtime::kMinTrackerWorkingSetLimit,
                 runtime::kMaxTrackerWorkingSetLimit));
  s.max_check_interval = options.max_check_interval.value_or(runtime::kDefaultMaxCheckInterval);
  // The managed thread pool's own rule: one thread per slot in each scheduling class, the rest
  // of `worker_threads` (else cores x 1.875) in the general class.
  const queries::ManagedGroupSizes groups = queries::managed_group_sizes(
      s.max_active_jobs, queries::managed_thread_total(options.worker_threads, cores));
  s.class_threads = groups.class0;
  s.general_threads = groups.other;
  // A size from the options is used as it is, even below the floor. A derived size under
  // kRowsetCacheFloor is replaced by kRowsetCacheSmallest, not raised to the floor.
  if (options.rowset_cache_size) {
    s.rowset_cache_size = *options.rowset_cache_size;
  } else {
    const std::uint64_t product = cores * kRowsetCachePerCore;
    s.rowset_cache_size = product < kRowsetCacheFloor ? kRowsetCacheSmallest : product;
  }
  return s;
}

std::uint64_t physical_core_count() {
  // The platform counts unique core ids and falls back to the logical processor count itself.
  return platform::physical_core_count();
}

namespace {

using runtime::NamespaceHandle;
using runtime::ObjectHandle;
using runtime::ObjectId;

// Builds an object as shared and const, the form in which the namespace takes its handles.
template <class T, class... A>
ObjectHandle object(A&&... args) {
  return std::make_shared<const T>(std::forward<A>(args)...);
}

Error store_error(const bytes::StoreError& e) { return e.to_error(); }

// The pile's time-out in whole seconds and nanoseconds; a negative duration is none.
queries::QueueTimeout queue_timeout(std::chrono::nanoseconds timeout) {
  // Raised to 0 before the cast, since a negative count would wrap to an enormous time-out. For
  // example, 1'500'000'000 ns gives 1 s and 500'000'000 ns.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  return queries::QueueTimeout{.seconds = ns / 1'000'000'000,
                               .nanoseconds = static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Carries out one assembly. It holds references to the caller's namespace handle and hook, so it
// must not outlive them; open uses it as a temporary within a single expression.
class Assembly {
 public:
  Assembly(const NamespaceHandle& ns, const AssemblyStepHook& hook) : ns_(ns), hook_(hook) {}

  // Announces a step to the hook before the step is done. An error from the hook ends the assembly
  // just as a failure of the step itself would; an empty hook lets everything pass.
  Result<void> step(std::string_view name) const {
    if (hook_) return hook_(name, *ns_);
    return {};
  }
  // The object's own name serves as the step name, and the hook runs first, so an object it
  // refuses is never registered.
  Result<ObjectId> add(ObjectHandle o) const {
    OSKEL_TRY(step(o->name()));
    return ns_->register_object(std::move(o));
  }
  // Registers the list in order; the first failure ends it and the rest are released.
  Result<void> add_all(std::vector<ObjectHandle> list) const {
    for (ObjectHandle& o : list) OSKEL_TRY(add(std::move(o)));
    return {};
  }

  Result<void> run(const StoreNamespaceOptions& options) const;

 private:
  const NamespaceHandle& ns_;
  const AssemblyStepHook& hook_;
};

Result<void> Assembly::run(const StoreNamespaceOptions& options) const {
  const std::uint64_t memory = runtime::platform_memory_limit(options.memory_limit);

  // The store's process object records the limit; the limit is enforced through the working-set
  // limit of the store's tasks, sized from the memory below.
  OSKEL_TRY(step("memory_limit"));
  std::unique_ptr<runtime::PlatformProcess> process =
      OSKEL_TRY(runtime::PlatformProcess::open(options.memory_limit));

  const StoreSizing sizing = size_store(options, memory, physical_core_count());

  // Filled in as the parts come up and copied into the close callback at the end.
  StoreCloseIds ids;
  std::shared_ptr<runtime::TaskTracker> tracker = runtime::TaskTracker::create(
      runtime::TaskTrackerOptions{.max_check_interval = sizing.max_check_interval,
                                  .working_set_limit = sizing.query_working_set_limit},
      memory, std::max<std::uint64_t>(sizing.cores, 1));
  // The id is kept because closing has to find this object again.
  ids.runtime_execution_context =
      OSKEL_TRY(add(object<runtime::RuntimeExecutionContextObject>(tracker)));
  OSKEL_TRY(add(object<tables::SysTasks>(runtime::SysTasksTable{tracker})));

  // Without workers the namespace has no thread pool or job objects. A standalone store opens all
  // the same; a clustered one is refused further down.
  if (sizing.workers != 0) {
    queries::JobPile pile =
        queries::create_job_pile(sizing.max_active_jobs, queue_timeout(sizing.job_queue_timeout),
                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     sizing.cores, std::numeric_limits<std::uint32_t>::max())));
    OSKEL_TRY(step("thread_pool"));
    // The managed threads run the vertexes of this node's queries.
    std::shared_ptr<queries::ManagedThreadPool> pool = OSKEL_TRY(queries::ManagedThreadPool::create(
        queries::ManagedThreadPoolOptions{.worker_threads = options.worker_threads,
                                          .deprioritize = options.lower_thread_priority},
        pile, sizing.cores, queries::distribute_local));
    OSKEL_TRY(add(object<tables::SysThreadPoolThreads>(runtime::SysThreadPoolThreadsTable{pool})));
    OSKEL_TRY(add(object<runtime::SysThreadPoolObject>(pool)));
    // The pile is moved only here, after the pool has been created with it.
    OSKEL_TRY(add(object<runtime::SysJobsObject>(
        std::make_shared<const queries::PublishedJobPile>(std::move(pile)))));
  }

  if (options.rowset_cache) {
    auto cache = std::make_shared<const queries::RowsetCache>(sizing.rowset_cache_size);
    OSKEL_TRY(add(object<runtime::RowsetCacheObject>(cache)));
    OSKEL_TRY(add(object<tables::SysRowsetCache>(runtime::SysRowsetCacheTable{cache})));
  }

  OSKEL_TRY(add(object<tables::SysFunctions>(tables::SysFunctionsTable{})));
  OSKEL_TRY(add(object<tables::SysKeywords>(tables::SysKeywordsTable{})));
  OSKEL_TRY(add(object<tables::SysMetrics>(options.network_transport)));
  OSKEL_TRY(add(object<runtime::SpRunGc>()));
  OSKEL_TRY(add(procedures::make_sp_ingest_json_record(ns_.weak())));

  // Ownership becomes shared and const because two tables read the same process object.
  std::shared_ptr<const runtime::PlatformProcess> shared_process = std::move(process);
  OSKEL_TRY(add(object<tables::SysProcess>(runtime::SysProcessTable{shared_process})));
  OSKEL_TRY(add(object<tables::SysNativeThreads>(runtime::SysNativeThreadsTable{shared_process})));

  const bool clustered = options.cluster.has_value();
  OSKEL_TRY(step("byte_storage"));
  // A clustered store takes its path from the cluster options, and store_path is then not
  // consulted.
  auto opened = StorageEngine::open(clustered ? options.cluster->store_path : options.store_path,
                                    clustered, options.coalesce_duration);
  if (!opened) return fail(store_error(opened.error()));
  StorageEngine engine = std::move(*opened);
  // Refers to the engine's own member, so the engine must stay in place until the end of this
  // function.
  const StoreRef& store = engine.store;
  // The close callback has to lock this handle before use, so the callback alone does not keep the
  // kernel alive.
  ids.kernel = store->kernel_handle();

  // A store that reports no resources is opened without an event.
  if (const bytes::StoreResources* resources = store->resources())
    emit_store_opened(resources->instance_id.bytes);

  OSKEL_TRY(step("existing_collections"));
  auto existing = engine.collections.existing_collections();
  if (!existing) return fail(store_error(existing.error()));
  for (const std::string& name : existing->names)
    OSKEL_TRY(add(collection_object(std::make_shared<const std::string>(name), existing->store)));

  // Set after the existing collections are registered: those go through add and its hook, while
  // later ones go through register_collection_on_create. The weak handle keeps this callback from
  // holding the namespace open.
  engine.collections.on_create(
      [weak = ns_.weak()](const bytes::CollectionDescription& description) {
        return register_collection_on_create(weak, description);
      });

  OSKEL_TRY(step("sys_indexes"));
  OSKEL_TRY(bytes::Store::register_sys_indexes(store, engine.collections));

  OSKEL_TRY(add_all(index_procedures(store)));
  OSKEL_TRY(add(tables::make_index_store(store)));
  ids.sys_storage = OSKEL_TRY(add(tables::make_sys_storage(store)));
  OSKEL_TRY(add(tables::make_stream(store)));
  OSKEL_TRY(add_all(series_search_procedures(store)));
  OSKEL_TRY(add(tables::make_series(store)));
  OSKEL_TRY(add_all(collection_procedures(engine.collections)));
  OSKEL_TRY(add(procedures::make_sys_document_collections(engine.collections)));
  OSKEL_TRY(add_all(storage_system_tables(store)));
  OSKEL_TRY(add_all(storage_procedures(store, engine.coalesce_duration)));

  if (clustered) {
    // Reached with worker_threads set to 0: a cluster node cannot do without the pool that was
    // skipped above.
    if (sizing.workers == 0) return fail(AssemblyError::cluster_needs_workers().to_error());
    OSKEL_TRY(step("cluster_start"));
    // The network starts only once the storage objects are registered in the namespace it is
    // given.
    ClusterHandle cluster = OSKEL_TRY(start_cluster_network(ns_, *options.cluster));
    OSKEL_TRY(add_all(cluster_procedures(cluster)));
    ids.clustered = true;
    ids.sys_node = OSKEL_TRY(add(oskel::cluster::make_sys_node(cluster.state, cluster.node)));
  }

  // Announced by hand because register_sys_objects registers directly and does not pass through
  // add.
  OSKEL_TRY(step(tables::SysObjects::kName));
  OSKEL_TRY(register_sys_objects(ns_));
  // Comes last because the callback takes a copy of the ids; an id set after this line would never
  // reach it.
  ns_->on_close(store_close_callback(ids));
  return {};
}

}  // namespace

Result<runtime::NamespaceHandle> StoreNamespace::open(const StoreNamespaceOptions& options) {
  return open(options, AssemblyStepHook{});
}

// Returns the only strong handle to a fully assembled namespace, or the error of the step that
// failed. A partly filled namespace is never handed out.
Result<runtime::NamespaceHandle> StoreNamespace::open(const StoreNamespaceOptions& options,
                                                      const AssemblyStepHook& hook) {
  NamespaceHandle ns = runtime::Namespace::create();
  Result<void> assembled = Assembly(ns, hook).run(options);
  if (!assembled) {
    // The only strong handle: its release closes the namespace and every object in it.
    ns.release();
    return fail(std::move(assembled).error());
  }
  return ns;
}

Result<void> StoreNamespace::close(const runtime::NamespaceHandle& store) { return store->close(); }

}  // namespace oskel::assembly
