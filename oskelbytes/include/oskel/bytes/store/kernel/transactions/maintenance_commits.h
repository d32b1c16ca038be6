#pragma once

// Maintenance commits: a maintenance job (coalescing, deletion with retention) writes its new
// file outside the kernel, then makes its result part of the store in one step. Each commit
// removes the inputs the job consumed and adds the file it produced in one operation set,
// executes it, moves the job's read view to the new model so that its next step sees its own
// change, and hands back the produced file's record as the model now holds it.
//
// A produced file gets a fresh random version-4 UUID as its id, a draw of its own, independent of
// the random part of the file's name. A produced span uses the job's one range as both its logical
// and its physical range and starts without an index set.
//
// An execution error is returned unchanged: model, metadata and the job's read view stay as they
// were. A set that holds nothing executes as nothing and leaves the read view alone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The consumed files of a deletion, by file id (removed in this order).
using ConsumedIngestBufs = std::map<FileId, IngestBufModel>;
using ConsumedStableSpans = std::map<FileId, StableSpanModel>;

// A column span a job wrote: its path, its range [start, end) and its size in bytes.
struct ProducedColumnSpan {
  std::filesystem::path path;
  u128 start = 0;
  u128 end = 0;
  std::uint64_t file_size = 0;
};

// A stable span a job wrote, with its count of events and its recovery sequence.
struct ProducedStableSpan {
  std::filesystem::path path;
  u128 start = 0;
  u128 end = 0;
  std::uint64_t file_size = 0;
  std::uint64_t physical_count = 0;
  std::optional<std::uint64_t> sequence_recover_max;
};

// Series gen0 coalescing: the consumed series buffers go; with a produced column span, it comes.
Result<void, KernelError> commit_series_gen0_consumed(KernelMaintenanceTransaction& tx,
                                                      std::vector<IngestBufModel> consumed);
Result<ColumnSpanModel, KernelError> commit_series_gen0(KernelMaintenanceTransaction& tx,
                                                        std::vector<IngestBufModel> consumed,
                                                        ProducedColumnSpan produced);
// Series gen1 coalescing: the consumed column spans go, the produced one comes.
Result<ColumnSpanModel, KernelError> commit_series_gen1(KernelMaintenanceTransaction& tx,
                                                        std::vector<ColumnSpanModel> consumed,
                                                        ProducedColumnSpan produced);
// Stream coalescing: the consumed buffers, then the consumed spans, go; a produced span comes.
Result<void, KernelError> commit_stream_coalesce_consumed(KernelMaintenanceTransaction& tx,
                                                          std::vector<IngestBufModel> bufs,
                                                          ConsumedStableSpans spans);
Result<StableSpanModel, KernelError> commit_stream_coalesce(KernelMaintenanceTransaction& tx,
                                                            std::vector<IngestBufModel> bufs,
                                                            ConsumedStableSpans spans,
                                                            ProducedStableSpan produced);
// Deletion: the affected buffers and spans go; the retained events come as a new ingest buffer
// (then only buffers were affected) or as a new stable span.
Result<void, KernelError> commit_deletion_consumed(KernelMaintenanceTransaction& tx,
                                                   ConsumedIngestBufs bufs,
                                                   ConsumedStableSpans spans);
// `produced` describes the new buffer; its file id is replaced by the commit's.
Result<IngestBufModel, KernelError> commit_deletion_into_ingest_buf(
    KernelMaintenanceTransaction& tx, ConsumedIngestBufs bufs, IngestBufModel produced);
Result<StableSpanModel, KernelError> commit_deletion_into_stable_span(
    KernelMaintenanceTransaction& tx, ConsumedIngestBufs bufs, ConsumedStableSpans spans,
    ProducedStableSpan produced);

}  // namespace oskel::bytes
