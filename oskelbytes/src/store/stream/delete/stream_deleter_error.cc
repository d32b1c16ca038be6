#include "oskel/bytes/store/stream/delete/stream_deleter_error.h"

namespace oskel::bytes {

// The plain text form of a key range, as the model's records write it.
std::string ErrorKeyRange::debug() const {
  std::string out;
  append_u128(out, start);
  out += "..";
  append_u128(out, end);
  return out;
}

ErrorCategory stream_deleter_error_category(int code) {
  using K = StreamDeleterError::Kind;
  switch (static_cast<K>(code)) {
    case K::DecompressEvent:
    case K::CompressEvent:
    case K::Rename:
    case K::Dirsync:
    case K::Delete: return ErrorCategory::kIo;
    case K::AlreadyComplete:
    case K::PartialComplete: return ErrorCategory::kInvalidInput;
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
