#pragma once

// The listing behind the index-chunks table: one row per index of every stable span's index set
// (index id, kind, bytes of the index inside its file), collected on one read view when the
// reader is made. The read view is held until the reader completes, so the listed files stay.

#include <vector>

#include "oskel/bytes/store/stream/index/index_chunk_reader.h"
#include "oskel/bytes/store/stream/index/stream_indexer_error.h"
#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The rows of `model`'s index sets, span by span in logical order and each set in its own table
// order: spans whose end lies before their start and spans without an index set are passed by,
// and so is a set the live set's cache knows as unreadable. A set that fails to open now is the
// error. An index whose end lies before its start has length 0.
Result<std::vector<IndexChunkEntry>, LiveSetError> collect_index_chunks(const KernelModel& model,
                                                                        LiveSet& live);

class StoreIndexChunkReader {
 public:
  StoreIndexChunkReader(std::vector<IndexChunkEntry> rows, KernelReadTransaction read)
      : rows_(std::move(rows)), read_(std::move(read)) {}

  // The next row into the current slot: false at the end.
  bool next() { return rows_.next(); }
  const IndexChunkEntry& current() const { return rows_.current(); }

  // Completes the read view once; a second call fails AlreadyComplete.
  Result<void, StreamIndexerError> complete();
  bool completed() const { return completed_; }

 private:
  IndexChunkReader rows_;
  KernelReadTransaction read_;
  bool completed_ = false;
};

}  // namespace oskel::bytes
