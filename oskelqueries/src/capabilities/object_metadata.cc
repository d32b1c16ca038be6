/*
 * Answers whether the object behind an id carries one particular kind of metadata. Every function
 * hands its own metadata type to probe_by_id and returns the answer as a plain bool. Nothing is
 * kept between calls, so each call probes the namespace afresh.
 */
#include "oskel/queries/capabilities/object_metadata.h"

#include "oskel/runtime/capabilities/flags.h"

namespace oskel::queries {

bool query_raw_json_aware_flag(runtime::Namespace& ns, runtime::ObjectId id) {
  return ns.probe_by_id<runtime::RawJsonAwareReaderMetadata>(id);
}
bool query_partition_aware_flag(runtime::Namespace& ns, runtime::ObjectId id) {
  return ns.probe_by_id<runtime::PartitionAwareMetadata>(id);
}
bool query_id_range_aware_flag(runtime::Namespace& ns, runtime::ObjectId id) {
  return ns.probe_by_id<runtime::IdRangeAwareReaderMetadata>(id);
}
bool query_sort_direction_aware_flag(runtime::Namespace& ns, runtime::ObjectId id) {
  return ns.probe_by_id<runtime::SortDirectionAwareReaderMetadata>(id);
}
bool query_projected_rows_only_flag(runtime::Namespace& ns, runtime::ObjectId id) {
  return ns.probe_by_id<runtime::ProjectedRowsOnlyMetadata>(id);
}

}  // namespace oskel::queries
