/*
 * Renders a target as its kind's name with its record in parentheses, so an index set with record
 * r prints as IndexSet(r); an unlisted kind prints as Unknown.
 */
#include "oskel/bytes/store/replication/replication_target.h"

namespace oskel::bytes {

std::string_view ReplicationTarget::kind_name(Kind kind) {
  switch (kind) {
    case Kind::IngestBuf:
      return "IngestBuf";
    case Kind::StableSpan:
      return "StableSpan";
    case Kind::IndexSet:
      return "IndexSet";
    case Kind::ColumnSpan:
      return "ColumnSpan";
  }
  return "Unknown";
}

std::string ReplicationTarget::debug() const {
  std::string out(kind_name(kind_));
  out += "(";
  out += record_;
  out += ")";
  return out;
}

}  // namespace oskel::bytes
