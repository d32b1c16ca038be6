#pragma once

// The kernel's map of ingest buffer write states: per buffer, how far its committed blocks reach
// and, when its writer publishes one, the writer's part. Executions publish a new map with its
// own generation whenever a set appends to or removes a buffer; the map shares its structure
// between generations, so a commit costs O(log n) whatever the number of buffers, and a reader
// holding an older map sees it unchanged.

#include <cstdint>
#include <memory>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/model/persistent_map.h"

namespace oskel::bytes {

// What a buffer's writer publishes beside the committed length: the next number it hands a
// record of the buffer, which the write path's buffer lookup answers.
struct IngestBufWriterPart {
  std::uint64_t next_number = 0;
};

// The write position of one ingest buffer: a shared read-only handle to the committed length (the
// value committing an ingest block produces) and, when the writer publishes one, its part. The
// handles are released with the last map or operation set holding them.
struct IngestBufWriteState {
  IngestBufCommit committed;
  std::shared_ptr<const IngestBufWriterPart> writer;  // null: none

  std::uint64_t committed_length() const { return committed.length(); }
};

using WriteStates = PersistentMap<FileId, IngestBufWriteState>;

}  // namespace oskel::bytes
