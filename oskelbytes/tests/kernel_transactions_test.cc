/*
 * Checks how the kernel's read, write, maintenance and follow transactions begin, are refused and
 * end, and what they hold in between. A typical test keeps some transactions open, publishes a
 * change through a maintenance transaction, and then looks at the returned errors, the state under
 * the kernel's lock or the release log. An explicit completion is clean, while destroying or
 * overwriting an uncompleted transaction completes it dirty; both give up its locks and
 * registrations, but a dirty one runs no releases. The last test replaces the recording release
 * with the store's own and watches a real file disappear.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/follower/follow_transaction.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
using namespace std::chrono_literals;

// The counters are shared between tests and keep their values, so a test reads one first and then
// compares the difference.
StoreMetrics& m() { return StoreMetrics::get(); }

// One counter numbers reads, writes, maintenance and forks alike. If the first read gets n, the
// writer gets n+1, the maintenance n+2, its read view n+3 and the later fork n+4.
TEST(KernelTransactions, NumbersAreConsecutiveAcrossKinds) {
  KernelFixture f;
  auto r = f.kernel->read();
  ASSERT_TRUE(r);
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  auto mt = f.kernel->begin_maintenance();
  ASSERT_TRUE(mt.running());
  auto maintenance = std::move(mt).take();
  EXPECT_EQ(w->number(), r->id() + 1);
  EXPECT_EQ(maintenance.number(), r->id() + 2);
  // The maintenance's read view receives the number after the maintenance's own.
  EXPECT_EQ(maintenance.view().id(), r->id() + 3);
  // A fork is a transaction of its own, with its own number, and has to be completed separately
  // from its source.
  auto fork = r->fork();
  EXPECT_EQ(fork.id(), r->id() + 4);
  fork.complete();
  maintenance.complete_locked();
  w->complete();
  r->complete();
}

// Each refusal is checked in order: the state first, then the role, then the metadata.
TEST(KernelTransactions, BeginRefusalsComeInOrder) {
  struct Case {
    const char* name;
    bool drain, follower, poison;
    const char* write_message;
    const char* maintenance_message;
  };
  const char* kPoisoned =
      "an earlier failure may have corrupted internal (in-memory) state; the store will need to "
      "be reopened to continue";
  // Each row drops the condition that decided the row before. The first kernel is draining, a
  // follower and poisoned at once, so its message shows that the state is checked first; without
  // draining the role decides, and without either the poisoned metadata does.
  const Case cases[] = {
      {"draining follower, poisoned", true, true, true, "the store is in an invalid state Draining",
       "the store is in an invalid state Draining"},
      {"follower, poisoned", false, true, true,
       "attempt to execute `begin_write` operation on a non-leader node",
       "attempt to execute `begin_maintenance` operation on a non-leader node"},
      {"poisoned", false, false, true, kPoisoned, kPoisoned},
  };
  for (const Case& c : cases) {
    KernelFixture f;
    // The injected EIO makes the checkpoint fail, which poisons the metadata. The fault and the
    // kernel lock both end with this block, before the kernel is used again.
    if (c.poison) {
      platform::ScopedFault fault(platform::FaultOp::kOpen, 1, EIO);
      auto locked = f.kernel->lock();
      ASSERT_FALSE(locked->metadata.checkpoint()) << c.name;
      ASSERT_TRUE(locked->metadata.poisoned()) << c.name;
    }
    // The role switch drains the kernel and leaves it open again, so the drain that the case asks
    // for has to come after it; in the other order the state would no longer be Draining.
    if (c.follower) switch_role(*f.kernel, false);
    if (c.drain) {
      ASSERT_TRUE(f.kernel->begin_drain());
    }
    const auto released = m().kernel_write_lock_released.get();
    auto w = f.kernel->begin_write();
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), c.write_message) << c.name;
    // The refused writer gave the lock back.
    EXPECT_EQ(m().kernel_write_lock_released.get() - released, 1u) << c.name;
    // Acquiring without waiting proves that the permit is back. It is released at once so that the
    // check leaves the lock as it found it.
    EXPECT_TRUE(f.kernel->write_lock()->semaphore.try_acquire()) << c.name;
    f.kernel->write_lock()->semaphore.release();
    auto mt = f.kernel->begin_maintenance();
    // A refusal is reported as failed, which is distinct from the in-progress answer given when
    // another maintenance is running.
    ASSERT_TRUE(mt.failed()) << c.name;
    EXPECT_EQ(mt.error().message(), c.maintenance_message) << c.name;
    // Reads are allowed in every state but Closed, on either role, with poisoned metadata.
    auto r = f.kernel->read();
    ASSERT_TRUE(r) << c.name;
    r->complete();
  }
}

// Every error has a message for people and a debug form that shows its kind and fields. For an
// error that wraps a cause, the debug form includes the cause while the message leaves it out.
TEST(KernelTransactions, ErrorFormsFollowTheTable) {
  struct Case {
    KernelError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {KernelError::invalid_state(KernelState::Drained), "the store is in an invalid state Drained",
       "InvalidState { state: Drained }"},
      {KernelError::not_leader("begin_write"),
       "attempt to execute `begin_write` operation on a non-leader node",
       "NotLeader { operation: \"begin_write\" }"},
      {KernelError::close_transaction("any reader"),
       "attempt to close the store while any reader is active",
       "CloseTransaction { kind: \"any reader\" }"},
      {KernelError::invalid_schema("docs", "an ingest buffer"),
       "the docs schema is not valid for an ingest buffer",
       "InvalidSchema { schema: \"docs\", kind: \"an ingest buffer\" }"},
      {KernelError(KernelError::Kind::NoLeader), "the leader is currently unknown", "NoLeader"},
      {KernelError(KernelError::Kind::CommitTransaction, Error::generic("disk full")),
       "error committing a metadata transaction", "CommitTransaction(Error(\"disk full\"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(KernelError::invalid_state(KernelState::Closed).state(), KernelState::Closed);
  // The conversion keeps the cause: the full message joins the two texts with a colon, here ending
  // in "disk full".
  Error e =
      KernelError(KernelError::Kind::CommitTransaction, Error::generic("disk full")).to_error();
  EXPECT_EQ(e.full_message(), "error committing a metadata transaction: disk full");
  // Cancellation keeps its own category after conversion, so callers can tell it from other
  // failures.
  EXPECT_EQ(KernelError(KernelError::Kind::Cancelled).to_error().category(),
            ErrorCategory::kCancelled);
}

// A second writer blocks instead of failing. The two rounds show that both a clean completion and
// a drop let it through.
TEST(KernelTransactions, SecondBeginWriteWaitsUntilTheFirstEnds) {
  KernelFixture f;
  for (bool drop : {false, true}) {
    auto first = f.kernel->begin_write();
    ASSERT_TRUE(first);
    std::atomic<bool> got{false};
    // It needs its own thread because begin_write does not return while the first writer holds the
    // lock. The flag is set after that return, so it stays false during the wait.
    auto second = std::async(std::launch::async, [&] {
      auto w = f.kernel->begin_write();
      got = true;
      return w;
    });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(got);
    const auto dirty = m().write_transaction_dirty_complete.get();
    if (drop) {
      // Assigning an error over the result destroys the transaction inside it, which counts as one
      // dirty completion and frees the lock.
      first = fail(KernelError(KernelError::Kind::Cancelled));  // drops it uncompleted
      EXPECT_EQ(m().write_transaction_dirty_complete.get() - dirty, 1u);
    } else {
      first->complete();
      EXPECT_EQ(m().write_transaction_dirty_complete.get() - dirty, 0u);
    }
    // This waits for the second writer, so the test would hang here if the first had not given the
    // lock back.
    auto w = second.get();
    ASSERT_TRUE(w);
    w->complete();
  }
}

// The write lock belongs to the transaction and not to the thread that took it, so a moved
// transaction can end elsewhere. When it is not completed, it is destroyed along with the thread's
// lambda.
TEST(KernelTransactions, WriteTransactionCompletesOrDropsOnAnotherThread) {
  KernelFixture f;
  for (bool drop : {false, true}) {
    auto w = f.kernel->begin_write();
    ASSERT_TRUE(w);
    std::thread other([tx = std::move(*w), drop]() mutable {
      if (!drop) tx.complete();
    });
    other.join();
    auto next = f.kernel->begin_write();
    ASSERT_TRUE(next);
    next->complete();
  }
}

// Unlike a second writer, a second maintenance does not wait: it gets an in-progress answer at
// once and the matching counter goes up by one.
TEST(KernelTransactions, SecondMaintenanceAnswersInProgress) {
  KernelFixture f;
  auto first = f.kernel->begin_maintenance();
  ASSERT_TRUE(first.running());
  const auto failed = m().maintenance_transaction_begin_failed_in_progress.get();
  auto second = f.kernel->begin_maintenance();
  EXPECT_TRUE(second.in_progress());
  EXPECT_EQ(m().maintenance_transaction_begin_failed_in_progress.get() - failed, 1u);
  std::move(first).take().complete_locked();
  auto third = f.kernel->begin_maintenance();
  ASSERT_TRUE(third.running());
  // Dropped uncompleted: the lock goes and the view completes dirty.
  const auto dirty = m().maintenance_transaction_dirty_complete.get();
  // A maintenance transaction owns a read view, so one drop raises two counters: one for the
  // maintenance and one for its view.
  const auto read_dirty = m().read_transaction_dirty_complete.get();
  { auto dropped = std::move(third).take(); }
  EXPECT_EQ(m().maintenance_transaction_dirty_complete.get() - dirty, 1u);
  EXPECT_EQ(m().read_transaction_dirty_complete.get() - read_dirty, 1u);
  // Succeeds only if the drop freed the maintenance lock. The result is a temporary, so this
  // transaction is itself dropped at the end of the statement.
  EXPECT_TRUE(f.kernel->begin_maintenance().running());
}

// Wrong use of a transaction or of an operation set is a panic, not a returned error, and each
// check compares the panic's exact text.
TEST(KernelTransactions, MisuseStops) {
  KernelFixture f;
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  const auto wn = w->number();
  w->complete();
  EXPECT_EQ(panic_message([&] { w->complete(); }),
            "attempted to complete write transaction `" + std::to_string(wn) + "` multiple times");
  auto r = f.kernel->read();
  ASSERT_TRUE(r);
  r->complete();
  EXPECT_EQ(
      panic_message([&] { r->complete(); }),
      "attempted to complete read transaction `" + std::to_string(r->id()) + "` multiple times");
  // Completing a read gives up its registration, so there is no view left for a fork to share.
  EXPECT_EQ(panic_message([&] { (void)r->fork(); }), "can't fork a completed transaction");
  auto mt = std::move(f.kernel->begin_maintenance()).take();
  mt.complete_locked();
  EXPECT_EQ(panic_message([&] { mt.complete_locked(); }),
            "attempted to complete maintenance transaction `" + std::to_string(mt.number()) +
                "` multiple times");

  // Operations applied without the lock they need.
  Operations append;
  append.add_append_ingest_buf(buf(1, Schema::Stream, 0, 10), {IngestBufCommit(8), nullptr});
  EXPECT_EQ(panic_message([&] { (void)f.kernel->execute(std::move(append)); }),
            "attempt to commit writes without the write lock");
  Operations remove;
  remove.add_delete_stable_span(span(1));
  EXPECT_EQ(panic_message([&] { (void)f.kernel->execute(std::move(remove)); }),
            "attempt to update or delete state without the maintenance lock");
  Operations twice;
  twice.add_create_stable_span(span(0xab));
  // The duplicate is caught when it is added, before anything is executed. The message prints the
  // id in decimal, so 0xab appears as 171.
  EXPECT_EQ(panic_message([&] { twice.add_create_stable_span(span(0xab)); }),
            "attempt to add duplicate operation for 171");
  // An empty set takes no lock.
  const auto syncs = m().kernel_sync_lock_acquired.get();
  EXPECT_TRUE(f.kernel->execute(Operations()));
  EXPECT_EQ(m().kernel_sync_lock_acquired.get(), syncs);
}

// A reader keeps the model it began with. The change moves the file generation from 5 to 6, and
// the removed span's file must stay while any view at generation 5 is open.
TEST(KernelTransactions, ForkSeesTheOldModelAndKeepsItsFilesUntilItCompletes) {
  KernelModel model;
  model.stream.add_stable_span(span(1));
  KernelFixture f(std::move(model), 5);
  auto r = f.kernel->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_generation(), 5u);
  {
    auto mt = std::move(f.kernel->begin_maintenance()).take();
    Operations ops;
    // Both operations go in one set, so the one execute replaces span 1 with span 2 and raises the
    // generation by one.
    ops.add_delete_stable_span(span(1));
    ops.add_create_stable_span(span(2));
    ASSERT_TRUE(mt.execute(std::move(ops)));
    mt.complete_locked();  // a clean completion: the release is not due while r is registered
  }
  // The fork is taken before its source completes, so generation 5 stays registered without a gap.
  // A completed transaction could not be forked.
  auto fork = r->fork();
  r->complete();
  EXPECT_TRUE(fork.model().stream.stable_span_by_id(FileId::from_u128(1)).has_value());
  EXPECT_EQ(fork.file_generation(), 5u);
  // The read completed cleanly, yet the fork still holds generation 5, so the release keeps
  // waiting.
  EXPECT_FALSE(f.releases->contains(1));
  auto now = f.kernel->read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->file_generation(), 6u);
  EXPECT_FALSE(now->model().stream.stable_span_by_id(FileId::from_u128(1)).has_value());
  // The last view at generation 5 ends here and the release runs within this call. The reader
  // still open at generation 6 does not hold it back, as its model no longer has span 1.
  fork.complete();
  EXPECT_TRUE(f.releases->contains(1));
  now->complete();
}

// A release filed at generation g is due once no registered reader is below g, provided that g is
// not above the current generation. It then runs at a clean completion, so a release can be due
// for a while without having run.
TEST(KernelTransactions, ReleasesRunAtTheFirstCleanCompletionThatMakesThemDue) {
  KernelFixture f({}, 5);
  std::vector<int> log;
  struct Tag final : ReleaseAction {
    std::vector<int>* log;
    int tag;
    Tag(std::vector<int>* l, int t) : log(l), tag(t) {}
    void run(LiveSet&) override { log->push_back(tag); }
  };
  auto a = f.kernel->read();  // generation 5
  auto b = f.kernel->read();  // generation 5
  {
    auto mt = std::move(f.kernel->begin_maintenance()).take();
    Operations ops;
    ops.add_create_stable_span(span(9));
    ASSERT_TRUE(mt.execute(std::move(ops)));  // generation 6
    {
      auto locked = f.kernel->lock();
      // The releases are filed as 6, 5, 7 and run as 5, 6, so the generation decides when each
      // runs, not the order of filing. Filing takes the held kernel lock as an argument.
      Kernel::file_release(locked, 6, std::make_unique<Tag>(&log, 6));
      Kernel::file_release(locked, 5, std::make_unique<Tag>(&log, 5));
      Kernel::file_release(locked, 7, std::make_unique<Tag>(&log, 7));  // above the current
    }
    mt.complete_locked();
  }
  auto c = f.kernel->read();  // generation 6
  a->complete();
  EXPECT_EQ(log, (std::vector<int>{5}));  // b still holds 5: only what is filed at 5 is due
  // With b gone the oldest reader is c at generation 6, so the release filed at 6 is now due, but
  // a dirty completion leaves it for the next clean one.
  b = fail(KernelError(KernelError::Kind::Cancelled));  // dirty: unregisters, runs nothing
  EXPECT_EQ(log, (std::vector<int>{5}));
  c->complete();  // no reader left: due up to the current generation 6
  EXPECT_EQ(log, (std::vector<int>{5, 6}));
  auto d = f.kernel->read();
  d->complete();
  EXPECT_EQ(log, (std::vector<int>{5, 6}));  // 7 waits even with no reader
}

// Drain does not wait for running transactions. It returns an error in the wrong state, false when
// something is still running, and true once the kernel is drained.
TEST(KernelTransactions, DrainAnswers) {
  KernelFixture f;
  // A drain has to be announced with begin_drain first; in the Writable state it is refused.
  auto writable = f.kernel->drain();
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message(), "the store is in an invalid state Writable");
  ASSERT_TRUE(f.kernel->begin_drain());
  {
    auto w = std::move(f.kernel->begin_write());
    ASSERT_FALSE(w);  // Draining refuses writers
  }
  // A writer from before the drain holds the lock: busy, and no maintenance is left running.
  ASSERT_TRUE(f.kernel->make_writable());
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE(f.kernel->begin_drain());
  auto busy = f.kernel->drain();
  ASSERT_TRUE(busy);
  // False means busy and is not an error, so a caller can try again after the writer has ended.
  EXPECT_FALSE(*busy);
  EXPECT_FALSE(f.kernel->lock()->active_maintenance);
  // A running maintenance makes it busy too.
  w->complete();
  {
    // The state is still Draining from the step above, which would refuse the maintenance begun
    // next. The inner scope gives the lock back before that call.
    auto locked = f.kernel->lock();
    locked->state = KernelState::Writable;
  }
  auto mt = std::move(f.kernel->begin_maintenance()).take();
  ASSERT_TRUE(f.kernel->begin_drain());
  EXPECT_FALSE(*f.kernel->drain());
  mt.complete_locked();
  auto done = f.kernel->drain();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(f.kernel->lock()->state, KernelState::Drained);
  // A finished drain leaves no writer active, whatever locks it took to get there.
  EXPECT_FALSE(f.kernel->lock()->active_writer);
  EXPECT_TRUE(*f.kernel->drain());       // already drained
  // A second announcement succeeds but does not move the state back to Draining.
  ASSERT_TRUE(f.kernel->begin_drain());  // leaves Drained as it is
  EXPECT_EQ(f.kernel->lock()->state, KernelState::Drained);
  auto r = f.kernel->read();  // reads begin on a drained store
  ASSERT_TRUE(r);
  r->complete();
  ASSERT_TRUE(f.kernel->make_writable());
  EXPECT_EQ(f.kernel->lock()->state, KernelState::Writable);
}

// Close is refused while a writer, a reader or a maintenance is open. A refused close leaves the
// kernel working, which is why the next block can begin another kind of transaction on it.
TEST(KernelTransactions, CloseIsRefusedWhileTransactionsRun) {
  KernelFixture f;
  {
    auto w = f.kernel->begin_write();
    auto refused = f.kernel->close();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "attempt to close the store while the writer is active");
    w->complete();
  }
  {
    auto r = f.kernel->read();
    EXPECT_EQ(f.kernel->close().error().message(),
              "attempt to close the store while any reader is active");
    r->complete();
  }
  {
    auto mt = std::move(f.kernel->begin_maintenance()).take();
    // The maintenance's own read view is registered as a reader, so the message names a reader and
    // not the maintenance.
    EXPECT_EQ(f.kernel->close().error().message(),
              "attempt to close the store while any reader is active");
    mt.complete_locked();
  }
  ASSERT_TRUE(f.kernel->close());
  EXPECT_EQ(f.kernel->lock()->state, KernelState::Closed);
  ASSERT_TRUE(f.kernel->close());  // closing a closed kernel changes nothing
  auto r = f.kernel->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the store is in an invalid state Closed");
  // Closed is final for these calls: the kernel neither starts draining nor becomes writable
  // again, and reads are refused too.
  EXPECT_FALSE(f.kernel->begin_drain());
  EXPECT_FALSE(f.kernel->make_writable());
}

// The mark is the requested point rounded down to a multiple of tick and then held within limits
// taken from the model's column spans and series buffers. An empty model gives no mark at all.
TEST(KernelTransactions, AdvanceHighWatermark) {
  const u128 tick = make_u128(300'000'000, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<u128, u128>> column_spans;
    std::vector<std::pair<u128, u128>> bufs;
    u128 up_to;
    std::optional<u128> expected;
  };
  // In the second case 5 * tick + 3 loses its remainder and becomes 5 * tick; the spans end at 2 *
  // tick, so their end sets no upper limit. In the third, 2 * tick is raised to 4 * tick, where
  // the last span starts. The single buffer from 2 * tick to 3 * tick lowers 7 * tick to 3 * tick
  // and raises tick to 2 * tick.
  const Case cases[] = {
      {"empty model", {}, {}, 5 * tick + 3, std::nullopt},
      {"column spans only", {{0, tick}, {tick, 2 * tick}}, {}, 5 * tick + 3, 5 * tick},
      {"never below the last span's start",
       {{0, 4 * tick}, {4 * tick, 9 * tick}},
       {},
       2 * tick,
       4 * tick},
      {"not above the last buffer's end", {}, {{2 * tick, 3 * tick}}, 7 * tick, 3 * tick},
      {"not below the first buffer's start", {}, {{2 * tick, 3 * tick}}, tick, 2 * tick},
  };
  for (const Case& c : cases) {
    KernelModel model;
    // The counter runs on through both loops, so spans and buffers get distinct file ids.
    unsigned n = 1;
    for (auto [s, e] : c.column_spans) {
      ColumnSpanModel cs;
      cs.file_id = FileId::from_u128(n++);
      cs.logical_range = {s, e};
      model.series.add_column_span(cs);
    }
    for (auto [s, e] : c.bufs) {
      model.series.add_series_buf(buf(n++, Schema::Series, s, e));
    }
    KernelFixture f(std::move(model));
    auto mt = std::move(f.kernel->begin_maintenance()).take();
    EXPECT_EQ(mt.advance_high_watermark(c.up_to), c.expected) << c.name;
    // The returned mark is also the one stored with the write lock, and advancing it leaves no
    // writer active.
    EXPECT_EQ(f.kernel->write_lock()->high_watermark, c.expected) << c.name;
    EXPECT_FALSE(f.kernel->lock()->active_writer) << c.name;
    mt.complete_locked();
  }
}

// A follow transaction holds a writer and a maintenance together, and both must end whether it is
// committed or dropped.
TEST(KernelTransactions, FollowTransactionEndsBothTransactions) {
  for (bool explicit_complete : {true, false}) {
    KernelFixture f;
    switch_role(*f.kernel, false);
    const auto complete = m().follow_transaction_complete.get();
    const auto dirty = m().follow_transaction_dirty_complete.get();
    {
      auto follow = f.kernel->begin_follow();
      ASSERT_TRUE(follow);
      // Declared after the follow transaction, so the kernel lock is released first when the block
      // ends and is not held while the transaction is destroyed.
      auto locked = f.kernel->lock();
      EXPECT_TRUE(locked->active_writer);
      EXPECT_TRUE(locked->active_maintenance);
    }
    {
      // Beginning again shows that the dropped transaction gave back both of its locks.
      auto follow = f.kernel->begin_follow();
      ASSERT_TRUE(follow);
      if (explicit_complete) {
        ASSERT_TRUE(follow->commit());
      }
    }
    EXPECT_EQ(m().follow_transaction_complete.get() - complete, explicit_complete ? 1u : 0u);
    // The first block drops its transaction in both rounds, which adds one dirty completion. The
    // second block adds another when there is no commit, so the count is 1 with a commit and 2
    // without.
    EXPECT_EQ(m().follow_transaction_dirty_complete.get() - dirty, explicit_complete ? 1u : 2u);
    auto locked = f.kernel->lock();
    EXPECT_FALSE(locked->active_writer);
    EXPECT_FALSE(locked->active_maintenance);
    EXPECT_TRUE(locked->generations.empty());
  }
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// The store's own release: the removal sweep of the live set deletes a removed stable span's file
// only once the last reader of an older view has completed.
TEST(KernelTransactions, RemovalSweepDeletesTheFileAfterTheLastOlderReader) {
  // Declared first and so destroyed last, after the kernel that keeps its files in this directory.
  KernelDir dir;
  StableSpanModel s = span(1);
  // The builder's path names no real file, so the span is pointed at one created here for the
  // sweep to delete.
  s.path = dir.path / "s.one.span";
  std::ofstream(s.path) << "span";
  KernelModel model;
  model.stream.add_stable_span(s);
  MetadataFiles files(dir.path, "s", "metadata", 1);
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  // The cluster generation a view reports is the one the metadata holds at its begin.
  ASSERT_TRUE(put_metadata_u64(*md, "store-clustergen", 12));
  // The value above is committed before this point because the metadata is moved into the kernel
  // below.
  KernelOptions options;
  options.files = StoreFiles{dir.path, "s"};
  options.removal_release = removal_sweep_release();
  auto live = std::make_shared<LiveSet>();
  auto kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live,
                               std::move(model), {}, std::move(options));
  auto reader = kernel->read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->cluster_generation(), 12u);
  {
    auto mt = std::move(kernel->begin_maintenance()).take();
    Operations ops;
    ops.add_delete_stable_span(s);
    ASSERT_TRUE(mt.execute(std::move(ops)));
    mt.complete_locked();
  }
  // The removal is published and the maintenance completed cleanly, but the reader's older model
  // still lists the span, so its file has to remain.
  EXPECT_TRUE(fs::exists(s.path));
  reader->complete();
  // Checked without waiting: the sweep has deleted the file by the time the last older reader's
  // completion returns.
  EXPECT_FALSE(fs::exists(s.path));
  ASSERT_TRUE(kernel->close());
}

}  // namespace
}  // namespace oskel::bytes
