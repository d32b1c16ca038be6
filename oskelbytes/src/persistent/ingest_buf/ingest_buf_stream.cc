#include "oskel/bytes/persistent/ingest_buf/ingest_buf_stream.h"

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"

namespace oskel::bytes {

Result<std::pair<std::shared_ptr<IngestBufStreamState>, IngestBufStream>> open_ingest_buf_stream(
    std::shared_ptr<IngestBufStreamState> state) {
  // Read only: a reader never initialises a file, so an empty one stays empty and is refused.
  auto file = platform::File::open(state->path(), platform::OpenMode::kRead);
  if (!file) return fail(std::move(file).error());
  auto kind = FileIdentifier::read_existing(*file, IngestBufHeader::kCurrentKind,
                                            IngestBufHeader::kOlderKinds);
  if (!kind) return fail(kind.error().to_error());
  state->add_consumed(IngestBufHeader::kIdentLen);
  IngestBufStream stream(std::move(*file), state->path(), IngestBufHeader::kIdentLen);
  return std::pair{std::move(state), std::move(stream)};
}

}  // namespace oskel::bytes
