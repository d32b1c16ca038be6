#pragma once

// The checks a follower runs on a leader's manifest before any of it is applied. A manifest comes
// from a peer: a record the store's models could not hold (an inverted or empty range, a tick of
// no width or past the end of the key space, a span without bytes or with more events than bytes,
// a file of a schema that has no such files, an unknown parameter) or an outcome they could not
// hold (spans whose logical ranges overlap, ticks that overlap without being the same tick, series
// buffers before a column span, a shrink that widens a span) is refused with `InvalidManifest`
// naming the first fault, and nothing of the manifest is applied.

#include <filesystem>
#include <span>

#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// A manifest's file records as the kernel's models hold them, at `path` (none while a manifest
// is only checked).
IngestBufModel buf_model(const IngestBufSnapshot& b, std::filesystem::path path = {});
StableSpanModel span_model(const StableSpanSnapshot& s, std::filesystem::path path = {});
ColumnSpanModel column_model(const ColumnSpanSnapshot& s, std::filesystem::path path = {});

// Every record of every operation, and every parameter against the follower's `params`.
Result<void, ReplicationFollowerError> check_manifest_records(const ReplicationManifest& manifest,
                                                              const StoreParams& params);

// What the store's files would be after `ops` are applied to `local`, in the order the kernel
// applies a replicated batch (deletes, then creates, then shrinks). A delete of a file the store
// does not hold and a second create of the same file change nothing here (applying refuses the
// second one).
Result<void, ReplicationFollowerError> check_manifest_outcome(
    std::span<const ManifestOperation> ops, const KernelModel& local);

}  // namespace oskel::bytes
