#pragma once

// What the optimizer asks of the record source a level reads, by the source's name. A name that
// does not resolve, or an object gone since, answers no: passes treat it as a source without
// the optimization and drop the error.

#include <string_view>

#include "oskel/runtime/namespace/namespace.h"

namespace oskel::queries {

// The source's reads split into partitions that run in parallel ("partition optimized").
bool source_is_partition_aware(runtime::Namespace& ns, std::string_view source);

// A final step reading the source must stay in its own level ("require immediate").
bool source_requires_immediate(runtime::Namespace& ns, std::string_view source);

// The source's reader can restrict a read to a range of record ids ("id range optimized").
bool source_is_id_range_aware(runtime::Namespace& ns, std::string_view source);

// The source's reader can scan backwards as well as forwards ("sort direction optimized").
bool source_is_sort_direction_aware(runtime::Namespace& ns, std::string_view source);

}  // namespace oskel::queries
