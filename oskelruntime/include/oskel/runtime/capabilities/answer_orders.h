#pragma once

// The capability catalogue: which capabilities each kind of object offers, in the order its
// `Object::provide` answers them. That order is what a listing returns (and so the capabilities
// column of `sys_objects`), so it is fixed here once per kind of object and every object runs its
// provide steps through `provide_in_order` with its kind's list.
//
// `provide_in_order<List>(request, builder)` runs one provide step per capability of the list:
// the flags through their shared steps, every other capability through
// `builder.build(std::type_identity<C>{}, C::Input)`, which returns C's value or a Result of it.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/capabilities/create_document_collections.h"
#include "oskel/runtime/capabilities/create_snapshot.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/gc.h"
#include "oskel/runtime/capabilities/get_declared_indexes.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/runtime/capabilities/track_tasks.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

template <Capability... Cs>
struct CapabilityList {
  static constexpr std::size_t size = sizeof...(Cs);
};

namespace capability_detail {
template <Capability C, class Builder>
void provide_one(CapabilityRequest& request, Builder& builder) {
  if constexpr (std::is_same_v<typename C::Value, Flag>) {
    provide_flag<C>(request);
  } else {
    request.provide<C>([&builder](typename C::Input input) {
      return builder.build(std::type_identity<C>{}, std::move(input));
    });
  }
}
}  // namespace capability_detail

template <class List, class Builder>
void provide_in_order(CapabilityRequest& request, Builder& builder) {
  [&]<Capability... Cs>(CapabilityList<Cs...>*) {
    (capability_detail::provide_one<Cs>(request, builder), ...);
  }
  (static_cast<List*>(nullptr));
}

// The labels of a list, in answer order.
template <Capability... Cs>
constexpr std::array<std::string_view, sizeof...(Cs)> labels_of(CapabilityList<Cs...>*) {
  return {Cs::kLabel...};
}

// ---- the kinds of object and their answer orders ---------------------------------------------

// The system tables that compute their rows when "select" is taken: `sys_self`, `sys_process`,
// `sys_native_threads`, `sys_thread_pool_threads`, `sys_tasks`, `sys_keywords`, `sys_functions`,
// `sys_rowset_cache`, `sys_metrics`, `sys_params`, `sys_stream_bounds`, `sys_stream_size`,
// `sys_index_chunks`, `sys_index_kinds`, `sys_leader_state`.
using SystemTableCapabilities =
    CapabilityList<ThisMembersMetadata, SelectCapability, RequireImmediateMetadata>;
using SysFilesCapabilities =
    CapabilityList<IdRangeAwareReaderMetadata, ThisMembersMetadata, SelectCapability>;
using SysTicksCapabilities =
    CapabilityList<IdRangeAwareReaderMetadata, SortDirectionAwareReaderMetadata,
                   ThisMembersMetadata, SelectCapability>;
using SysColumnsCapabilities =
    CapabilityList<ThisMembersMetadata, SelectCapability, CloseCapability>;
using SysObjectsCapabilities = CapabilityList<ThisMembersMetadata, SelectCapability>;

// `sp_reclaim_storage`, `sp_set_param`, `sp_cluster_generation`, `sp_make_writable`, `sp_drain`,
// `sp_update_next_index`, `sp_run_gc`.
using ImmediateProcedureCapabilities =
    CapabilityList<StoredProcedureMetadata, ExecuteCapability, RequireImmediateMetadata>;
// `sp_declare_index`, `sp_coalesce_next`, `sp_force_coalesce_all`,
// `sp_create_document_collection`, `sp_set_document_collection_value`, `sp_ingest_json_record`,
// `sp_cluster_node_delete`, `sp_cluster_node_upsert`, `sp_lead`, `sp_follow`,
// `sp_kiv_definition_search`, `sp_kiv_dimension_search`, `sp_kiv_dimension_value_search`.
using ProcedureCapabilities = CapabilityList<StoredProcedureMetadata, ExecuteCapability>;
// `sp_compute_index_partition` and the `sp_kiv_*_child` procedures.
using PartitionProcedureCapabilities =
    CapabilityList<StoredProcedureMetadata, PartitionExecuteCapability>;

using StreamCapabilities =
    CapabilityList<IdRangeAwareReaderMetadata, SortDirectionAwareReaderMetadata,
                   PartitionAwareMetadata, RawJsonAwareReaderMetadata, SelectCapability,
                   PartitionSelectCapability, WriteJsonRecordsCapability,
                   DeleteJsonRecordsCapability, CloseCapability>;
// No "sort direction optimized", and "update" before "select".
using SeriesCapabilities =
    CapabilityList<IdRangeAwareReaderMetadata, PartitionAwareMetadata, RawJsonAwareReaderMetadata,
                   WriteJsonRecordsCapability, SelectCapability, PartitionSelectCapability,
                   CloseCapability>;
// Every document collection object (named after its collection); it does not close.
using DocumentCollectionCapabilities =
    CapabilityList<IdRangeAwareReaderMetadata, SortDirectionAwareReaderMetadata,
                   RawJsonAwareReaderMetadata, SelectCapability, WriteJsonRecordsCapability,
                   DeleteJsonRecordsCapability>;
using SysDocumentCollectionsCapabilities =
    CapabilityList<CreateDocumentCollectionsCapability, CloseCapability>;
using IndexStoreCapabilities = CapabilityList<GetDeclaredIndexesCapability, CloseCapability>;
using SysStorageCapabilities = CapabilityList<CreateSnapshotCapability>;
using SysNodeCapabilities = CapabilityList<CloseCapability>;
using RowsetCacheCapabilities = CapabilityList<CacheRowsetsCapability>;
using SysJobsCapabilities = CapabilityList<RunJobCapability, GcCapability>;
using SysThreadPoolCapabilities = CapabilityList<RequireImmediateMetadata, RunManagedWorkCapability,
                                                 AvailableParallelismMetadata>;
using RuntimeExecutionContextCapabilities = CapabilityList<TrackTasksCapability, CloseCapability>;

}  // namespace oskel::runtime
