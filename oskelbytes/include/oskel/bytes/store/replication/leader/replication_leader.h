#pragma once

// The leader's kernel-side steps of an exchange with a follower: beginning it, recording the
// follower's state when it ends, and looking up the files the follower fetches.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/replication/leader/lead_transaction.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "oskel/bytes/store/replication/snapshot/replication_snapshot.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

class Kernel;
class KernelReadTransaction;

// The leader's side of one snapshot exchange with one follower. It pins one read view of the
// leader's model for the whole exchange: the manifest and every operation it serves describe that
// view's files, which stay readable until the exchange ends.
//
// Order: `begin` (UpToDate, or an exchange) -> `manifest` -> optionally
// `accept_updated_manifest` -> `next_operation` until none -> `apply_snapshot`; `abort` instead of
// the apply at any point. Dropping an exchange that was neither applied nor aborted aborts it.
class ReplicationLeader {
 public:
  // The exchange a follower is in, and whether it was already running (then no new one began).
  struct Begun {
    LeaderModel::Exchange exchange;
    bool running = false;
  };

  // Under the sync lock: NotLeader "update_leader_state" on a follower. Sweeps the follower table
  // now and then; answers a running exchange whose handle is not cancelled; clears a cancelled
  // one; otherwise begins a new exchange.
  static Result<Begun, KernelError> begin_exchange(Kernel& kernel, const InstanceId& follower);

  // Under the sync lock and the exchange handle's lock: Cancelled when the handle was cancelled;
  // otherwise ends the follower's active exchange if it is this one and stores the report with the
  // current time (a new entry when the sweep removed it). NotLeader "update_leader_state" on a
  // follower.
  static Result<void, KernelError> update_leader_state(
      Kernel& kernel, const LeaderModel::Exchange& exchange,
      std::shared_ptr<const FollowerReport> report);

  // The bytes a Write operation copies: the leader's file, `length` bytes long.
  struct Source {
    platform::File file;
    std::uint64_t length = 0;
  };
  struct ServedOperation {
    ReplicationOperation operation;
    std::optional<Source> source;
    // Whether the operation creates its file (a Create* operation): a follower that is sent all
    // of such a file at once never asks for more of it.
    bool creates = false;
  };

  // The follower `follower` asks with the snapshot it last applied (none when it applied none).
  // A follower at the leader's recorded and current number is up to date (its record is
  // refreshed): the answer is none. Otherwise an exchange with an incremental manifest (its
  // recorded snapshot matches) or a full sync. An exchange already running for the follower is
  // cancelled and the answer is InProgress; a kernel that does not lead is FollowerState around
  // NotLeader. `self` is the leader's own instance id.
  static Result<std::optional<ReplicationLeader>, ReplicationLeaderError> begin(
      std::shared_ptr<Kernel> kernel, const InstanceId& self, const InstanceId& follower,
      const std::optional<SnapshotNumber>& from_snapshot);

  ReplicationLeader(ReplicationLeader&& other) noexcept;
  ReplicationLeader& operator=(ReplicationLeader&&) = delete;
  ~ReplicationLeader();

  // InProgress once an operation was taken.
  Result<const ReplicationManifest*, ReplicationLeaderError> manifest() const;
  // The follower's planned manifest replaces the leader's: InvalidManifestDifferentInstance,
  // InvalidManifestDifferentGroup, InProgress once an operation was taken.
  Result<void, ReplicationLeaderError> accept_updated_manifest(ReplicationManifest manifest);
  // The next operation with its source for a Write; none when all were taken. Cancelled when the
  // exchange's handle was cancelled. Every operation is checked against the pinned view: a file
  // it does not hold, or a range beyond the leader's file, is an error value.
  Result<std::optional<ServedOperation>, ReplicationLeaderError> next_operation();
  // Records the follower's new state (the view's snapshot) and ends the exchange:
  // AlreadyComplete the second time, InProgress while operations are left, ApplySnapshot around
  // the kernel's refusal (Cancelled, NotLeader).
  Result<void, ReplicationLeaderError> apply_snapshot();
  // Forgets the follower's last sync (its next exchange is a full sync) and ends the exchange.
  void abort();

  const std::shared_ptr<ExchangeHandle>& handle() const { return exchange_.handle; }
  const ReplicationSnapshot& snapshot() const { return *snapshot_; }

  // A create operation for every file of the snapshot, in the operation order of the builder.
  static std::vector<ManifestOperation> full_sync_operations(const ReplicationSnapshot& snapshot);

  // The bytes [start, end) of a source (InvalidChunkRange when the range is not inside it, or
  // ReadMetadata around a failed read).
  static Result<std::vector<std::uint8_t>, ReplicationLeaderError> read_payload(
      const Source& source, std::uint64_t start, std::uint64_t end);
  // The same into memory the caller holds: the bytes [start, start + out.size()), so a sender
  // can reuse one buffer, or read straight into the message it sends, for every piece.
  static Result<void, ReplicationLeaderError> read_payload_into(const Source& source,
                                                                std::uint64_t start,
                                                                std::span<std::uint8_t> out);

  // The leader's file of an index set the follower fetches: InvalidSchema for a span that is not
  // the stream's; IndexSetOpen when the view holds no such span, the span has no index set or
  // another one, or the file does not open.
  static Result<Source, ReplicationLeaderError> check_stable_span_fetch(
      const KernelReadTransaction& view, const IndexSetSnapshot& index);
  // The leader's file of a column span: InvalidSchema unless series; ColumnSpanOpen when the
  // view holds no such span or the file does not open.
  static Result<Source, ReplicationLeaderError> check_column_span_fetch(
      const KernelReadTransaction& view, const ColumnSpanSnapshot& span);

  // The recorded snapshot of a follower (its last sync), or none.
  static Result<std::shared_ptr<const ReplicationSnapshot>, KernelError> follower_snapshot(
      Kernel& kernel, const InstanceId& follower);
  // The same as update_leader_state, also keeping the snapshot the follower was brought to.
  static Result<void, KernelError> update_leader_state(
      Kernel& kernel, const LeaderModel::Exchange& exchange,
      std::shared_ptr<const FollowerReport> report,
      std::shared_ptr<const ReplicationSnapshot> snapshot);

  // A buffer a follower fetches, open for reading up to `length` bytes.
  struct IngestBufFetch {
    IngestBufModel buf;
    platform::File file;
    std::uint64_t length = 0;
  };
  // A stable span a follower fetches, with its file's metadata.
  struct StableSpanLookup {
    StableSpanModel span;
    platform::FileStat stat;
  };

  // InvalidSchema for Docs. A buffer the view does not hold under that schema is IngestBufOpen
  // around "missing ingest buf {id}": the follower named a file the leader never sent, which ends
  // the exchange. A file that cannot be opened is IngestBufOpen around the I/O error.
  static Result<IngestBufFetch, ReplicationLeaderError> check_ingest_buf_fetch(
      const KernelReadTransaction& view, const FileId& id, Schema schema, std::uint64_t length);
  // InvalidSchema for all but Stream. A span the view does not hold is StableSpanOpen around
  // "missing stable span {id}"; a file whose metadata cannot be read (after a second try) is
  // StableSpanOpen around the I/O error.
  static Result<StableSpanLookup, ReplicationLeaderError> lookup_stable_span(
      const KernelReadTransaction& view, const FileId& id, Schema schema);

 private:
  ReplicationLeader(std::shared_ptr<Kernel> kernel, LeadTransaction lead,
                    LeaderModel::Exchange exchange,
                    std::shared_ptr<const ReplicationSnapshot> snapshot,
                    ReplicationManifest manifest);
  Result<ServedOperation, ReplicationLeaderError> serve(const ManifestOperation& op);

  std::shared_ptr<Kernel> kernel_;
  std::optional<LeadTransaction> lead_;
  LeaderModel::Exchange exchange_;
  std::shared_ptr<const ReplicationSnapshot> snapshot_;
  ReplicationManifest manifest_;
  bool taken_ = false;
  bool done_ = false;
  bool applied_ = false;
};

}  // namespace oskel::bytes
