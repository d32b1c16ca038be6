#pragma once

// The follower's side of one snapshot exchange: it checks a leader's manifest against its own
// state and plans the work (`plan`), copies the leader's file bytes operation by operation into
// new local files (`apply`), and hands the collected changes to the kernel as one batch
// (`finish`). Nothing the store's readers see changes before `finish`; an exchange that ends
// without it (`abort`, or dropping the follower) removes the files it created, except those the
// follower checkpoint records for the next full sync to adopt.
//
// Copied files are not synced one by one: they become durable together, in batches and before
// `finish`, and only durable files are named by the checkpoint or the store's metadata.
//
// Everything the leader sends is checked before it is used: a manifest whose records or outcome
// the store cannot hold (manifest_checks.h), an operation for another file or record than the one
// expected, a chunk that does not start where the last one ended, a payload whose length
// is not its chunk's width, a chunk ending past the source length or an index set whose span is
// neither local nor fetched is refused with an error value and leaves the plan as it was.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/replication/follower/applied_replication_record.h"
#include "oskel/bytes/store/replication/follower/follow_transaction.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/replication/follower/replication_staging.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

// One bound of the byte range a follower asks for.
struct PayloadBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t position = 0;

  static PayloadBound included(std::uint64_t p) { return {Kind::Included, p}; }
  static PayloadBound excluded(std::uint64_t p) { return {Kind::Excluded, p}; }
  static PayloadBound unbounded() { return {Kind::Unbounded, 0}; }
  friend bool operator==(const PayloadBound&, const PayloadBound&) = default;
};

// What one applied operation answers: more bytes of the source over [start, end), or done.
struct ApplyOutcome {
  struct NeedsPayload {
    PayloadBound start;
    PayloadBound end;
    // Payload bytes this call wrote.
    std::uint64_t written = 0;
    friend bool operator==(const NeedsPayload&, const NeedsPayload&) = default;
  };
  struct Applied {
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  std::variant<NeedsPayload, Applied> value;

  bool applied() const { return std::holds_alternative<Applied>(value); }
  const NeedsPayload* needs() const { return std::get_if<NeedsPayload>(&value); }
  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// A local ingest buffer being extended by an exchange.
struct AppendedIngestBuf {
  IngestBufModel local;
  std::shared_ptr<IngestBuf> buf;
  std::optional<DirectIngestBlock> block;
};

// What a follower holds between planning and finishing.
struct FollowerPlan {
  // The manifest being applied; its queue is the operations still expected, front first.
  ReplicationManifest manifest;
  // While set, the next operation must be a Write whose chunk starts here.
  std::optional<std::uint64_t> expected_chunk_start;
  // The changes `finish` hands the kernel, in order.
  std::vector<AppliedReplicationRecord> changes;
  // The files fetched in this exchange (cleaned up unless recorded) and the checkpoint (full
  // syncs only).
  ReplicationStaging staging;
  std::vector<AppendedIngestBuf> appended_ingest_bufs;
  // The records of the spans fetched in this exchange, for the index sets fetched after them.
  std::vector<StableSpanModel> fetched_span_models;
  boost::unordered_flat_set<FileId, FileIdHash> deleted_ingest_bufs;
  boost::unordered_flat_set<FileId, FileIdHash> deleted_stable_spans;
  boost::unordered_flat_set<FileId, FileIdHash> deleted_index_sets;
  boost::unordered_flat_set<FileId, FileIdHash> deleted_column_spans;
  boost::unordered_flat_set<FileId, FileIdHash> updated_stable_spans;
  boost::unordered_flat_set<FileId, FileIdHash> updated_column_spans;
};

// How the planned manifest's files relate to the follower's own.
class ReplicationFollower {
 public:
  // Over a follow transaction begun for `leader` (the leader the exchange talks to).
  ReplicationFollower(std::shared_ptr<Kernel> kernel, FollowTransaction transaction,
                      InstanceId leader);
  ReplicationFollower(ReplicationFollower&&) noexcept = default;
  ReplicationFollower& operator=(ReplicationFollower&&) = delete;
  // An exchange dropped before `finish` is aborted.
  ~ReplicationFollower();

  // Checks, in order: InProgress (a plan is held); RequiredFullSyncManifest (the last applied
  // snapshot and the manifest's `from_snapshot` differ, or another leader built it);
  // ApplySnapshot around NotFollower or NoLeader; DifferentReplicationGroup. An incremental
  // manifest is applied as it is (the checkpoint file is removed); a full sync is planned against
  // the local files: what the store already holds is kept, files an interrupted full sync
  // fetched completely are adopted from the checkpoint (BuildSnapshot, OpenCheckpoint on
  // failure). Answers the planned manifest when it differs from the one received, else null.
  Result<const ReplicationManifest*, ReplicationFollowerError> plan(ReplicationManifest manifest);

  // One operation of the leader, with the bytes of its chunk for a Write (MissingManifest before
  // a plan, AlreadyComplete after the last operation). A failure leaves the plan unchanged.
  Result<ApplyOutcome, ReplicationFollowerError> apply(const ReplicationOperation& op,
                                                       std::span<const std::uint8_t> payload);
  // The same with `written`: a file without a name in the store's directory that already holds
  // `payload` (see `write_unnamed`), made ahead for an operation that creates an ingest buffer
  // whole. An apply that copies that buffer takes the file in place of writing one of its own; any
  // other apply drops it, and with it the file.
  Result<ApplyOutcome, ReplicationFollowerError> apply(const ReplicationOperation& op,
                                                       std::span<const std::uint8_t> payload,
                                                       std::optional<platform::File> written);

  // Whether `op` writes an ingest buffer's bytes, all of them in one chunk: the operations whose
  // apply can take a file written ahead.
  static bool writes_buffer_whole(const ReplicationOperation& op);
  // A file without a name in `directory` holding `bytes`, for `apply`; none where the file system
  // has no such files. It touches no follower: it may run on any thread, beside the applies of
  // earlier operations, so that the many small files of a full sync are written while the
  // follower takes the ones before them in.
  static Result<std::optional<platform::File>> write_unnamed(const std::filesystem::path& directory,
                                                             std::span<const std::uint8_t> bytes);
  // The store's directory, where its files are written.
  const std::filesystem::path& directory() const;

  // Whether applying `op` may make the files fetched so far durable (one sync of the file system
  // and a checkpoint), the one step of an apply whose time has no bound: any other apply is a
  // few calls on one file and the bytes of its chunk.
  bool apply_may_sync(const ReplicationOperation& op) const;

  // Makes every file fetched completely since the last call durable with one sync of the store's
  // file system, then names them in the checkpoint in one transaction (a full sync). Apply calls
  // it once enough files or bytes wait, `finish` before the store's metadata names them; a
  // sync or checkpoint failure is returned (Dirsync, WriteCheckpoint).
  Result<void, ReplicationFollowerError> make_fetched_durable();

  // Applies the parameters and every change to the kernel as one batch (Incomplete while
  // operations are left), then removes the checkpoint. Without a plan (an exchange that found
  // the follower up to date) only completes the transaction.
  Result<void, ReplicationFollowerError> finish();

  // Drops the plan and its unrecorded files (those fetched completely are first made durable and
  // recorded, as between batches); a confirmed exchange leaves the transaction too.
  // The kernel's leader goes back from confirmed to merely followed, one association later, so
  // the next exchange plans from what the store holds. Counts REPLICATION_FOLLOWER_ABORT.
  // Nothing after.
  void abort();

  // The leader the store has applied a snapshot of (see `follower_confirmed_leader`).
  Result<std::optional<InstanceId>, KernelError> confirmed_leader() const;

  bool has_plan() const { return plan_.has_value(); }
  const FollowerPlan* plan_state() const { return plan_ ? &*plan_ : nullptr; }
  const InstanceId& leader() const { return leader_; }

 private:
  Result<void, ReplicationFollowerError> adopt(FollowerPlan& plan, const KernelModel& model);
  // Adds a file fetched completely to those waiting to become durable, and makes them durable
  // once the batch is full.
  Result<void, ReplicationFollowerError> note_fetched(const FileId& id,
                                                      const std::filesystem::path& path,
                                                      std::uint64_t bytes);

  std::shared_ptr<Kernel> kernel_;
  std::optional<FollowTransaction> transaction_;
  InstanceId leader_;
  std::optional<FollowerPlan> plan_;
  bool done_ = false;
};

// The follower's model readers, under the sync lock: the snapshot last applied (none unless the
// kernel follows a leader and applied one), the leader followed (NotFollower, NoLeader), and the
// replication group recorded for the follower.
std::optional<SnapshotNumber> follower_snapshot_number(Kernel& kernel);
Result<InstanceId, KernelError> follower_leader(Kernel& kernel);
std::optional<ReplicationGroupId> follower_replication_group(Kernel& kernel);
// The followed leader once confirmed, that is once an exchange with it finished and nothing has
// aborted or changed the association since; none before (or for a store that follows nobody).
// NotFollower on a leader.
Result<std::optional<InstanceId>, KernelError> follower_confirmed_leader(Kernel& kernel);

// A new buffer at `path` whose file is created empty (no header: the leader's bytes bring it).
Result<IngestBuf, IngestBufError> create_ingest_buf(const std::filesystem::path& path);

// Begins a direct block at `offset` on a buffer into `block`, or answers why none can begin there:
// the buffer is read-only, or its committed end is elsewhere.
struct DirectBlockRefusal {
  bool read_only = false;
  std::uint64_t committed_end = 0;
};
Result<std::optional<DirectBlockRefusal>, IngestBufError> begin_direct_block(
    const IngestBuf& buf, std::uint64_t offset, std::optional<DirectIngestBlock>& block);

}  // namespace oskel::bytes
