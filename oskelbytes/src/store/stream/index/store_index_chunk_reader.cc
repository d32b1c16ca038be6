/*
 * Lists the chunks of the stream's index sets as rows of id, kind and size. The rows are collected
 * up front under a read transaction, which the reader then holds until it is completed.
 */
#include "oskel/bytes/store/stream/index/store_index_chunk_reader.h"

#include "oskel/bytes/store/store.h"

namespace oskel::bytes {

Result<std::vector<IndexChunkEntry>, LiveSetError> collect_index_chunks(const KernelModel& model,
                                                                        LiveSet& live) {
  std::vector<IndexChunkEntry> rows;
  for (const auto& [range, span] : model.stream.spans().by_range()) {
    if (span.logical_range.end < span.logical_range.start || !span.index_set) continue;
    auto opened = live.open_index_set(*span.index_set);
    if (!opened) return fail(std::move(opened).error());
    // A set that is quarantined or has no handle is left out, whereas one that fails to open ends
    // the listing with an error.
    if (opened->quarantined || !opened->handle) continue;
    for (const IndexSet::TableEntry& e : opened->handle->set->table()) {
      u128 id = 0;
      // The first byte ends up highest: 0x02 followed by 0x05 gives 0x0205, or 517.
      for (std::uint8_t b : e.id) id = (id << 8) | b;
      // An entry that ends before it starts gets size 0 instead of a wrapped difference.
      rows.push_back(IndexChunkEntry{id, static_cast<std::uint8_t>(e.kind),
                                     e.end >= e.start ? e.end - e.start : 0});
    }
  }
  return rows;
}

Result<void, StreamIndexerError> StoreIndexChunkReader::complete() {
  if (completed_) return fail(StreamIndexerError::already_complete());
  completed_ = true;
  read_.complete();
  return {};
}

Result<StoreIndexChunkReader, StoreError> Store::read_index_chunks() const {
  auto read = kernel_->read();
  if (!read) return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()));
  LiveSet* live = kernel_->live_set();
  // A kernel without a live set gives an empty listing, not an error.
  auto rows =
      live == nullptr
          ? Result<std::vector<IndexChunkEntry>, LiveSetError>(std::vector<IndexChunkEntry>{})
          : collect_index_chunks(read->model(), *live);
  if (!rows) {
    read->complete();
    return fail(StoreError(StoreError::Kind::ReadIndexChunks, rows.error().to_error()));
  }
  return StoreIndexChunkReader(std::move(*rows), std::move(*read));
}

}  // namespace oskel::bytes
