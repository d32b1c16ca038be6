#pragma once

// Object metadata queries: what a record source is good at, asked by object id. Each answers
// true only when the object answers the metadata capability's request; an id that no longer
// resolves (or a closed namespace) reads as false, never as an error.

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/namespace/object.h"

namespace oskel::queries {

// "optimized for raw JSON"
bool query_raw_json_aware_flag(runtime::Namespace& ns, runtime::ObjectId id);
// "partition optimized"
bool query_partition_aware_flag(runtime::Namespace& ns, runtime::ObjectId id);
// "id range optimized"
bool query_id_range_aware_flag(runtime::Namespace& ns, runtime::ObjectId id);
// "sort direction optimized"
bool query_sort_direction_aware_flag(runtime::Namespace& ns, runtime::ObjectId id);
// "projected rows only"
bool query_projected_rows_only_flag(runtime::Namespace& ns, runtime::ObjectId id);

}  // namespace oskel::queries
