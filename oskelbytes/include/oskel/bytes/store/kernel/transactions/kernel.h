#pragma once

// The store kernel: every access to an open store runs inside one of its transactions.
//
// - A read transaction pins one consistent view of the model (the kernel model, the write-state map
//   and the parameters current at its begin) and is registered in the generation set under the
//   file model's generation, so files removed later stay until it completes. Any number run.
// - A write transaction holds the write lock for its whole life: at most one exists. The lock is
//   a binary semaphore, not a mutex, because a write transaction may be completed or dropped on
//   another thread than the one that began it.
// - A maintenance transaction holds the maintenance lock, a flag under the sync lock that nobody
//   waits for: a second attempt answers InProgress.
//
// Lock order: the write lock, then the sync lock, then one lock of the live set. Nothing waits for
// the write lock while holding the sync lock. Every transaction is completed exactly once,
// explicitly or dirty when dropped; begins, completions and dirty completions are counted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/kernel/operations/write_states.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/bytes/store/kernel/transactions/kernel_role.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/bytes/store/kernel/transactions/write_changes.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/kernel/generations/generation_set.h"
#include "oskel/bytes/store/kernel/generations/generational.h"
#include "oskel/bytes/store/kernel/generations/pending_releases.h"
#include "oskel/std/binary_semaphore.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class LiveSet;
class Kernel;
class FollowTransaction;
struct AppliedReplicationRecord;

// The kernel's write lock and the one value it guards, the series high watermark.
struct WriteLock {
  BinarySemaphore semaphore;
  // Guarded by the semaphore; absent when the store opens.
  std::optional<u128> high_watermark;
};

// What the sync lock guards.
struct KernelInner {
  KernelInner(Metadata md, KernelModel files, WriteStates states,
              std::shared_ptr<const StoreParams> p)
      : metadata(std::move(md)),
        model(std::move(files)),
        write_states(std::move(states)),
        params(std::move(p)) {}

  std::optional<std::uint64_t> active_writer;
  // The maintenance lock.
  std::optional<std::uint64_t> active_maintenance;
  Metadata metadata;
  Generational<KernelModel> model;
  // The write-state map, with a generation of its own.
  Generational<WriteStates> write_states;
  KernelRole role;
  std::shared_ptr<const StoreParams> params;
  GenerationSet generations;
  std::uint64_t transaction_counter = 0;
  PendingReleases pending_releases;
  KernelState state = KernelState::Writable;

  std::uint64_t next_number() { return ++transaction_counter; }
};

// The kernel with its sync lock held; counts KERNEL_SYNC_LOCK_ACQUIRED when obtained and
// KERNEL_SYNC_LOCK_RELEASED when released.
class LockedKernel {
 public:
  explicit LockedKernel(Kernel& kernel);
  ~LockedKernel();
  LockedKernel(const LockedKernel&) = delete;
  LockedKernel& operator=(const LockedKernel&) = delete;

  KernelInner* operator->() const { return inner_; }
  KernelInner& operator*() const { return *inner_; }
  Kernel& kernel() const { return *kernel_; }

 private:
  Kernel* kernel_;
  KernelInner* inner_;
};

class KernelReadTransaction {
 public:
  KernelReadTransaction(KernelReadTransaction&& other) noexcept;
  KernelReadTransaction& operator=(KernelReadTransaction&& other) noexcept;
  // Dirty completion when not completed: unregisters, runs no releases.
  ~KernelReadTransaction();

  // A new read transaction on the same view, registered under this view's generation. Forking a
  // completed transaction stops the program with "can't fork a completed transaction".
  KernelReadTransaction fork() const;
  // Takes the sync lock and completes: unregisters and runs the releases that became due.
  void complete();
  void complete_with_state(LockedKernel& locked);

  const KernelModel& model() const { return *model_; }
  const std::shared_ptr<const KernelModel>& model_handle() const { return model_; }
  std::uint64_t file_generation() const { return file_generation_; }
  const WriteStates& write_states() const { return *write_states_; }
  std::uint64_t write_state_generation() const { return write_state_generation_; }
  const StoreParams& params() const { return *params_; }
  std::uint64_t cluster_generation() const { return cluster_generation_; }
  std::uint64_t id() const { return id_; }
  bool completed() const { return completed_; }
  const std::shared_ptr<Kernel>& kernel() const { return kernel_; }

 private:
  friend class Kernel;
  friend class KernelMaintenanceTransaction;
  KernelReadTransaction() = default;

  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<const KernelModel> model_;
  std::uint64_t file_generation_ = 0;
  std::shared_ptr<const WriteStates> write_states_;
  std::uint64_t write_state_generation_ = 0;
  std::shared_ptr<const StoreParams> params_;
  std::uint64_t cluster_generation_ = 0;
  std::uint64_t id_ = 0;
  bool completed_ = true;
};

class KernelWriteTransaction {
 public:
  KernelWriteTransaction(KernelWriteTransaction&& other) noexcept;
  KernelWriteTransaction& operator=(KernelWriteTransaction&&) = delete;
  // Dirty completion when not completed: releases the write lock.
  ~KernelWriteTransaction();

  // May run on any thread. A second completion stops the program with "attempted to complete
  // write transaction `{}` multiple times".
  void complete();
  // The release shared by completion, dirty completion and the drain (sync lock held).
  void release_locked(LockedKernel& locked);

  // Applies a set of operations under the sync lock (see Kernel::execute).
  Result<void, KernelError> execute(Operations ops);

  // The one-step commit: under one hold of the sync lock, publishes every block, gives the new
  // buffers the next ordering numbers, registers them in the live set as the writable buffers of
  // their ranges and applies the operations. No reader can begin between a block's publication
  // and the model change that makes it visible.
  // A multi-buffer commit passes the buffers whose write heads its first phase set: they are
  // cleared in the same batch, so the commit has one point at which it becomes visible.
  Result<void, KernelError> commit_ingest_bufs(std::vector<NewIngestBufEntry> created,
                                               std::vector<ExistingIngestBufEntry> existing,
                                               std::optional<CollectionUpdate> collection,
                                               const std::vector<IngestBufUpdateEntry>& heads = {});
  // The same for a document collection's write: at most one buffer of each sort.
  Result<void, KernelError> commit_collection_write(std::optional<CollectionNewIngestBuf> created,
                                                    std::optional<ExistingIngestBufEntry> existing,
                                                    std::optional<CollectionUpdate> collection);
  // The two phases of a multi-buffer commit around the writer's own block commits; each applies
  // its updates with Kernel::execute (no sync lock for an empty list).
  Result<void, KernelError> prepare_ingest_bufs(const std::vector<IngestBufUpdateEntry>& updates);
  Result<void, KernelError> finish_ingest_bufs(const std::vector<IngestBufUpdateEntry>& updates);
  // For a record's tick range [start, start + length) and schema: 1 when no buffer of the schema
  // overlaps it, else the next number of the last overlapping buffer: its writer's part in the
  // write-state map, else its order within its tick plus its committed length (the write state's,
  // else the file's size); an error when that would not fit 64 bits.
  static Result<std::uint64_t, KernelError> find_ingest_buf(Kernel& kernel, u128 start, u128 length,
                                                            Schema schema);

  std::uint64_t number() const { return number_; }
  const StoreParams& params() const { return *params_; }
  bool completed() const { return completed_; }
  const std::shared_ptr<Kernel>& kernel() const { return kernel_; }
  // The series high watermark, guarded by the write lock this transaction holds.
  std::optional<u128>& high_watermark() { return holder_->high_watermark; }

 private:
  friend class Kernel;
  friend class KernelMaintenanceTransaction;
  KernelWriteTransaction(std::shared_ptr<Kernel> kernel, std::shared_ptr<const StoreParams> params,
                         std::uint64_t number, std::shared_ptr<WriteLock> holder)
      : kernel_(std::move(kernel)),
        params_(std::move(params)),
        number_(number),
        holder_(std::move(holder)),
        completed_(false) {}

  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<const StoreParams> params_;
  std::uint64_t number_ = 0;
  // The locked write lock; emptied when the lock is released.
  std::shared_ptr<WriteLock> holder_;
  bool completed_ = true;
};

class KernelMaintenanceTransaction {
 public:
  KernelMaintenanceTransaction(KernelMaintenanceTransaction&& other) noexcept;
  KernelMaintenanceTransaction& operator=(KernelMaintenanceTransaction&&) = delete;
  // Dirty completion when not completed; the embedded read transaction then completes dirty.
  ~KernelMaintenanceTransaction();

  // Sync lock held. A second completion stops the program with "attempted to complete
  // maintenance transaction `{}` multiple times".
  void complete(LockedKernel& locked);
  void complete_locked();

  // Moves the view to the current generation without ending the maintenance.
  void renew();

  // With writers excluded for a moment, makes the listed buffers read-only in the live set.
  void make_ingest_bufs_read_only(const std::vector<IngestBufModel>& bufs);
  // The same, answering the live set's refusal to seal a buffer as an error.
  Result<void, Error> seal_ingest_bufs(const std::vector<IngestBufModel>& bufs);
  // Advances the series high watermark to the largest tick boundary not above `up_to`, within
  // the bounds the series model sets, and makes the buffers below it read-only.
  std::optional<u128> advance_high_watermark(u128 up_to);

  // Applies a set of operations under the sync lock (see Kernel::execute).
  Result<void, KernelError> execute(Operations ops);

  std::uint64_t number() const { return number_; }
  const KernelReadTransaction& view() const { return read_; }
  bool completed() const { return completed_; }

 private:
  friend class Kernel;
  KernelMaintenanceTransaction(std::uint64_t number, KernelReadTransaction read)
      : number_(number), read_(std::move(read)), completed_(false) {}
  // An ordinary write transaction begun without the state, role and poison checks.
  KernelWriteTransaction begin_internal_write();

  std::uint64_t number_ = 0;
  KernelReadTransaction read_;
  bool completed_ = true;
};

// Beginning a maintenance transaction: running, another one in progress (not an error), or an
// error.
class BeginMaintenance {
 public:
  struct InProgress {};
  using Value = std::variant<KernelMaintenanceTransaction, InProgress, KernelError>;

  explicit BeginMaintenance(Value v) : value_(std::move(v)) {}
  // Built in place: moving a whole variant here draws a false uninitialized-use warning.
  explicit BeginMaintenance(InProgress) : value_(std::in_place_type<InProgress>) {}
  bool running() const { return std::holds_alternative<KernelMaintenanceTransaction>(value_); }
  bool in_progress() const { return std::holds_alternative<InProgress>(value_); }
  bool failed() const { return std::holds_alternative<KernelError>(value_); }
  KernelMaintenanceTransaction take() && {
    return std::move(std::get<KernelMaintenanceTransaction>(value_));
  }
  const KernelError& error() const { return std::get<KernelError>(value_); }

 private:
  Value value_;
};

// Turns the release record of one execution (the files it removed or replaced, with the store's
// file namer) into the action filed under the new model generation.
using RemovalRelease = std::function<std::unique_ptr<ReleaseAction>(RemovedFiles record)>;
// The release that runs the live set's removal sweep over the record: the kernel's default.
RemovalRelease removal_sweep_release();

// How a kernel starts: the generations of the model and of the write-state map, the store's file
// namer, the release of removed files (the removal sweep when none is given) and its role.
struct KernelOptions {
  std::uint64_t file_generation = 0;
  std::uint64_t write_state_generation = 0;
  // The store's file namer, copied into every release record.
  StoreFiles files;
  RemovalRelease removal_release;
  // A follower with a fresh follower model; otherwise a leader of the stored replication group
  // (none stored: the nil group until a promotion stores one).
  bool follower = false;
};

class Kernel : public std::enable_shared_from_this<Kernel> {
 public:
  // A kernel in the state Writable, in the role the options give.
  static std::shared_ptr<Kernel> create(Metadata metadata,
                                        std::shared_ptr<const StoreParams> params,
                                        std::shared_ptr<LiveSet> live_set, KernelModel files = {},
                                        WriteStates write_states = {}, KernelOptions options = {});

  // A write transaction; waits for the write lock as long as needed. Refusals, in this order:
  // InvalidState (not Writable), NotLeader "begin_write", MetadataPoisoned.
  Result<KernelWriteTransaction, KernelError> begin_write();
  // A read transaction; InvalidState with Closed on a closed kernel.
  Result<KernelReadTransaction, KernelError> read();
  // With the sync lock held; never fails.
  KernelReadTransaction begin_read(LockedKernel& locked);
  // Never waits.
  BeginMaintenance begin_maintenance();

  // Drained now or already (true), busy (false), or InvalidState when Writable or Closed.
  Result<bool, KernelError> drain();
  // Writable -> Draining; InvalidState with Closed on a closed kernel.
  Result<void, KernelError> begin_drain();
  // Draining or Drained -> Writable; InvalidState with Closed on a closed kernel.
  Result<void, KernelError> make_writable();
  // Refused with CloseTransaction "the writer" / "any reader" while transactions run.
  Result<void, KernelError> close();
  // The store's close, which cannot wait for the host's writers and readers to end. From the
  // start of the call every new transaction and every writer call is refused with InvalidState
  // Closed; the writer calls under way are waited for (each is short), then the kernel is
  // Closed. The transactions still running keep their files but can no longer change anything;
  // the release given to `release_lock_when_idle` runs once no write or maintenance transaction
  // is left: here, or when the last of them ends. A second call does nothing more.
  void shut_down();
  // Sets the step that releases the store's lock. It runs once, under the sync lock, after a
  // close or a shut-down has left no write or maintenance transaction (at once when that is
  // already so); a kernel that is never closed drops it unrun when it goes.
  void release_lock_when_idle(std::function<void()> release);

  // A writer's step that can change the store's files (appending records, completing a
  // commit): a shut-down waits until every call under way has ended.
  class WriterCall {
   public:
    WriterCall(WriterCall&& other) noexcept : kernel_(std::exchange(other.kernel_, nullptr)) {}
    WriterCall& operator=(WriterCall&&) = delete;
    ~WriterCall();

   private:
    friend class Kernel;
    explicit WriterCall(Kernel* kernel) : kernel_(kernel) {}
    Kernel* kernel_;
  };
  // InvalidState with Closed once a shut-down began (or the kernel is Closed).
  Result<WriterCall, KernelError> begin_writer_call();

  // Role switches, only on a Drained kernel (else InvalidState with the state), ending Writable.
  // A write or maintenance still active stops the program. A follower becomes the leader of the
  // stored replication group, storing a new random one first when none is stored
  // (CommitTransaction when that fails; nothing changes then); a leader stays the leader with its
  // followers. A leader becomes a follower of no known leader after its exchanges are cancelled;
  // a follower stays as it is.
  Result<void, KernelError> become_leader();
  Result<void, KernelError> become_follower();
  // The follower's replication transaction (store/replication/follower/follow_transaction.h): waits
  // for the write lock, then takes the maintenance lock, and records the follower model's
  // generation. Refusals, in this order: InvalidState (not Writable), NotFollower,
  // MetadataPoisoned.
  Result<FollowTransaction, KernelError> begin_follow();
  // The same for an exchange with `leader`, refused before the write lock is waited for, in this
  // order: InvalidState (not Writable), MetadataPoisoned, NotFollower, NoLeader (the follower
  // follows nobody), LeaderChanged (it follows another leader). A maintenance transaction that
  // runs answers none.
  Result<std::optional<FollowTransaction>, KernelError> begin_follow(const InstanceId& leader);
  // Whether the kernel is a follower; whether its state is Writable.
  bool is_follower();
  bool is_writable();
  // The follower's write of a replicated snapshot (kernel_replication.cc): the records become one
  // replicated operation set with the cluster generation and the largest buffer ordering; a
  // schema a record's kind does not allow refuses with InvalidSchema and an interval of 0 in the
  // parameters with SetParams, before anything applies. Under the sync lock: the leader's group
  // becomes the store's when none is stored (CommitTransaction on failure), another stored group
  // refuses with InvalidReplicationGroup, snapshot numbers below the applied ones with
  // PreviousSnapshot; then the set is executed. Each of these failures ends the follower's
  // association (a known leader's generation rises), so the rest of the exchange is refused; on
  // a leader they are NotFollower. Then the follower model accepts the snapshot (its refusals
  // leave the set applied) and the created buffers are published in the live set.
  Result<void, KernelError> apply_replication(std::uint64_t follower_generation,
                                              const FileId& replication_group,
                                              std::uint64_t cluster_generation,
                                              std::uint64_t max_ingest_buf_ordering,
                                              const InstanceId& leader, std::uint64_t data_model,
                                              std::uint64_t write_model,
                                              std::vector<AppliedReplicationRecord> records);
  // Makes the given buffer read-only in the live set, under its ingest lock; the outcome is not
  // reported.
  void seal_ingest_buf(std::optional<IngestBufModel> buf);
  // On a follower, names the leader to follow (or none); see FollowerModel::set_leader.
  // NotFollower on a leader.
  Result<void, KernelError> follow(std::optional<InstanceId> leader);

  // Applies a non-empty set under the sync lock; an empty set returns at once without the lock.
  Result<void, KernelError> execute(Operations ops);

  // The event stream's bytes on disk, on a read view begun for it: BeginTransaction when the read
  // cannot begin, GetStreamSizeOnDisk when a length cannot be resolved.
  Result<std::uint64_t, StoreError> stream_size_on_disk(const TrackedSet* tracked = nullptr);

  // Cancels a leader's running exchanges, so their other ends stop.
  ~Kernel();

  // Whether the kernel holds a leader state now, read under the sync lock.
  bool is_leader();

  LockedKernel lock() { return LockedKernel(*this); }
  LiveSet* live_set() const { return live_set_.get(); }
  const std::shared_ptr<WriteLock>& write_lock() const { return write_lock_; }
  const RemovalRelease& removal_release() const { return removal_release_; }
  const StoreFiles& files() const { return files_; }

  // Files `action` under `generation` (sync lock held).
  static void file_release(LockedKernel& locked, std::uint64_t generation,
                           std::unique_ptr<ReleaseAction> action);
  // Runs the releases that became due (sync lock held, after an unregistration).
  void run_due_releases(LockedKernel& locked);

 private:
  friend class LockedKernel;
  Kernel(Metadata metadata, std::shared_ptr<const StoreParams> params,
         std::shared_ptr<LiveSet> live_set, KernelModel files, WriteStates write_states,
         KernelOptions options);

  // The three begin checks for `operation`, in order.
  std::optional<KernelError> check_begin(LockedKernel& locked, std::string_view operation);
  // Sets the active maintenance and begins its read view (sync lock held).
  KernelMaintenanceTransaction start_maintenance(LockedKernel& locked);
  friend class KernelMaintenanceTransaction;
  // Live set steps (kernel_live_set.cc). Each takes the live set's ingest lock itself.
  Result<void, KernelError> close_live_set();
  void make_open_ingest_bufs_read_only();
  void make_ingest_bufs_read_only_locked(const std::vector<IngestBufModel>& bufs);
  // Runs the lock's release when the kernel is Closed and nothing can write any more (sync
  // lock held); the live set is closed first when no reader is left either.
  void release_lock_if_idle(LockedKernel& locked);
  friend class KernelWriteTransaction;

  // Writer calls under way, and whether a shut-down began (which refuses new calls).
  std::atomic<std::uint64_t> writer_calls_{0};
  std::atomic<bool> shutting_down_{false};
  // Guarded by the sync lock; empty once run.
  std::function<void()> release_lock_;
  // Guarded by the sync lock: set once a shut-down (or close) found nothing left that writes.
  bool live_set_let_go_ = false;
  std::shared_ptr<WriteLock> write_lock_;
  std::mutex sync_;
  KernelInner inner_;
  std::shared_ptr<LiveSet> live_set_;
  StoreFiles files_;
  RemovalRelease removal_release_;
};

// Executes an operation set with the sync lock held (store/kernel/operations/kernel_execute.cc).
//
// Validation, in order, before anything is applied: a Drained or Closed kernel refuses with
// InvalidState (even an empty set); an empty set succeeds; a replicated set on a leader refuses
// with NotFollower, a plain set on a follower with NotLeader "kernel_execute"; a set needing the
// maintenance lock, then one needing the write lock, stops the program when that lock is not
// held; checked parameters that break a change rule refuse with SetParams. Then, when the set
// writes metadata, one batch holds every removal, creation, update and store-wide value, and the
// next model is built beside the published one; when it changes write states, the next
// write-state map is too. Only after the batch has committed (CommitTransaction otherwise, with
// nothing published and the metadata poisoned) are the model, the map and the parameters
// published, each one generation up, the collections that moved switched in the live map, and one
// release record filed under the new model generation.
Result<void, KernelError> kernel_execute(LockedKernel& locked, Operations ops);

}  // namespace oskel::bytes
