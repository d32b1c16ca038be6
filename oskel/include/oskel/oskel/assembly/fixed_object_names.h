#pragma once

// The names of the objects a store's namespace may hold besides its document collections: every
// fixed object of every configuration (with or without worker threads or the rowset cache,
// standalone or clustered), in registration order. A document collection is registered under its
// own name beside them, so no collection may take one of these names: not even one whose object
// this store does not register now, since the store may be opened later in a configuration that
// registers it, and that open would then fail on the clash.

#include <array>
#include <string_view>

namespace oskel::assembly {

inline constexpr std::array<std::string_view, 53> kFixedObjectNames = {
    "runtime_execution_context",
    "sys_tasks",
    "sys_thread_pool_threads",
    "sys_thread_pool",
    "sys_jobs",
    "rowset_cache",
    "sys_rowset_cache",
    "sys_functions",
    "sys_keywords",
    "sys_metrics",
    "sp_run_gc",
    "sp_ingest_json_record",
    "sys_process",
    "sys_native_threads",
    "sp_declare_index",
    "sp_update_next_index",
    "sp_compute_index_partition",
    "index_store",
    "sys_storage",
    "stream",
    "sp_kiv_definition_search",
    "sp_kiv_definition_search_child",
    "sp_kiv_dimension_search",
    "sp_kiv_dimension_search_child",
    "sp_kiv_dimension_value_search",
    "sp_kiv_dimension_value_search_child",
    "series",
    "sp_create_document_collection",
    "sp_set_document_collection_value",
    "sys_document_collections",
    "sys_stream_bounds",
    "sys_stream_size",
    "sys_params",
    "sys_files",
    "sys_ticks",
    "sys_leader_state",
    "sys_index_kinds",
    "sys_index_chunks",
    "sys_self",
    "sys_columns",
    "sp_reclaim_storage",
    "sp_coalesce_next",
    "sp_force_coalesce_all",
    "sp_set_param",
    "sp_cluster_generation",
    "sp_make_writable",
    "sp_drain",
    "sp_cluster_node_delete",
    "sp_cluster_node_upsert",
    "sp_follow",
    "sp_lead",
    "sys_node",
    "sys_objects",
};

// Whether `name` (compared byte for byte) is the name of a fixed object.
constexpr bool is_fixed_object_name(std::string_view name) {
  for (std::string_view fixed : kFixedObjectNames) {
    if (fixed == name) return true;
  }
  return false;
}

}  // namespace oskel::assembly
