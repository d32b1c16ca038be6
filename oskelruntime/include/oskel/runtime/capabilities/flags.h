#pragma once

// The flag capabilities: no value, their presence is the answer. Takers probe for them (or, for
// "require immediate", take them and read success as presence); probing builds nothing.
//
//   "require immediate"        a query whose final part reads this object or calls this procedure
//                              keeps that part in its own final step (see plan_rewrites.h)
//   "partition optimized"      the object's reads split into partitions that run in parallel
//   "id range optimized"       the object's reader can restrict a read to a range of record ids
//   "sort direction optimized" the object's reader can scan backwards as well as forwards
//   "optimized for raw JSON"   the object's reader is optimized for records read as raw JSON
//   "projected rows only"      the object's reader hands on only the records at which some
//                              projected expression has a value

#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

struct RequireImmediateMetadata {
  static constexpr std::string_view kLabel = "require immediate";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::require_immediate_metadata::RequireImmediateMetadata";
  using Input = NoInput;
  using Value = Flag;
};

struct PartitionAwareMetadata {
  static constexpr std::string_view kLabel = "partition optimized";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::partition_aware_metadata::PartitionAwareMetadata";
  using Input = NoInput;
  using Value = Flag;
};

struct IdRangeAwareReaderMetadata {
  static constexpr std::string_view kLabel = "id range optimized";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::id_range_aware_reader_metadata::IdRangeAwareReaderMetadata";
  using Input = NoInput;
  using Value = Flag;
};

struct SortDirectionAwareReaderMetadata {
  static constexpr std::string_view kLabel = "sort direction optimized";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::sort_direction_aware_reader_metadata::"
      "SortDirectionAwareReaderMetadata";
  using Input = NoInput;
  using Value = Flag;
};

struct RawJsonAwareReaderMetadata {
  static constexpr std::string_view kLabel = "optimized for raw JSON";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::raw_json_aware_metadata::RawJsonAwareReaderMetadata";
  using Input = NoInput;
  using Value = Flag;
};

struct ProjectedRowsOnlyMetadata {
  static constexpr std::string_view kLabel = "projected rows only";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::projected_rows_only_metadata::ProjectedRowsOnlyMetadata";
  using Input = NoInput;
  using Value = Flag;
};

// The shared provide steps of the flags.
inline void provide_require_immediate(CapabilityRequest& request) {
  provide_flag<RequireImmediateMetadata>(request);
}
inline void provide_partition_aware_metadata(CapabilityRequest& request) {
  provide_flag<PartitionAwareMetadata>(request);
}
inline void provide_id_range_aware_reader_metadata(CapabilityRequest& request) {
  provide_flag<IdRangeAwareReaderMetadata>(request);
}
inline void provide_sort_direction_aware_reader_metadata(CapabilityRequest& request) {
  provide_flag<SortDirectionAwareReaderMetadata>(request);
}
inline void provide_raw_json_aware_metadata(CapabilityRequest& request) {
  provide_flag<RawJsonAwareReaderMetadata>(request);
}
inline void provide_projected_rows_only_metadata(CapabilityRequest& request) {
  provide_flag<ProjectedRowsOnlyMetadata>(request);
}

}  // namespace oskel::runtime
