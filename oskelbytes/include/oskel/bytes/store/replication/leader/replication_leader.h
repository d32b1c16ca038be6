#pragma once

// The leader's kernel-side steps of an exchange with a follower: beginning it, recording the
// follower's state when it ends, and looking up the files the follower fetches.

#include <memory>
#include <optional>

#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

class Kernel;
class KernelReadTransaction;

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
};

}  // namespace oskel::bytes
