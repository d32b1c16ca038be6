/*
 * Formats a file kind as name(entry), indexing the name table by enumerator value, so their orders
 * must match.
 */
#include "oskel/bytes/persistent/storage_errors.h"

namespace oskel::bytes {

std::string FileKind::debug() const {
  static constexpr std::string_view kNames[] = {"IngestBuf", "StableSpan", "IndexSet",
                                                "ColumnSpan"};
  return std::string(kNames[static_cast<std::size_t>(kind)]) + "(" + entry + ")";
}

}  // namespace oskel::bytes
