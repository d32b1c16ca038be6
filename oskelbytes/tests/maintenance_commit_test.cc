/*
 * Runs the maintenance commit functions against a kernel built from a small fixed model and checks
 * what the commits leave behind. A test takes its inputs from the transaction's current view,
 * hands them to a commit together with a description of the produced file, and then fetches the
 * view again, because a commit that changes the model renews it. Some tests also open a separate
 * read on the kernel, to show that the change, or its absence, reaches readers outside the job.
 * The sealing test works without a job, on the live set of an empty fixture.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// Tests compare a counter's value before and after their commits instead of expecting an absolute
// number, so counts left by earlier tests in the same process do not matter.
StoreMetrics& m() { return StoreMetrics::get(); }

// Stream buffers 1 and 2, stream spans 10 (0..100) and 11 (100..200), series buffers 20 and 21,
// column spans 30 (0..100) and 31 (100..200).
KernelModel model() {
  // File ids are distinct across the four kinds of file, so a test can name a file by its number
  // alone. The helpers below dereference lookups of these ids without checking them, so removing
  // one here breaks the tests that consume it.
  KernelModel k;
  k.stream.add_ingest_buf(buf(1, Schema::Stream, 200, 210));
  k.stream.add_ingest_buf(buf(2, Schema::Stream, 210, 220));
  k.stream.add_stable_span(span(10, 0, 100));
  k.stream.add_stable_span(span(11, 100, 200));
  k.series.add_series_buf(buf(20, Schema::Series, 200, 210));
  k.series.add_series_buf(buf(21, Schema::Series, 210, 220));
  ColumnSpanModel c30;
  c30.file_id = FileId::from_u128(30);
  c30.path = "c30.cols";
  c30.logical_range = {0, 100};
  c30.physical_range = {0, 100};
  c30.file_size = 1;
  // The copy keeps the file size of 1. Id, path and both ranges have to be replaced, or the two
  // column spans would describe the same file.
  ColumnSpanModel c31 = c30;
  c31.file_id = FileId::from_u128(31);
  c31.path = "c31.cols";
  c31.logical_range = {100, 200};
  c31.physical_range = {100, 200};
  k.series.add_column_span(c30);
  k.series.add_column_span(c31);
  return k;
}

// The reference belongs to the view current at the time of the call. After a successful commit the
// tests call this again instead of reading through the earlier reference.
const KernelModel& view_model(KernelMaintenanceTransaction& tx) { return tx.view().model(); }

// The fields after the path are start, end, file size (4096), physical count (17) and the highest
// sequence to recover (5). StreamCoalescingReplacesItsInputs expects these numbers back in the
// committed model.
ProducedStableSpan produced_span(u128 start, u128 end) {
  return {"new.span", start, end, 4096, 17, 5};
}

// Tests the two fixed fields of a random UUID: the high four bits of byte 6 hold version 4, and
// the top two bits of byte 8 hold binary 10. For example 0x4A >> 4 is 4 and 0xB3 >> 6 is 2.
bool is_v4(const FileId& id) { return id.bytes[6] >> 4 == 4 && id.bytes[8] >> 6 == 2; }

// The member order matters: the transaction is begun on the fixture's kernel, so the fixture has
// to be built first and destroyed last. The destructor body runs before either member goes away,
// so the transaction is completed while the kernel still exists.
struct Job {
  KernelFixture f{model()};
  KernelMaintenanceTransaction tx = std::move(f.kernel->begin_maintenance()).take();
  ~Job() { tx.complete_locked(); }
};

// A commit that consumes nothing and produces nothing must succeed without a new model generation.
// Both the view's id and the generation counter are compared, since either could move without the
// other.
TEST(MaintenanceCommits, EmptyCommitKeepsTheView) {
  Job job;
  const auto view = job.tx.view().id();
  const auto advanced = m().maintenance_transaction_advance_generation.get();
  ASSERT_TRUE(commit_deletion_consumed(job.tx, {}, {}));
  ASSERT_TRUE(commit_stream_coalesce_consumed(job.tx, {}, {}));
  ASSERT_TRUE(commit_series_gen0_consumed(job.tx, {}));
  EXPECT_EQ(job.tx.view().id(), view);
  EXPECT_EQ(m().maintenance_transaction_advance_generation.get(), advanced);
}

TEST(MaintenanceCommits, StreamCoalescingReplacesItsInputs) {
  Job job;
  const KernelModel& before = view_model(job.tx);
  const auto advanced = m().maintenance_transaction_advance_generation.get();
  // The consumed span is keyed by its own file id. Span 11 ends at 200 where buffer 1 begins, so
  // the inputs cover 100 to 220 and span 10 stays out of the commit.
  ConsumedStableSpans spans{
      {FileId::from_u128(11), *before.stream.stable_span_by_id(FileId::from_u128(11))}};
  auto made = commit_stream_coalesce(job.tx,
                                     {*before.stream.ingest_buf_by_id(FileId::from_u128(1)),
                                      *before.stream.ingest_buf_by_id(FileId::from_u128(2))},
                                     std::move(spans), produced_span(100, 300));
  ASSERT_TRUE(made) << made.error().message();
  // Three files leave and one arrives, yet the generation advances by one: the whole replacement
  // is a single step.
  EXPECT_EQ(m().maintenance_transaction_advance_generation.get() - advanced, 1u);
  EXPECT_TRUE(is_v4(made->file_id));
  EXPECT_EQ(made->path, "new.span");
  EXPECT_EQ(made->logical_range, (StableSpanLogicalRange{100, 300}));
  // The produced span is described by one start and one end, which become both the logical and the
  // physical range.
  EXPECT_EQ(made->physical_range, (StableSpanPhysicalRange{100, 300}));
  EXPECT_EQ(made->file_size, 4096u);
  EXPECT_EQ(made->physical_count, 17u);
  EXPECT_EQ(made->sequence_recover_max, 5u);
  EXPECT_FALSE(made->index_set);
  // The renewed view sees the change; the kernel's model is the same.
  const StreamModel& after = view_model(job.tx).stream;
  EXPECT_FALSE(after.ingest_buf_by_id(FileId::from_u128(1)));
  EXPECT_FALSE(after.ingest_buf_by_id(FileId::from_u128(2)));
  EXPECT_FALSE(after.stable_span_by_id(FileId::from_u128(11)));
  EXPECT_TRUE(after.stable_span_by_id(FileId::from_u128(10)));
  EXPECT_EQ(after.stable_span_by_id(made->file_id), *made);
  // A new read goes through the kernel and not through the job's transaction, so it proves that
  // the commit was published to other readers as well.
  auto read = job.f.kernel->read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model().stream.stable_span_by_id(made->file_id), *made);
  read->complete();
}

// The second commit of a job consumes what the first produced.
TEST(MaintenanceCommits, SecondCommitSeesTheFirst) {
  Job job;
  auto first = commit_stream_coalesce(
      job.tx, {*view_model(job.tx).stream.ingest_buf_by_id(FileId::from_u128(1))}, {},
      produced_span(200, 210));
  ASSERT_TRUE(first);
  ConsumedStableSpans spans{{first->file_id, *first}};
  // Rewrites the span 200..210 made by the first commit into 200..205, with no ingest buffers
  // consumed. The input exists only in the renewed view, so this fails if the transaction still
  // works on its starting view.
  auto second =
      commit_deletion_into_stable_span(job.tx, {}, std::move(spans), produced_span(200, 205));
  ASSERT_TRUE(second);
  // Both products are described with the path "new.span", so the file id is what tells them apart.
  EXPECT_NE(second->file_id, first->file_id);
  EXPECT_FALSE(view_model(job.tx).stream.stable_span_by_id(first->file_id));
  EXPECT_EQ(view_model(job.tx).stream.stable_span_by_id(second->file_id), *second);
}

TEST(MaintenanceCommits, DeletionRetainedIntoANewBuffer) {
  Job job;
  const StreamModel& before = view_model(job.tx).stream;
  ConsumedIngestBufs bufs{{FileId::from_u128(1), *before.ingest_buf_by_id(FileId::from_u128(1))},
                          {FileId::from_u128(2), *before.ingest_buf_by_id(FileId::from_u128(2))}};
  IngestBufModel retained = buf(1, Schema::Stream, 200, 210);  // the job's description
  retained.path = "retained.tick";
  retained.order_within_tick = 9;
  auto made = commit_deletion_into_ingest_buf(job.tx, std::move(bufs), retained);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(is_v4(made->file_id));
  // The description passed in carries id 1, which is also one of the consumed buffers. The commit
  // has to give the retained buffer an id of its own, otherwise the removed and the added file
  // would share one.
  EXPECT_NE(made->file_id, FileId::from_u128(1));
  EXPECT_NE(made->file_id, FileId::from_u128(2));
  EXPECT_EQ(made->path, "retained.tick");
  EXPECT_EQ(made->order_within_tick, 9u);
  const StreamModel& after = view_model(job.tx).stream;
  EXPECT_FALSE(after.ingest_buf_by_id(FileId::from_u128(1)));
  EXPECT_FALSE(after.ingest_buf_by_id(FileId::from_u128(2)));
  EXPECT_EQ(after.ingest_buf_by_id(made->file_id), *made);
  // The spans are untouched.
  EXPECT_TRUE(after.stable_span_by_id(FileId::from_u128(10)));
  EXPECT_TRUE(after.stable_span_by_id(FileId::from_u128(11)));
}

TEST(MaintenanceCommits, DeletionWithNothingRetained) {
  Job job;
  const StreamModel& before = view_model(job.tx).stream;
  ConsumedIngestBufs bufs{{FileId::from_u128(2), *before.ingest_buf_by_id(FileId::from_u128(2))}};
  ConsumedStableSpans spans{
      {FileId::from_u128(10), *before.stable_span_by_id(FileId::from_u128(10))}};
  // Without a retained file there is no produced model to return, so the result is just success or
  // failure. One commit takes inputs of both kinds, a buffer and a span, and their neighbours must
  // stay.
  ASSERT_TRUE(commit_deletion_consumed(job.tx, std::move(bufs), std::move(spans)));
  const StreamModel& after = view_model(job.tx).stream;
  EXPECT_FALSE(after.ingest_buf_by_id(FileId::from_u128(2)));
  EXPECT_FALSE(after.stable_span_by_id(FileId::from_u128(10)));
  EXPECT_TRUE(after.ingest_buf_by_id(FileId::from_u128(1)));
  EXPECT_TRUE(after.stable_span_by_id(FileId::from_u128(11)));
}

TEST(MaintenanceCommits, SeriesCoalescing) {
  Job job;
  const SeriesModel& before = view_model(job.tx).series;
  // The first series step turns a series buffer into a column span: buffer 20 covers 200..210, and
  // so does the product.
  auto gen0 = commit_series_gen0(job.tx, {*before.series_buf_by_id(FileId::from_u128(20))},
                                 {"g0.cols", 200, 210, 64});
  ASSERT_TRUE(gen0) << gen0.error().message();
  EXPECT_TRUE(is_v4(gen0->file_id));
  EXPECT_EQ(gen0->schema, Schema::Series);
  EXPECT_EQ(gen0->logical_range, (ColumnSpanLogicalRange{200, 210}));
  EXPECT_EQ(gen0->physical_range, (ColumnSpanPhysicalRange{200, 210}));
  EXPECT_EQ(gen0->file_size, 64u);
  EXPECT_FALSE(view_model(job.tx).series.series_buf_by_id(FileId::from_u128(20)));

  // The next step merges column spans: 31 covers 100..200 and the gen0 product 200..210, giving
  // 100..210. The lookup goes through the renewed view.
  auto gen1 = commit_series_gen1(
      job.tx, {*view_model(job.tx).series.column_span_by_id(FileId::from_u128(31)), *gen0},
      {"g1.cols", 100, 210, 128});
  ASSERT_TRUE(gen1);
  const SeriesModel& after = view_model(job.tx).series;
  EXPECT_FALSE(after.column_span_by_id(FileId::from_u128(31)));
  EXPECT_FALSE(after.column_span_by_id(gen0->file_id));
  EXPECT_EQ(after.column_span_by_id(gen1->file_id), *gen1);

  ASSERT_TRUE(
      commit_series_gen0_consumed(job.tx, {*after.series_buf_by_id(FileId::from_u128(21))}));
  EXPECT_FALSE(view_model(job.tx).series.series_buf_by_id(FileId::from_u128(21)));
}

// A failed execution changes nothing, and the job keeps its view.
TEST(MaintenanceCommits, FailedExecutionChangesNothing) {
  Job job;
  const auto view = job.tx.view().id();
  // A copy, not a reference, so the input description below does not depend on the view.
  const KernelModel before = view_model(job.tx);
  {
    // Writes fail with EIO inside this block. The guard ends before the checks that follow, so the
    // new read runs without the fault.
    platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO);
    auto made =
        commit_stream_coalesce(job.tx, {*before.stream.ingest_buf_by_id(FileId::from_u128(1))}, {},
                               produced_span(200, 210));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), KernelError::Kind::CommitTransaction);
  }
  EXPECT_EQ(job.tx.view().id(), view);
  EXPECT_TRUE(view_model(job.tx).stream.ingest_buf_by_id(FileId::from_u128(1)));
  auto read = job.f.kernel->read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->model().stream.ingest_buf_by_id(FileId::from_u128(1)));
  // Still spans 10 and 11: the product of the failed commit was not added.
  EXPECT_EQ(read->model().stream.spans().size(), 2u);
  read->complete();
}

// Sealing makes a buffer read-only in the live set: its writer is dropped.
TEST(MaintenanceCommits, SealingAnIngestBuffer) {
  KernelFixture f;
  IngestBufModel e = buf(1, Schema::Stream, 0, 100);
  e.path = f.dir.path / "a.tick";
  auto created = IngestBuf::create(e.path, FileMetaValues{});
  ASSERT_TRUE(created);
  f.live_set->insert_writable_ingest_buf(e, *created);
  // Takes the ingest lock for one lookup and releases it on return, so the lock is not held while
  // seal_ingest_buf runs. Repeating the lookup shows the entry's present state instead of a
  // remembered writer.
  auto writer = [&]() -> std::shared_ptr<IngestBufWriter> {
    auto g = f.live_set->lock_ingest();
    auto found = f.live_set->find_entry(g, e.tick_range, Schema::Stream);
    return found ? found->writer : nullptr;
  };
  ASSERT_TRUE(writer());
  // Sealing with no buffer named must leave the existing writer in place.
  f.kernel->seal_ingest_buf(std::nullopt);
  EXPECT_TRUE(writer());
  f.kernel->seal_ingest_buf(e);
  EXPECT_FALSE(writer());
  auto g = f.live_set->lock_ingest();
  EXPECT_TRUE(f.live_set->get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));  // still readable
}

}  // namespace
}  // namespace oskel::bytes
