#include "oskel/bytes/persistent/ingest_buf/ingest_buffer_error.h"

namespace oskel::bytes {

IngestBufError IngestBufError::open(IoErrorPath io) {
  // The I/O error is the value shown in the debug form; its path, when it names one, is the
  // buffer's; its engine form is the cause.
  Error cause = io.to_error();
  std::vector<ErrorValue> values{io};
  if (io.path) values.emplace_back(*io.path);
  return IngestBufError(Kind::Open, std::move(values), std::move(cause));
}

}  // namespace oskel::bytes
