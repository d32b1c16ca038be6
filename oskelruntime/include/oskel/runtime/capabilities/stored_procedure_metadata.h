#pragma once

// "is stored procedure": a procedure's arity (the number of its arguments, which exec planning
// compares with the call) and the number of its result columns. Every procedure of the system
// answers it with the values of `kStoredProcedureMetadataTable`.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

struct StoredProcedureMetadataValue {
  std::uint64_t arity = 0;
  std::uint64_t result_columns = 0;
  friend bool operator==(const StoredProcedureMetadataValue&,
                         const StoredProcedureMetadataValue&) = default;
};

struct StoredProcedureMetadata {
  static constexpr std::string_view kLabel = "is stored procedure";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::stored_procedure_metadata::StoredProcedureMetadata";
  using Input = NoInput;
  using Value = StoredProcedureMetadataValue;
};

struct StoredProcedureShape {
  std::string_view name;
  StoredProcedureMetadataValue metadata;
};

// Every stored procedure of the system with its arity and result column count.
inline constexpr auto kStoredProcedureMetadataTable = std::to_array<StoredProcedureShape>({
    {"sp_declare_index", {5, 0}},
    {"sp_update_next_index", {0, 1}},
    {"sp_coalesce_next", {0, 1}},
    {"sp_drain", {0, 1}},
    {"sp_compute_index_partition", {2, 2}},
    {"sp_kiv_dimension_search", {3, 1}},
    {"sp_kiv_definition_search", {4, 5}},
    {"sp_kiv_dimension_value_search", {4, 1}},
    {"sp_set_param", {2, 0}},
    {"sp_cluster_node_upsert", {2, 0}},
    {"sp_run_gc", {0, 0}},
    {"sp_force_coalesce_all", {0, 0}},
    {"sp_cluster_generation", {0, 0}},
    {"sp_make_writable", {0, 0}},
    {"sp_lead", {0, 0}},
    {"sp_reclaim_storage", {5, 1}},
    {"sp_kiv_dimension_search_child", {5, 1}},
    {"sp_follow", {1, 0}},
    {"sp_create_document_collection", {1, 0}},
    {"sp_cluster_node_delete", {1, 0}},
    {"sp_ingest_json_record", {3, 0}},
    {"sp_set_document_collection_value", {3, 0}},
    {"sp_kiv_definition_search_child", {7, 5}},
    {"sp_kiv_dimension_value_search_child", {6, 1}},
});

// The metadata of the procedure `name`; none for a name that is not a stored procedure.
constexpr std::optional<StoredProcedureMetadataValue> stored_procedure_metadata(
    std::string_view name) {
  for (const StoredProcedureShape& shape : kStoredProcedureMetadataTable) {
    if (shape.name == name) return shape.metadata;
  }
  return std::nullopt;
}

// The provide step of "is stored procedure" with the metadata of `name` (which must be in the
// table: a compile-time lookup in the procedures' own code).
inline void provide_stored_procedure_metadata(CapabilityRequest& request,
                                              StoredProcedureMetadataValue metadata) {
  request.provide<StoredProcedureMetadata>([metadata] { return metadata; });
}

}  // namespace oskel::runtime
