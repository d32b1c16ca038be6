/*
 * Renders a replication target as text, its kind name followed by the held record's own text in
 * parentheses.
 */
#include "oskel/bytes/store/replication/snapshot/replication_target.h"

namespace oskel::bytes {

std::string_view ReplicationTarget::kind_name() const {
  constexpr std::string_view kNames[] = {"IngestBuf", "StableSpan", "IndexSet", "ColumnSpan"};
  // The names must stand in the order of the variant's alternatives.
  return kNames[record_.index()];
}

std::string ReplicationTarget::debug() const {
  std::string out(kind_name());
  out += "(";
  out += std::visit([](const auto& r) { return r.text(); }, record_);
  out += ")";
  return out;
}

}  // namespace oskel::bytes
