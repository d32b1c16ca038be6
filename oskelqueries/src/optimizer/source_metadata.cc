/*
 * Tells whether a source offers a given metadata capability: the name is resolved to an object id
 * in the namespace, then that id is probed.
 */
#include "oskel/queries/optimizer/source_metadata.h"

#include "oskel/runtime/capabilities/flags.h"

namespace oskel::queries {

namespace {

template <runtime::Capability C>
bool source_offers(runtime::Namespace& ns, std::string_view source) {
  Result<runtime::ObjectId> id = ns.resolve_name(source);
  // A name that does not resolve gives false, the same answer as a source without the capability;
  // the probe is skipped because there is no id to hand it.
  return id && ns.probe_by_id<C>(*id);
}

}  // namespace

bool source_is_partition_aware(runtime::Namespace& ns, std::string_view source) {
  return source_offers<runtime::PartitionAwareMetadata>(ns, source);
}

bool source_requires_immediate(runtime::Namespace& ns, std::string_view source) {
  return source_offers<runtime::RequireImmediateMetadata>(ns, source);
}

bool source_is_id_range_aware(runtime::Namespace& ns, std::string_view source) {
  return source_offers<runtime::IdRangeAwareReaderMetadata>(ns, source);
}

bool source_is_sort_direction_aware(runtime::Namespace& ns, std::string_view source) {
  return source_offers<runtime::SortDirectionAwareReaderMetadata>(ns, source);
}

}  // namespace oskel::queries
