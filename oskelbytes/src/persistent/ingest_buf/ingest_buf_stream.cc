#include "oskel/bytes/persistent/ingest_buf/ingest_buf_stream.h"

#include "oskel/bytes/persistent/file_identifier.h"

namespace oskel::bytes {

Result<std::pair<std::shared_ptr<IngestBufStreamState>, IngestBufStream>> open_ingest_buf_stream(
    std::shared_ptr<IngestBufStreamState> state) {
  // Read only: a reader never initialises a file, so an empty one stays empty and is refused.
  auto file = platform::File::open(state->path(), platform::OpenMode::kRead);
  if (!file) return fail(std::move(file).error());
  const FileIdentifierKind older[] = {FileIdentifierKind::IngestBuf};
  auto kind = FileIdentifier::read_existing(*file, FileIdentifierKind::IngestBufWithMeta, older);
  if (!kind) return fail(kind.error().to_error());
  state->add_consumed(8);
  IngestBufStream stream(std::move(*file), state->path(), 8);
  return std::pair{std::move(state), std::move(stream)};
}

}  // namespace oskel::bytes
