#pragma once

// The store as the cluster's procedures see it: its kernel, and the steps of switching roles and
// of raising the cluster generation, with the store's own errors and counters around the
// kernel's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/bytes/store/docs/document_collection_writer.h"
#include "oskel/bytes/store/kernel/model/metadata_reader.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

struct StoreResources;
class CollectionRegistry;
class StoreIndexChunkReader;
class ReplicationFollower;
class ReplicationLeader;

class Store {
 public:
  // Run once after the next successful promotion; a failure is counted and dropped.
  using PromotionCallback = std::function<Result<void>()>;

  explicit Store(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}

  // Kernel::become_leader, then every registered promotion callback once, in registration order;
  // counts STORE_BECOME_LEADER. A kernel failure is BecomeLeader around it.
  Result<void, StoreError> become_leader();
  // Kernel::become_follower; counts STORE_BECOME_FOLLOWER. A kernel failure is BecomeFollower.
  Result<void, StoreError> become_follower();
  // Begins a lead transaction (a failure is BeginTransaction), raises the cluster generation (a
  // failure is NextClusterGeneration) and completes the transaction.
  Result<std::uint64_t, StoreError> next_cluster_generation();

  // A reader over every data file of the current model, on a new read transaction; a kernel that
  // refuses the read is BeginTransaction around its error.
  Result<MetadataReader, StoreError> read_metadata();

  void on_become_leader(PromotionCallback callback);

  // Role operations, each over one kernel operation (store/store_replication.cc).
  // Writable -> Draining; BeginDrain around InvalidState on a closed store.
  Result<void, StoreError> begin_drain();
  bool is_follower() const;
  bool is_writable() const;
  // Whether the store is drained now; TryCompleteDrain around the kernel's refusal.
  Result<bool, StoreError> try_complete_drain();
  // Names the leader a follower follows (none: nobody); Follow around NotFollower on a leader.
  Result<void, StoreError> follow(std::optional<InstanceId> leader);
  // The cluster generation of a new read view; BeginTransaction when none can begin.
  Result<std::uint64_t, StoreError> cluster_generation();
  // The follower's side of an exchange with `leader`: ReplicationFollowerAlreadyRunning while a
  // maintenance transaction runs, BeginTransaction around the kernel's refusal (NotFollower,
  // NoLeader, LeaderChanged, ...).
  Result<ReplicationFollower, StoreError> begin_replication_follower(const InstanceId& leader);
  // The leader's side of an exchange with `follower`: none when it is up to date.
  // ReplicationRead around the exchange's refusal.
  Result<std::optional<ReplicationLeader>, StoreError> begin_leader_exchange(
      const InstanceId& follower, const std::optional<SnapshotNumber>& from_snapshot);
  // This store's instance id for this open (zero for a store over a bare kernel).
  InstanceId instance_id() const;

  // Index sets and their declarations (store/indexers/).
  // Every index of every stable span's index set, on a new read view (BeginTransaction when it
  // cannot begin); an index set that fails to open is ReadIndexChunks.
  Result<StoreIndexChunkReader, StoreError> read_index_chunks() const;
  // Makes sure that the "sys_indexes" collection exists on a leader: at once when the store
  // leads now, else when it is promoted. Run once by the store assembly.
  static Result<std::shared_ptr<Store>> register_sys_indexes(std::shared_ptr<Store> store,
                                                             const CollectionRegistry& registry);
  // A forward reader over every index declaration in "sys_indexes"; BeginTransaction when no
  // read can begin, ReadDocumentCollection around the reader's error.
  Result<DocumentCollectionReader, StoreError> open_sys_indexes_reader();

  // Document collections (store/docs/store_document_collections.cc).
  // A reader of the collection's documents whose ids lie in `range`, descending when `reverse`;
  // BeginTransaction when no read can begin, ReadDocumentCollection around the reader's error.
  Result<DocumentCollectionReader, StoreError> read_document_collection(
      std::string_view name, const DocumentIdRange& range, bool reverse);
  // A writer of the collection, holding the write lock; BeginTransaction when no write can begin,
  // WriteDocumentCollection around the writer's error.
  Result<DocumentCollectionWriter, StoreError> write_document_collection(std::string_view name);
  // Creates an empty collection under the name unless one exists (then nothing changes);
  // BeginTransaction, or CreateDocumentCollection naming the collection around the cause.
  Result<void, StoreError> create_document_collection(std::string_view name);
  // The name of every collection of the current docs model, in the model's order, read in one
  // read transaction; BeginTransaction when it cannot begin.
  Result<std::vector<std::string>, StoreError> document_collection_names();
  // The collections whose name equals `name` byte for byte (none or one), likewise.
  Result<std::vector<std::string>, StoreError> find_document_collections_named(
      std::string_view name);

  Kernel& kernel() const { return *kernel_; }
  const std::shared_ptr<Kernel>& kernel_handle() const { return kernel_; }

  // Opening a store directory (store/open/store_open.cc).
  //
  // Opens the store whose own file is `path` ("{stem}.oskel"): takes its lock, recovers its
  // metadata (creating it with `defaults` in a new store), sets aside every store file the
  // metadata does not claim and builds the kernel. `mode` kOpenClustered starts the kernel
  // without a leader role and fails on any missing listed file; any other value opens standalone
  // as the leader of the stored (or a new) replication group. The store's callback list is its
  // promotion callback list (on_become_leader), empty at open.
  static Result<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path,
                                                         std::uint8_t mode,
                                                         const StoreParams& defaults);
  // The store's lock is released when the kernel says that nothing can write any more (after
  // its close or shut-down, once the last writer has ended), whatever still holds the store.
  Store(std::shared_ptr<Kernel> kernel, std::shared_ptr<StoreResources> resources);
  // What Store::open set up; null for a store built around a bare kernel.
  const StoreResources* resources() const { return resources_.get(); }
  // Kernel::make_writable; a failure is MakeWritable around the kernel's error.
  Result<void, StoreError> make_writable();

 private:
  // Declared before the kernel so that it is released after it: the lock is held until the
  // kernel's own files are closed.
  std::shared_ptr<StoreResources> resources_;

  std::shared_ptr<Kernel> kernel_;
  std::mutex callbacks_mu_;
  std::vector<PromotionCallback> promotion_callbacks_;
};

}  // namespace oskel::bytes
