/*
 * Hands out read, write and maintenance transactions on one store and decides when old files and
 * the store's lock can go. Their shared state is reached through LockedKernel, which holds sync_
 * as long as it lives. A writer owns the write semaphore and active_writer; maintenance owns
 * active_maintenance and a read view; a reader registers its generation, which holds back the
 * releases filed for it. The semaphore is waited for before sync_ is taken, since the writer needs
 * sync_ to finish. After a shut-down, the last writer or maintenance to end lets the store's lock
 * go.
 */
#include "oskel/bytes/store/kernel/transactions/kernel.h"

#include <string>
#include <utility>

#include "kernel_metadata.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

StoreMetrics& metrics() { return StoreMetrics::get(); }

// Guards the release paths: the transaction that ends must be the one recorded as active.
void assert_equal(std::uint64_t active, std::uint64_t number) {
  if (active != number) {
    panic("assertion `left == right` failed\n  left: " + std::to_string(active) +
          "\n right: " + std::to_string(number));
  }
}

}  // namespace

// ---- Locking --------------------------------------------------------------------------------

LockedKernel::LockedKernel(Kernel& kernel) : kernel_(&kernel), inner_(&kernel.inner_) {
  // Functions that take a LockedKernel rely on this lock and do not take it again; building a
  // second one on the same thread while the first lives would block or worse.
  kernel.sync_.lock();
  metrics().kernel_sync_lock_acquired.add();
}

LockedKernel::~LockedKernel() {
  metrics().kernel_sync_lock_released.add();
  kernel_->sync_.unlock();
}

// ---- Kernel ---------------------------------------------------------------------------------

Kernel::Kernel(Metadata metadata, std::shared_ptr<const StoreParams> params,
               std::shared_ptr<LiveSet> live_set, KernelModel files, WriteStates write_states,
               KernelOptions options)
    : write_lock_(std::make_shared<WriteLock>()),
      inner_(std::move(metadata), KernelModel{}, WriteStates{}, std::move(params)),
      live_set_(std::move(live_set)),
      files_(std::move(options.files)),
      removal_release_(options.removal_release ? std::move(options.removal_release)
                                               : removal_sweep_release()) {
  // The initializer list puts empty values in place; the real model and write states go in here,
  // together with the generation numbers they start from.
  inner_.model = Generational<KernelModel>(std::move(files), options.file_generation);
  inner_.write_states =
      Generational<WriteStates>(std::move(write_states), options.write_state_generation);
  // Reads the member, because the metadata parameter has been moved from by now.
  inner_.role = initial_role(inner_.metadata, options.follower);
}

// Transactions keep the kernel alive through shared_from_this, which works only when a shared_ptr
// owns it.
std::shared_ptr<Kernel> Kernel::create(Metadata metadata, std::shared_ptr<const StoreParams> params,
                                       std::shared_ptr<LiveSet> live_set, KernelModel files,
                                       WriteStates write_states, KernelOptions options) {
  return std::shared_ptr<Kernel>(new Kernel(std::move(metadata), std::move(params),
                                            std::move(live_set), std::move(files),
                                            std::move(write_states), std::move(options)));
}

// The order decides which reason is reported: a draining follower hears about its state, not about
// its role. Any state but Writable refuses, so draining already keeps new writers out.
std::optional<KernelError> Kernel::check_begin(LockedKernel& locked, std::string_view operation) {
  // A shut-down refuses new work from its first moment, before it has set the state.
  if (shutting_down_.load()) return KernelError::invalid_state(KernelState::Closed);
  if (locked->state != KernelState::Writable) return KernelError::invalid_state(locked->state);
  if (!locked->role.is_leader()) return KernelError::not_leader(operation);
  if (locked->metadata.poisoned()) return KernelError(KernelError::Kind::MetadataPoisoned);
  return std::nullopt;
}

Result<KernelWriteTransaction, KernelError> Kernel::begin_write() {
  // A shared copy, which moves into the transaction, so the semaphore lives until the writer has
  // released it.
  std::shared_ptr<WriteLock> holder = write_lock_;
  // May wait long, and so runs before sync_ is taken; holding sync_ here would keep the current
  // writer from completing. The state is checked only afterwards, because it can change during the
  // wait.
  holder->semaphore.acquire();
  metrics().kernel_write_lock_acquired.add();
  LockedKernel locked(*this);
  if (auto refused = check_begin(locked, "begin_write")) {
    // Released before returning, so a refused writer never blocks the next one.
    metrics().kernel_write_lock_released.add();
    holder->semaphore.release();
    return fail(std::move(*refused));
  }
  const std::uint64_t number = locked->next_number();
  // Lets close see that a writer is running, and is compared with the transaction's own number
  // when it ends.
  locked->active_writer = number;
  metrics().write_transaction_begin.add();
  return KernelWriteTransaction(shared_from_this(), locked->params, number, std::move(holder));
}

// Readers are refused only by a closed or closing store. Draining, drained and follower stores
// still serve them.
Result<KernelReadTransaction, KernelError> Kernel::read() {
  LockedKernel locked(*this);
  if (locked->state == KernelState::Closed || shutting_down_.load()) {
    return fail(KernelError::invalid_state(KernelState::Closed));
  }
  return begin_read(locked);
}

// Model, write states and params are taken under a single hold of sync_, so the view is consistent
// across them.
KernelReadTransaction Kernel::begin_read(LockedKernel& locked) {
  KernelReadTransaction tx;
  tx.kernel_ = shared_from_this();
  tx.model_ = locked->model.value();
  tx.file_generation_ = locked->model.generation();
  tx.write_states_ = locked->write_states.value();
  tx.write_state_generation_ = locked->write_states.generation();
  tx.params_ = locked->params;
  tx.id_ = locked->next_number();
  // Registered under the same hold that took the model, so no release can slip in between and
  // remove files this view refers to.
  locked->generations.register_value(tx.id_, tx.file_generation_);
  tx.cluster_generation_ = kernel_metadata::cluster_generation(locked->metadata);
  tx.completed_ = false;
  metrics().read_transaction_begin.add();
  return tx;
}

// Callers must have checked that no maintenance is active. Two numbers are used up: one for the
// maintenance and one for its read view.
KernelMaintenanceTransaction Kernel::start_maintenance(LockedKernel& locked) {
  const std::uint64_t number = locked->next_number();
  locked->active_maintenance = number;
  metrics().kernel_maintenance_lock_acquired.add();
  KernelReadTransaction view = begin_read(locked);
  metrics().maintenance_transaction_begin.add();
  return KernelMaintenanceTransaction(number, std::move(view));
}

BeginMaintenance Kernel::begin_maintenance() {
  LockedKernel locked(*this);
  // The checks come first: a store that cannot take maintenance says so even while one runs.
  if (auto refused = check_begin(locked, "begin_maintenance")) {
    return BeginMaintenance(std::move(*refused));
  }
  // Maintenance is not queued behind a running one; the caller gets InProgress, which is not an
  // error, and may try again.
  if (locked->active_maintenance) {
    metrics().maintenance_transaction_begin_failed_in_progress.add();
    return BeginMaintenance(BeginMaintenance::InProgress{});
  }
  return BeginMaintenance(start_maintenance(locked));
}

// Finishes what begin_drain started. True means drained, false means that maintenance or a writer
// is still busy and the call should be repeated, and an error means that the store is not
// draining.
Result<bool, KernelError> Kernel::drain() {
  std::optional<KernelMaintenanceTransaction> maintenance;
  {
    LockedKernel locked(*this);
    switch (locked->state) {
      case KernelState::Drained: return true;
      case KernelState::Writable:
      case KernelState::Closed: return fail(KernelError::invalid_state(locked->state));
      case KernelState::Draining: break;
    }
    if (locked->active_maintenance) {
      metrics().maintenance_transaction_begin_failed_in_progress.add();
      return false;
    }
    // Takes the maintenance slot first and then lets sync_ go, so that the attempt at the write
    // lock below happens without it.
    maintenance.emplace(start_maintenance(locked));
  }
  // Never wait for the write lock: a writer may hold it for a long time.
  std::shared_ptr<WriteLock> holder = write_lock_;
  if (!holder->semaphore.try_acquire()) {
    // Gives the slot back, or the failed attempt would keep other maintenance out.
    maintenance->complete_locked();
    return false;
  }
  metrics().kernel_write_lock_acquired.add();
  LockedKernel locked(*this);
  const std::uint64_t number = locked->next_number();
  locked->active_writer = number;
  metrics().write_transaction_begin.add();
  KernelWriteTransaction write(shared_from_this(), locked->params, number, std::move(holder));
  locked->state = KernelState::Drained;
  make_open_ingest_bufs_read_only();
  // Ended through the variants that use the lock already held. The plain complete would take sync_
  // a second time, and so would the destructor of write, which runs before that of locked.
  write.release_locked(locked);
  metrics().write_transaction_complete.add();
  maintenance->complete(locked);
  return true;
}

// Just flips the state, which stops new writers and maintenance; those already running go on.
// Repeating the call changes nothing.
Result<void, KernelError> Kernel::begin_drain() {
  LockedKernel locked(*this);
  switch (locked->state) {
    case KernelState::Writable: locked->state = KernelState::Draining; return {};
    case KernelState::Draining:
    case KernelState::Drained: return {};
    case KernelState::Closed: break;
  }
  return fail(KernelError::invalid_state(KernelState::Closed));
}

// Takes back a drain, begun or finished. Only the state changes here; the buffers that drain made
// read-only are not touched.
Result<void, KernelError> Kernel::make_writable() {
  LockedKernel locked(*this);
  if (locked->state == KernelState::Closed) {
    return fail(KernelError::invalid_state(KernelState::Closed));
  }
  locked->state = KernelState::Writable;
  return {};
}

// Refuses while transactions are open, unlike shut_down. Maintenance needs no check of its own,
// since its read view is registered and counts as a reader.
Result<void, KernelError> Kernel::close() {
  LockedKernel locked(*this);
  if (locked->state == KernelState::Closed) return {};
  if (locked->active_writer) return fail(KernelError::close_transaction("the writer"));
  if (!locked->generations.empty()) return fail(KernelError::close_transaction("any reader"));
  // A failure returns before the state changes, so the store stays as it was and close can be
  // called again.
  OSKEL_TRY(close_live_set());
  locked->state = KernelState::Closed;
  shutting_down_.store(true);
  release_lock_if_idle(locked);
  return {};
}

// Does not refuse when transactions are open: it stops new work, waits for writer calls in
// progress and marks the store closed. Open transactions end later by themselves.
void Kernel::shut_down() {
  shutting_down_.store(true);
  // A call that began before the flag was set is waited for; one that begins after it sees the
  // flag and gives up (both sides use sequentially consistent operations).
  for (std::uint64_t calls = writer_calls_.load(); calls != 0; calls = writer_calls_.load()) {
    // Waits without sync_, which a call in progress may need to finish. The wait ends when the
    // count has changed, and the loop reads it again, since it may not be zero yet.
    writer_calls_.wait(calls);
  }
  LockedKernel locked(*this);
  locked->state = KernelState::Closed;
  release_lock_if_idle(locked);
}

// If the store is already closed and idle, the callback runs at once. It runs with sync_ held, so
// it must not call back into methods that lock the kernel.
void Kernel::release_lock_when_idle(std::function<void()> release) {
  LockedKernel locked(*this);
  release_lock_ = std::move(release);
  release_lock_if_idle(locked);
}

// Called wherever the last obstacle may have gone: a close, a shut-down, or the end of a writer or
// maintenance. Readers do not hold the lock back.
void Kernel::release_lock_if_idle(LockedKernel& locked) {
  if (locked->state != KernelState::Closed) return;
  if (locked->active_writer || locked->active_maintenance) return;
  if (!live_set_let_go_) {
    // The buffers' files (and what they hold for readers) go before the lock, as with a close;
    // readers still running keep the live set as it is.
    live_set_let_go_ = true;
    if (locked->generations.empty()) (void)close_live_set();
  }
  // Emptied before it is called, so the callback runs at most once however often this point is
  // reached.
  if (release_lock_) std::exchange(release_lock_, {})();
}

Kernel::WriterCall::~WriterCall() {
  if (kernel_ == nullptr) return;
  // Only the last call during a shut-down has anyone to wake. If the flag still reads false here,
  // shut_down sets it later and then sees the lowered count, so no wake-up is lost.
  if (kernel_->writer_calls_.fetch_sub(1) == 1 && kernel_->shutting_down_.load()) {
    kernel_->writer_calls_.notify_all();
  }
}

Result<Kernel::WriterCall, KernelError> Kernel::begin_writer_call() {
  // Counted before the flag is read. The other way round, shut_down could find a count of zero
  // while this call had already passed the check.
  writer_calls_.fetch_add(1);
  // Built before the check, so that its destructor takes the count back when the call is refused.
  WriterCall call(this);
  if (shutting_down_.load()) return fail(KernelError::invalid_state(KernelState::Closed));
  return call;
}

// Takes sync_ itself, so it must not be called while a LockedKernel is held.
Result<void, KernelError> Kernel::execute(Operations ops) {
  // An empty set is done before any lock is taken.
  if (!ops.has_operations()) return {};
  LockedKernel locked(*this);
  return kernel_execute(locked, std::move(ops));
}

void Kernel::file_release(LockedKernel& locked, std::uint64_t generation,
                          std::unique_ptr<ReleaseAction> action) {
  locked->pending_releases.file(generation, std::move(action));
}

void Kernel::run_due_releases(LockedKernel& locked) {
  if (locked->pending_releases.empty()) return;
  // With readers on generations 5 and 8 the limit is 5; once the first one ends it is 8, and with
  // no readers it is the model's current generation.
  const std::uint64_t oldest = locked->generations.oldest().value_or(locked->model.generation());
  auto due = locked->pending_releases.take_due(oldest);
  for (auto& action : due) {
    // Runs with sync_ held, so an action must not lock the kernel. Each is destroyed right after
    // its run, before the next one starts.
    action->run(*live_set_);
    action.reset();
  }
}

// ---- Read transactions ----------------------------------------------------------------------

KernelReadTransaction::KernelReadTransaction(KernelReadTransaction&& other) noexcept
    : kernel_(std::move(other.kernel_)),
      model_(std::move(other.model_)),
      file_generation_(other.file_generation_),
      write_states_(std::move(other.write_states_)),
      write_state_generation_(other.write_state_generation_),
      params_(std::move(other.params_)),
      cluster_generation_(other.cluster_generation_),
      id_(other.id_),
      completed_(std::exchange(other.completed_, true)) {}

KernelReadTransaction& KernelReadTransaction::operator=(KernelReadTransaction&& other) noexcept {
  if (this != &other) {
    // Takes over the transaction held so far. If that was still open, it ends dirty at the close
    // of this block, which locks sync_; so an open transaction must not be assigned to while sync_
    // is held.
    KernelReadTransaction old(std::move(*this));
    kernel_ = std::move(other.kernel_);
    model_ = std::move(other.model_);
    file_generation_ = other.file_generation_;
    write_states_ = std::move(other.write_states_);
    write_state_generation_ = other.write_state_generation_;
    params_ = std::move(other.params_);
    cluster_generation_ = other.cluster_generation_;
    id_ = other.id_;
    completed_ = std::exchange(other.completed_, true);
  }
  return *this;
}

// Ends a reader that was never completed. It unregisters the generation but runs no releases;
// those that become due wait for the next transaction that completes.
KernelReadTransaction::~KernelReadTransaction() {
  if (completed_ || !kernel_) return;
  completed_ = true;
  LockedKernel locked(*kernel_);
  locked->generations.unregister(id_);
  metrics().read_transaction_dirty_complete.add();
}

// Gives a second, independent view of the same snapshot: either one can complete first. The source
// must still be open, because its registration is what has kept that generation's files in place.
KernelReadTransaction KernelReadTransaction::fork() const {
  if (completed_) panic("can't fork a completed transaction");
  LockedKernel locked(*kernel_);
  KernelReadTransaction tx;
  tx.id_ = locked->next_number();
  // Under the source's generation, which is registered, not the current one.
  locked->generations.register_value(tx.id_, file_generation_);
  metrics().read_transaction_fork.add();
  tx.kernel_ = kernel_;
  tx.model_ = model_;
  tx.file_generation_ = file_generation_;
  tx.write_states_ = write_states_;
  tx.write_state_generation_ = write_state_generation_;
  tx.params_ = params_;
  tx.cluster_generation_ = cluster_generation_;
  tx.completed_ = false;
  return tx;
}

void KernelReadTransaction::complete() {
  if (completed_) {
    panic("attempted to complete read transaction `" + std::to_string(id_) + "` multiple times");
  }
  LockedKernel locked(*kernel_);
  complete_with_state(locked);
}

void KernelReadTransaction::complete_with_state(LockedKernel& locked) {
  if (completed_) {
    panic("attempted to complete read transaction `" + std::to_string(id_) + "` multiple times");
  }
  completed_ = true;
  // Unregistered first, so that this reader's own generation no longer holds back the releases run
  // next.
  locked->generations.unregister(id_);
  locked.kernel().run_due_releases(locked);
  metrics().read_transaction_complete.add();
}

// ---- Write transactions ---------------------------------------------------------------------

KernelWriteTransaction::KernelWriteTransaction(KernelWriteTransaction&& other) noexcept
    : kernel_(std::move(other.kernel_)),
      params_(std::move(other.params_)),
      number_(other.number_),
      holder_(std::move(other.holder_)),
      completed_(std::exchange(other.completed_, true)) {}

// A writer dropped without complete still gives up the write lock, and is counted as dirty. It
// locks sync_, so it must not be dropped while that is held.
KernelWriteTransaction::~KernelWriteTransaction() {
  if (completed_ || !kernel_) return;
  LockedKernel locked(*kernel_);
  release_locked(locked);
  metrics().write_transaction_dirty_complete.add();
}

void KernelWriteTransaction::complete() {
  LockedKernel locked(*kernel_);
  if (completed_) {
    panic("attempted to complete write transaction `" + std::to_string(number_) +
          "` multiple times");
  }
  release_locked(locked);
  metrics().write_transaction_complete.add();
}

// Needs sync_ held. Clearing active_writer before the semaphore is released leaves the slot free
// for the next writer, who sets it once it gets sync_.
void KernelWriteTransaction::release_locked(LockedKernel& locked) {
  completed_ = true;
  if (!locked->active_writer) panic("no writer is active");
  assert_equal(*locked->active_writer, number_);
  locked->active_writer.reset();
  // Moved to a local so that the semaphore outlives its own release, even when the transaction
  // held the last reference.
  std::shared_ptr<WriteLock> holder = std::move(holder_);
  metrics().kernel_write_lock_released.add();
  holder->semaphore.release();
  // The last writer of a shut-down store lets its lock go.
  locked.kernel().release_lock_if_idle(locked);
}

Result<void, KernelError> KernelWriteTransaction::execute(Operations ops) {
  return kernel_->execute(std::move(ops));
}

// ---- Maintenance transactions ---------------------------------------------------------------

KernelMaintenanceTransaction::KernelMaintenanceTransaction(
    KernelMaintenanceTransaction&& other) noexcept
    : number_(other.number_),
      read_(std::move(other.read_)),
      completed_(std::exchange(other.completed_, true)) {}

KernelMaintenanceTransaction::~KernelMaintenanceTransaction() {
  if (completed_ || !read_.kernel()) return;
  completed_ = true;
  {
    // The lock is confined to this scope because read_ is destroyed after the body, and its
    // destructor takes sync_ again to unregister the view.
    LockedKernel locked(*read_.kernel());
    if (!locked->active_maintenance) panic("no maintenance is active");
    assert_equal(*locked->active_maintenance, number_);
    locked->active_maintenance.reset();
    metrics().kernel_maintenance_lock_released.add();
    metrics().maintenance_transaction_dirty_complete.add();
    locked.kernel().release_lock_if_idle(locked);
  }
  // The view is dropped after this and completes dirty.
}

// The caller holds sync_, so the slot and the view are given up in one step that no other thread
// sees half done.
void KernelMaintenanceTransaction::complete(LockedKernel& locked) {
  if (completed_) {
    panic("attempted to complete maintenance transaction `" + std::to_string(number_) +
          "` multiple times");
  }
  completed_ = true;
  if (!locked->active_maintenance) panic("no maintenance is active");
  assert_equal(*locked->active_maintenance, number_);
  locked->active_maintenance.reset();
  metrics().kernel_maintenance_lock_released.add();
  metrics().maintenance_transaction_complete.add();
  read_.complete_with_state(locked);
  // Comes last, when the view is no longer registered; otherwise this transaction would itself
  // count as a reader and keep the live set from being closed.
  locked.kernel().release_lock_if_idle(locked);
}

// Takes the lock itself, for callers that do not hold it.
void KernelMaintenanceTransaction::complete_locked() {
  LockedKernel locked(*read_.kernel());
  complete(locked);
}

// Moves the view on to the current generation without giving up the maintenance slot, so no other
// maintenance can start in between.
void KernelMaintenanceTransaction::renew() {
  std::shared_ptr<Kernel> kernel = read_.kernel();
  KernelReadTransaction old;
  {
    LockedKernel locked(*kernel);
    KernelReadTransaction fresh = kernel->begin_read(locked);
    // Neither assignment meets an open transaction: read_ has just been emptied and old was never
    // started. No destructor therefore tries to take the lock held here.
    old = std::exchange(read_, std::move(fresh));
  }
  // Outside the scope above, because complete takes sync_. Releases that only the old view held
  // back can run now.
  old.complete();
  metrics().maintenance_transaction_advance_generation.add();
}

// Like begin_write but without check_begin, so maintenance already running can still write while
// the store is draining, and there is no refusal to handle. It blocks until the current writer is
// done.
KernelWriteTransaction KernelMaintenanceTransaction::begin_internal_write() {
  std::shared_ptr<Kernel> kernel = read_.kernel();
  std::shared_ptr<WriteLock> holder = kernel->write_lock();
  holder->semaphore.acquire();
  metrics().kernel_write_lock_acquired.add();
  LockedKernel locked(*kernel);
  const std::uint64_t number = locked->next_number();
  locked->active_writer = number;
  metrics().write_transaction_begin.add();
  return KernelWriteTransaction(kernel, locked->params, number, std::move(holder));
}

Result<void, KernelError> KernelMaintenanceTransaction::execute(Operations ops) {
  return read_.kernel()->execute(std::move(ops));
}

std::optional<u128> KernelMaintenanceTransaction::advance_high_watermark(u128 up_to) {
  // Held until the watermark is stored and the buffers are read-only, so that no other writer
  // comes between.
  KernelWriteTransaction write = begin_internal_write();
  const u128 tick = read_.params().tick_interval;
  // Rounds down to a whole tick: 1250 with a tick of 100 becomes 1200. The interval must not be
  // zero.
  const u128 candidate = up_to - (up_to % tick);
  const SeriesModel& series = read_.model().series;
  u128 hw = candidate;
  bool present = false;
  // The watermark does not stay below the start of the last span: with a candidate of 1200 and a
  // last start of 1300 it becomes 1300.
  if (const auto* last = series.spans().by_range().last()) {
    const u128 last_start = last->first.start;
    hw = candidate > last_start ? candidate : last_start;
    present = true;
  }
  // Buffers bound it on both sides. With buffers from 900 to 1100, a value of 1300 comes down to
  // 1100 and a value of 800 goes up to 900.
  if (!series.ticks().empty()) {
    const u128 first_start = series.ticks().by_range().first()->first.start;
    const u128 last_end = series.ticks().by_range().last()->first.end();
    const u128 bounded = hw < last_end ? hw : last_end;
    hw = first_start > bounded ? first_start : bounded;
    present = true;
  }
  std::vector<IngestBufModel> below;
  for (const auto& [range, group] : series.ticks().by_range()) {
    const u128 limit = hw < range.end() ? hw : range.end();
    // Takes in a buffer range once the watermark has passed its start. At 1100 the range from 1000
    // to 1100 is in and the one from 1100 to 1200 is not. A range with a zero interval also counts
    // when the limit is exactly its start.
    if (range.start < limit || (range.tick_interval == 0 && range.start == limit)) {
      below.insert(below.end(), group.begin(), group.end());
    }
  }
  std::optional<u128> result;
  if (present) {
    // The bounds above can replace the rounded candidate, so alignment is checked again, now
    // against the writer's params, which may be newer than those of the view.
    if (hw % write.params().tick_interval != 0) {
      panic("assertion failed: high_watermark.is_aligned_to(self.params().tick_interval)");
    }
    result = hw;
  }
  // Without spans or buffers this stores an empty watermark, replacing whatever was there.
  write.high_watermark() = result;
  read_.kernel()->make_ingest_bufs_read_only_locked(below);
  write.complete();
  return result;
}

// Goes through the write lock, so no writer is in a transaction while the buffers change.
void KernelMaintenanceTransaction::make_ingest_bufs_read_only(
    const std::vector<IngestBufModel>& bufs) {
  KernelWriteTransaction write = begin_internal_write();
  read_.kernel()->make_ingest_bufs_read_only_locked(bufs);
  write.complete();
}

Result<void, Error> KernelMaintenanceTransaction::seal_ingest_bufs(
    const std::vector<IngestBufModel>& bufs) {
  KernelWriteTransaction write = begin_internal_write();
  Result<void, Error> result;
  // Without a live set there is nothing to seal, and the result stays a success.
  if (LiveSet* live = read_.kernel()->live_set()) {
    if (auto r = live->seal_ingest_bufs(bufs); !r) result = std::unexpected(r.error().to_error());
  }
  // Reached after a failed seal as well, so the write lock is returned normally and the error is
  // reported only afterwards.
  write.complete();
  return result;
}

// ---- Follow transactions --------------------------------------------------------------------

}  // namespace oskel::bytes
