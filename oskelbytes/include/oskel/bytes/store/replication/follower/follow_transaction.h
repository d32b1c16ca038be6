#pragma once

// The follower's replication transaction: the kernel's write and maintenance transactions held
// together while the follower fetches and writes the leader's files, then committed once, which
// applies the replicated changes to the kernel as one operation set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/replication/follower/applied_replication_record.h"
#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

// The manifest of the leader's snapshot the transaction applies.
struct FollowManifest {
  FileId replication_group;
  std::uint64_t cluster_generation = 0;
  std::uint64_t max_ingest_buf_ordering = 0;
  InstanceId leader;
  std::uint64_t data_model = 0;
  std::uint64_t write_model = 0;
  // Parameter changes by readable name, in the manifest's order.
  std::vector<std::pair<std::string, ParamValue>> params;
};

// The replication checkpoint: its key-value store and the path of its file.
struct FollowCheckpoint {
  KeyValueStore store;
  std::filesystem::path path;
};

class FollowTransaction {
 public:
  FollowTransaction(KernelMaintenanceTransaction maintenance, KernelWriteTransaction write,
                    std::uint64_t follower_generation)
      : maintenance_(std::move(maintenance)),
        write_(std::move(write)),
        follower_generation_(follower_generation) {}
  FollowTransaction(FollowTransaction&& other) noexcept
      : maintenance_(std::move(other.maintenance_)),
        write_(std::move(other.write_)),
        follower_generation_(other.follower_generation_),
        manifest_(std::move(other.manifest_)),
        pending_operations_(other.pending_operations_),
        applied_(std::move(other.applied_)),
        written_files_(std::move(other.written_files_)),
        open_files_(std::move(other.open_files_)),
        checkpoint_(std::move(other.checkpoint_)),
        committed_(other.committed_),
        completed_(std::exchange(other.completed_, true)) {}
  FollowTransaction& operator=(FollowTransaction&&) = delete;
  // An uncommitted transaction gives both transactions back.
  ~FollowTransaction();

  // Once only (AlreadyComplete after). Without a manifest, completes both transactions. With one:
  // the manifest's parameter changes on a copy of the current parameters (SetParam on the first
  // failure) become one more applied record; pending operations refuse the commit (Incomplete);
  // the kernel applies the records (ApplySnapshot around its error); the file tables are cleared
  // and the checkpoint released and its file removed; both transactions complete. Counts
  // REPLICATION_FOLLOWER_COMMIT.
  Result<void, ReplicationFollowerError> commit();

  void set_manifest(FollowManifest manifest) { manifest_ = std::move(manifest); }
  const std::optional<FollowManifest>& manifest() const { return manifest_; }
  // Manifest operations not carried out yet.
  std::size_t& pending_operations() { return pending_operations_; }
  std::vector<AppliedReplicationRecord>& applied() { return applied_; }
  std::vector<std::filesystem::path>& written_files() { return written_files_; }
  std::vector<platform::File>& open_files() { return open_files_; }
  std::optional<FollowCheckpoint>& checkpoint() { return checkpoint_; }

  std::uint64_t follower_generation() const { return follower_generation_; }
  KernelMaintenanceTransaction& maintenance() { return maintenance_; }
  KernelWriteTransaction& write() { return write_; }
  bool committed() const { return committed_; }

 private:
  void complete();

  KernelMaintenanceTransaction maintenance_;
  KernelWriteTransaction write_;
  std::uint64_t follower_generation_ = 0;
  std::optional<FollowManifest> manifest_;
  std::size_t pending_operations_ = 0;
  std::vector<AppliedReplicationRecord> applied_;
  std::vector<std::filesystem::path> written_files_;
  std::vector<platform::File> open_files_;
  std::optional<FollowCheckpoint> checkpoint_;
  bool committed_ = false;
  bool completed_ = false;
};

}  // namespace oskel::bytes
