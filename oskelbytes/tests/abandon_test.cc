/*
 * Drives the clean-up paths for work that is given up: aborting an ingest buffer writer,
 * abandoning a coalesce job and completing a read transaction. In the writer tests a FakeBlock and
 * the writer share one IngestBufShared, which tracks active reads, active writes and committed
 * blocks, while a BlockLog held by the test records what the block was told. open_writer takes a
 * read and a write mark before it builds the writer, and the abort gives both back. The tests then
 * compare the log, the marks, the closed flag and the file on disk.
 */
#include "oskel/bytes/persistent/abandon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "codecs_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::ScratchDir;

// Lives in the test and not in the block, because the writer owns the block and the log is still
// read after the writer is gone. pending starts with two records so that an empty vector proves
// discard_entries ran.
struct BlockLog {
  int discards = 0;
  int commits = 0;
  std::vector<std::uint8_t> page_kinds;
  std::vector<std::string> pending = {"record-a", "record-b"};
};

// An ingest block over a shared buffer state: its page is completed once, and a page completed
// with the committed kind counts as committed data of the buffer.
class FakeBlock final : public IngestBlockHandle {
 public:
  // The log is held by reference, so it must be declared before the writer that owns this block.
  // With fail_page set, commit_page fails on every call.
  FakeBlock(std::shared_ptr<IngestBufShared> buffer, BlockLog& log, bool fail_page = false)
      : buffer_(std::move(buffer)), log_(log), fail_page_(fail_page) {}

  void discard_entries() override {
    ++log_.discards;
    log_.pending.clear();
  }
  // The kind is logged before either refusal, so page_kinds lists attempts and not completions. A
  // forced failure leaves page_done_ false, while a second attempt after a success is refused.
  Result<void> commit_page(std::uint8_t kind) override {
    log_.page_kinds.push_back(kind);
    if (fail_page_) return fail(Error::generic("sync error"));
    if (page_done_) return fail(Error::generic("ingest block already committed or aborted"));
    page_done_ = true;
    if (kind == kIngestBlockCommitted) buffer_->note_committed_block();
    return {};
  }
  Result<void> commit() override {
    ++log_.commits;
    return {};
  }

 private:
  std::shared_ptr<IngestBufShared> buffer_;
  BlockLog& log_;
  bool fail_page_;
  bool page_done_ = false;
};

// The stream is a temporary, so the text is flushed and the file closed before the path is
// returned.
std::filesystem::path make_file(const ScratchDir& dir, const char* name) {
  const auto path = dir / name;
  std::ofstream(path) << "header";
  return path;
}

// A writer as it stands while open: one active read and one active write of the buffer.
std::unique_ptr<IngestBufWriterParts> open_writer(const std::shared_ptr<IngestBufShared>& buffer,
                                                  BlockLog& log, bool fail_page = false) {
  // The marks come first because an abort, explicit or from the destructor, gives back one of
  // each. Without them the counts would not match what the abort returns.
  buffer->begin_read();
  buffer->begin_write();
  return std::make_unique<IngestBufWriterParts>(
      buffer, std::make_unique<FakeBlock>(buffer, log, fail_page));
}

// The counter outlives a single test, so callers compare against a value read beforehand and not
// against a fixed number.
std::uint64_t abort_count() { return StoreMetrics::get().ingest_buf_write_abort.get(); }

TEST(IngestWriterAbort, FreshBufferLosesItsRecordsAndItsFile) {
  ScratchDir dir;
  auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "a.tick"));
  BlockLog log;
  auto writer = open_writer(buffer, log);
  const auto before = abort_count();

  writer->abort();

  EXPECT_EQ(abort_count(), before + 1);
  EXPECT_EQ(log.discards, 1);
  EXPECT_TRUE(log.pending.empty());
  EXPECT_EQ(log.page_kinds, std::vector<std::uint8_t>{kIngestBlockAborted});
  // Completing the page as aborted does not end the work: the block's commit still follows it.
  EXPECT_EQ(log.commits, 1);
  EXPECT_EQ(buffer->active_reads(), 0);
  EXPECT_EQ(buffer->active_writes(), 0);
  EXPECT_TRUE(buffer->closed());
  // The file goes because no block was committed and no other reader or writer holds a mark.
  EXPECT_FALSE(std::filesystem::exists(buffer->path()));
  EXPECT_TRUE(writer->finished());

  // Running again (or dropping) does nothing more.
  writer->abort();
  // The destructor runs here on a writer that is already finished, so neither the metric nor the
  // page log may grow.
  writer.reset();
  EXPECT_EQ(abort_count(), before + 1);
  EXPECT_EQ(log.page_kinds.size(), 1u);
}

TEST(IngestWriterAbort, FinishedWriterDoesNothingWhenDropped) {
  ScratchDir dir;
  auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "a.tick"));
  BlockLog log;
  auto writer = open_writer(buffer, log);
  const auto before = abort_count();
  // Marking the writer finished tells its destructor that the owner has dealt with the block and
  // the marks, so the drop leaves block, file and buffer untouched.
  writer->set_finished();
  writer.reset();
  EXPECT_EQ(abort_count(), before);
  EXPECT_TRUE(log.page_kinds.empty());
  EXPECT_EQ(log.discards, 0);
  EXPECT_TRUE(std::filesystem::exists(buffer->path()));
  EXPECT_FALSE(buffer->closed());
}

TEST(IngestWriterAbort, DroppingAnUnfinishedWriterAborts) {
  ScratchDir dir;
  auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "a.tick"));
  BlockLog log;
  const auto before = abort_count();
  // No abort call is made; destroying the writer at once has to trigger it.
  open_writer(buffer, log).reset();
  EXPECT_EQ(abort_count(), before + 1);
  EXPECT_EQ(log.page_kinds, std::vector<std::uint8_t>{kIngestBlockAborted});
  EXPECT_FALSE(std::filesystem::exists(buffer->path()));
}

// Deleting the buffer's file by path must never take committed data with it, nor a file that
// another reader or writer still uses.
TEST(IngestWriterAbort, NeverRemovesAFileWithCommittedBlocksOrOtherUsers) {
  // One reason is enough to keep the file: a committed block, another reader or another writer.
  // Closing depends on the other users alone, so the row with 3 committed blocks keeps its file
  // and still ends with a closed buffer.
  struct Case {
    const char* name;
    std::uint64_t committed_on_open;  // blocks found in an existing file
    bool earlier_writer_commits;      // a writer before this one committed its block
    bool other_reader;
    bool other_writer;
    bool file_kept;
  } cases[] = {
      {"fresh buffer", 0, false, false, false, false},
      {"earlier writer committed", 0, true, false, false, true},
      {"reopened file with committed blocks", 3, false, false, false, true},
      {"another reader is active", 0, false, true, false, true},
      {"another writer is active", 0, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "b.tick"), c.committed_on_open);
    if (c.earlier_writer_commits) {
      BlockLog first_log;
      auto first = open_writer(buffer, first_log);
      // The owner's commit path: page committed, records appended, marks given back.
      FakeBlock block(buffer, first_log);
      // This second block raises the committed count of the shared buffer from 0 to 1; the block
      // inside first stays unused. The two end calls return the marks taken by open_writer, and
      // set_finished stops the destructor of first from aborting and returning them again.
      ASSERT_TRUE(block.commit_page(kIngestBlockCommitted));
      buffer->end_write();
      buffer->end_read();
      first->set_finished();
    }
    // These marks add to those of open_writer. With another reader the count is 2 while the writer
    // is open and must be 1 after the abort.
    if (c.other_reader) buffer->begin_read();
    if (c.other_writer) buffer->begin_write();

    BlockLog log;
    open_writer(buffer, log)->abort();

    EXPECT_EQ(log.page_kinds, std::vector<std::uint8_t>{kIngestBlockAborted});
    EXPECT_EQ(std::filesystem::exists(buffer->path()), c.file_kept);
    EXPECT_EQ(buffer->active_reads(), c.other_reader ? 1 : 0);
    EXPECT_EQ(buffer->active_writes(), c.other_writer ? 1 : 0);
    // The buffer stays open for its other users.
    EXPECT_EQ(buffer->closed(), !c.other_reader && !c.other_writer);
  }
}

TEST(IngestWriterAbort, BlockWhosePageWasCommittedKeepsTheFile) {
  // The page reached the file as committed but the owner failed before finishing: the abort's
  // own page completion is refused, and the committed data stays on disk.
  ScratchDir dir;
  auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "c.tick"));
  BlockLog log;
  buffer->begin_read();
  buffer->begin_write();
  // Built by hand and not through open_writer, since the page has to be committed before the block
  // moves into the writer.
  auto block = std::make_unique<FakeBlock>(buffer, log);
  ASSERT_TRUE(block->commit_page(kIngestBlockCommitted));
  IngestBufWriterParts writer(buffer, std::move(block));
  writer.abort();
  // The second entry is the refused attempt: page_done_ was already set, so it was logged but
  // changed nothing.
  EXPECT_EQ(log.page_kinds,
            (std::vector<std::uint8_t>{kIngestBlockCommitted, kIngestBlockAborted}));
  EXPECT_EQ(log.commits, 0);  // the failed page completion skips the commit
  EXPECT_TRUE(std::filesystem::exists(buffer->path()));
  EXPECT_EQ(buffer->active_writes(), 0);
}

TEST(IngestWriterAbort, FailuresAreDroppedAndMarksStillGivenBack) {
  ScratchDir dir;
  // A page that cannot be completed, and a file that is already gone.
  auto buffer = std::make_shared<IngestBufShared>(dir / "missing.tick");
  BlockLog log;
  // The forced failure makes commit_page return an error, which skips the commit. The file was
  // never created either, yet both marks must drop from 1 to 0 and the writer must count as
  // finished.
  auto writer = open_writer(buffer, log, /*fail_page=*/true);
  writer->abort();
  EXPECT_EQ(log.commits, 0);
  EXPECT_EQ(buffer->active_reads(), 0);
  EXPECT_EQ(buffer->active_writes(), 0);
  EXPECT_TRUE(writer->finished());
}

TEST(IngestWriterAbort, WriterWithoutItsPartsIsABrokenInvariant) {
  ScratchDir dir;
  auto buffer = std::make_shared<IngestBufShared>(make_file(dir, "d.tick"));
  // The null block stands for a writer whose parts are already gone. The abort must stop with a
  // panic before it reaches the file, which is why the file is expected to survive.
  IngestBufWriterParts writer(buffer, nullptr);
  try {
    writer.abort();
    FAIL() << "expected a stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to take from uninitialized cell");
  }
  EXPECT_TRUE(std::filesystem::exists(buffer->path()));
}

// Even threads write and odd threads read, 2000 rounds each, so a lost update would leave a wrong
// count at the end.
TEST(IngestBufShared, MarksAreCountedUnderConcurrency) {
  auto buffer = std::make_shared<IngestBufShared>("/nonexistent/x.tick");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          buffer->begin_read();
          buffer->end_read();
        } else {
          buffer->begin_write();
          if (i % 100 == 0) buffer->note_committed_block();
          buffer->end_write();
        }
        // Closing while others are active fails and changes nothing.
        if (i % 500 == 0) {
          // The thread's own read mark guarantees at least one active operation, so closing fails
          // whatever the other threads are doing.
          buffer->begin_read();
          auto r = buffer->make_read_only();
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), IngestBufError::Kind::ActiveOperations);
          buffer->end_read();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(buffer->active_reads(), 0);
  EXPECT_EQ(buffer->active_writes(), 0);
  // Four writing threads each note a block when i is 0, 100, up to 1900, which is 20 times, giving
  // 80.
  EXPECT_EQ(buffer->committed_blocks(), 4u * 20u);
  EXPECT_TRUE(buffer->make_read_only());
  // Closing a closed buffer succeeds again, but starting a new read on it panics.
  EXPECT_TRUE(buffer->make_read_only());
  EXPECT_THROW(buffer->begin_read(), Panic);
}

// Counts the steps that abandon() drives through the protected hooks, so a repeated or skipped
// step shows up as a number.
class FakeJob final : public SeriesGen0CoalesceResources {
 public:
  int released = 0, dropped = 0, completed = 0;
  bool has_output = true;

 protected:
  void release_span_references() override { ++released; }
  void drop_buffered_state() override { ++dropped; }
  // Yields true once and clears the flag, so a second take would report missing state.
  bool take_output_state() override { return std::exchange(has_output, false); }
  void complete_maintenance_locked() override { ++completed; }
};

TEST(SeriesCoalesceAbandon, ReleasesOnceButCountsEveryCall) {
  FakeJob job;
  auto& metric = series_coalesced_gen0_abandon_metric();
  const auto before = metric.load();
  job.abandon();
  // The second call runs none of the hooks again, but it still raises the metric, hence before +
  // 2.
  job.abandon();
  EXPECT_TRUE(job.abandoned());
  EXPECT_EQ(job.released, 1);
  EXPECT_EQ(job.dropped, 1);
  EXPECT_EQ(job.completed, 1);
  EXPECT_FALSE(job.has_output);
  EXPECT_EQ(metric.load(), before + 2);
  EXPECT_EQ(metric.name(), "SERIES_COALESCED_GEN0_ABANDON");
}

TEST(SeriesCoalesceAbandon, MissingOutputStateIsABrokenInvariant) {
  FakeJob job;
  // With no output to take, abandon() panics before complete_maintenance_locked, so completed
  // stays 0.
  job.has_output = false;
  try {
    job.abandon();
    FAIL() << "expected a stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "reading uninitialized cell");
  }
  EXPECT_EQ(job.completed, 0);
}

TEST(ReadTransactionOnce, CompletesOnlyTheFirstTime) {
  int completions = 0;
  ReadTransactionOnce txn([&] { ++completions; });
  // The result tells whether the transaction was already complete: false for the call that runs
  // the callback, true for later ones.
  EXPECT_FALSE(txn.complete_once());
  EXPECT_TRUE(txn.completed());
  EXPECT_TRUE(txn.complete_once());
  EXPECT_TRUE(txn.complete_once());
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace oskel::bytes
