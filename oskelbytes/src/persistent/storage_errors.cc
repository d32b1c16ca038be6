#include "oskel/bytes/persistent/storage_errors.h"

namespace oskel::bytes {

std::string RangeBound::debug() const {
  switch (kind) {
    case Kind::Included: return "Included(" + std::to_string(value) + ")";
    case Kind::Excluded: return "Excluded(" + std::to_string(value) + ")";
    case Kind::Unbounded: return "Unbounded";
  }
  return {};
}

std::string FileKind::debug() const {
  static constexpr std::string_view kNames[] = {"IngestBuf", "StableSpan", "IndexSet", "ColumnSpan"};
  return std::string(kNames[static_cast<std::size_t>(kind)]) + "(" + entry + ")";
}

}  // namespace oskel::bytes
