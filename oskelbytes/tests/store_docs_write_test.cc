/*
 * Drives the document collection writer against a real store: how it ends, when starting one moves
 * the collection into a new file, and what is left after an injected write error. The kernel's
 * write lock is the shared resource behind these tests; a successful start holds it, and commit,
 * abort or a failed commit gives it back while the writer object still exists. A checkpoint
 * belongs to the start of a writer, not to a commit, so the tests commit first and then open
 * another writer to trigger it. Contents are read back through new readers, often again after a
 * reopen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "store_docs_test_support.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace docstest;
using platform::FaultOp;
using platform::ScopedFault;
using WK = DocumentCollectionWriteError::Kind;

// Probes without blocking and gives the permit straight back, so the check does not change the
// lock. The answer holds for that moment only.
bool write_lock_free(Kernel& kernel) {
  if (!kernel.write_lock()->semaphore.try_acquire()) return false;
  kernel.write_lock()->semaphore.release();
  return true;
}

// The open handle of the collection's file, as readers and writers share it.
std::shared_ptr<CollectionState> handle_of(DocsStore& s, std::string_view name) {
  // The entry is looked up anew on each call because a checkpoint changes the path it lists. The
  // collection must exist, since the result is dereferenced.
  auto entry = s.entry(name);
  EXPECT_TRUE(entry);
  auto handle = s.kernel().live_set()->open_collection(*entry);
  EXPECT_TRUE(handle);
  return *handle;
}

// Runs and completes one read transaction, so that releases filed before it run.
void run_releases(DocsStore& s) {
  auto read = s.kernel().read();
  ASSERT_TRUE(read);
  read->complete();
}

TEST(CollectionWriter, EndsOnceThenRefusesEverything) {
  enum class End { kCommit, kAbort, kDrop };
  for (End end : {End::kCommit, End::kAbort, End::kDrop}) {
    SCOPED_TRACE(static_cast<int>(end));
    DocsStore s;
    ASSERT_TRUE(s.store().create_document_collection("c"));
    ASSERT_TRUE(commit_documents(s.store(), "c", {{1, "{\"v\":1}"}, {2, "{\"v\":2}"}}));
    {
      auto writer = s.store().write_document_collection("c");
      ASSERT_TRUE(writer) << writer.error().to_error().full_message();
      // The lock is taken when the writer is opened, before anything has been set.
      EXPECT_FALSE(write_lock_free(s.kernel()));
      ASSERT_TRUE(writer->set(3, "{\"v\":3}"));
      ASSERT_TRUE(writer->remove(1));
      if (end == End::kDrop) continue;
      if (end == End::kCommit) {
        ASSERT_TRUE(writer->commit());
      } else {
        writer->abort();
      }
      // The lock has to be free while the writer object is still in scope: ending the transaction
      // releases it, not the destructor.
      EXPECT_TRUE(writer->completed());
      EXPECT_TRUE(write_lock_free(s.kernel()));
      // The calls in the braces run from left to right on the ended writer. The attempts to set 4
      // and remove 2 must leave no trace in the contents compared below.
      for (auto refused : {writer->commit(), writer->set(4, "{}"), writer->remove(2)}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), WK::AlreadyComplete);
        EXPECT_EQ(refused.error().message(), "the write transaction is already complete");
      }
      // abort reports nothing to its caller, so the counter is the evidence that a further abort
      // is ignored.
      const auto aborts = StoreMetrics::get().doccoll_write_abort.get();
      writer->abort();  // nothing further
      EXPECT_EQ(StoreMetrics::get().doccoll_write_abort.get(), aborts);
    }
    EXPECT_TRUE(write_lock_free(s.kernel()));
    // From {1, 2}, setting 3 and removing 1 gives {2, 3} after a commit; an abort leaves {1, 2}.
    const Documents expected = end == End::kCommit ? Documents{{2, "{\"v\":2}"}, {3, "{\"v\":3}"}}
                                                   : Documents{{1, "{\"v\":1}"}, {2, "{\"v\":2}"}};
    EXPECT_EQ(read_all(s.store(), "c"), expected);
    s.reopen();
    EXPECT_EQ(read_all(s.store(), "c"), expected);
  }
}

// With a frequency of 3, the commits of ids 0, 1 and 2 bring the count to 3, which is not yet more
// than the frequency. The commit of id 3 makes it 4, and the next writer to start performs the
// checkpoint.
TEST(CollectionWriter, ChecksPointsAfterMoreCommitsThanTheFrequency) {
  constexpr std::uint32_t kFrequency = 3;
  DocsStore s(kFrequency);
  ASSERT_TRUE(s.store().create_document_collection("c"));
  const fs::path first = s.entry("c")->path;
  Documents expected;
  for (std::uint32_t i = 0; i < kFrequency; ++i) {
    expected[i] = "{\"i\":" + std::to_string(i) + "}";
    ASSERT_TRUE(commit_documents(s.store(), "c", {{i, expected[i]}}));
  }
  const auto checkpoints = StoreMetrics::get().doccoll_checkpoint.get();
  // After exactly N commits: no checkpoint (an aborted writer commits nothing).
  {
    // Starting a writer is what tests the count, so this one shows that a count equal to the
    // frequency is still too low.
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer);
    writer->abort();
  }
  EXPECT_EQ(StoreMetrics::get().doccoll_checkpoint.get(), checkpoints);
  EXPECT_EQ(s.entry("c")->path, first);
  // The (N + 1)th commit; the writer after it moves the collection into a new file.
  expected[kFrequency] = "{}";
  ASSERT_TRUE(commit_documents(s.store(), "c", {{kFrequency, "{}"}}));
  // The commit that passes the limit leaves the file where it is; the move waits for the next
  // writer.
  EXPECT_EQ(s.entry("c")->path, first);
  {
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer);
    // The checkpoint is finished by the time the writer is returned, before its first set.
    EXPECT_EQ(StoreMetrics::get().doccoll_checkpoint.get(), checkpoints + 1);
    const fs::path second = s.entry("c")->path;
    EXPECT_NE(second, first);
    EXPECT_EQ(writer->handle()->store.path(), second);
    // The new file starts counting from zero, so a full round of commits has to pass before the
    // next move.
    EXPECT_EQ(writer->handle()->store.commit_count(), 0u);
    ASSERT_TRUE(writer->set(100, "{\"after\":1}"));
    ASSERT_TRUE(writer->commit());
  }
  expected[100] = "{\"after\":1}";
  EXPECT_EQ(read_all(s.store(), "c"), expected);
  // The old file is removed by a release that runs with a completed read transaction, so one is
  // run before the directory is inspected.
  run_releases(s);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(s.names_with(".docc"), std::set<std::string>{s.entry("c")->path.filename().string()});
  s.reopen();
  EXPECT_EQ(read_all(s.store(), "c"), expected);
}

TEST(CollectionWriter, FailedCommitReleasesTheWriteLockAndTheNextWriterStartsClean) {
  DocsStore s;
  ASSERT_TRUE(s.store().create_document_collection("c"));
  const Documents committed = {{1, "{\"a\":1}"}};
  ASSERT_TRUE(commit_documents(s.store(), "c", committed));
  const fs::path first = s.entry("c")->path;
  {
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->set(2, "{\"lost\":1}"));
    Result<void, DocumentCollectionWriteError> r;
    {
      // The inner scope limits the fault to the commit. The set above has already succeeded, and
      // the next writer must be able to write to collection files again.
      ScopedFault fault(FaultOp::kWrite, 1, EIO, ".docc");
      r = writer->commit();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WK::CommitDocumentCollection);
    EXPECT_EQ(r.error().message(), "error attempting to commit a document collection");
    // Released at once, while the writer still exists.
    EXPECT_TRUE(write_lock_free(s.kernel()));
    // The failed write marks the shared handle, not just this writer, which is how the next writer
    // learns of it.
    EXPECT_TRUE(writer->handle()->store.poisoned());
    // A failed commit also ends the writer, so it cannot be retried; the documents have to be set
    // again in a new one.
    EXPECT_EQ(writer->commit().error().kind(), WK::AlreadyComplete);
  }
  // The poisoned handle makes the next writer rewrite the last committed snapshot first.
  {
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer) << writer.error().to_error().full_message();
    // One commit is far below the default frequency of 533, so the move to a new file comes from
    // the poisoned handle and not from the count.
    EXPECT_NE(s.entry("c")->path, first);
    EXPECT_FALSE(writer->handle()->store.poisoned());
    ASSERT_TRUE(writer->set(3, "{\"c\":3}"));
    ASSERT_TRUE(writer->commit());
  }
  // Document 2 belonged to the failed commit and is gone, while 1 from before it and 3 from after
  // it are kept.
  const Documents expected = {{1, "{\"a\":1}"}, {3, "{\"c\":3}"}};
  EXPECT_EQ(read_all(s.store(), "c"), expected);
  s.reopen();
  EXPECT_EQ(read_all(s.store(), "c"), expected);
}

// A checkpoint whose move cannot be recorded must leave the shared handle on the file that the
// metadata lists: a later commit through the handle has to land in the file the next open reads.
TEST(CollectionWriter, FailedMoveLeavesTheHandleOnTheListedFile) {
  // With a frequency of 0 a single commit is already more than the limit, so the next writer
  // attempts a checkpoint.
  DocsStore s(0);
  ASSERT_TRUE(s.store().create_document_collection("c"));
  const Documents committed = {{1, "{\"a\":1}"}, {2, "{\"b\":2}"}};
  ASSERT_TRUE(commit_documents(s.store(), "c", committed));
  const fs::path listed = s.entry("c")->path;
  const auto before = s.names_with(".docc");
  {
    // The fault hits the metadata file and not the collection files, so the new collection file
    // gets written but the move to it cannot be recorded.
    ScopedFault fault(FaultOp::kWrite, 1, EIO, ".metadata");
    auto writer = s.store().write_document_collection("c");
    ASSERT_FALSE(writer);
    // Compares the beginning alone, because the text of the underlying cause follows it.
    EXPECT_TRUE(writer.error().to_error().full_message().starts_with(
        "failed to write a document collection: error committing document collection "
        "checkpoint metadata"))
        << writer.error().to_error().full_message();
  }
  // Opening the writer failed, so there is no object to end; the lock must have been given back on
  // the error path.
  EXPECT_TRUE(write_lock_free(s.kernel()));
  EXPECT_EQ(s.entry("c")->path, listed);
  const auto handle = handle_of(s, "c");
  EXPECT_EQ(handle->store.path(), listed);
  EXPECT_FALSE(handle->store.poisoned());
  // Neither file was removed: the listed one is whole, the new one is a stray for the next open.
  EXPECT_TRUE(fs::exists(listed));
  EXPECT_EQ(s.names_with(".docc").size(), before.size() + 1);
  EXPECT_EQ(read_all(s.store(), "c"), committed);
  s.reopen();
  EXPECT_EQ(read_all(s.store(), "c"), committed);
  EXPECT_EQ(s.entry("c")->path, listed);
  // The reopened store sets the unlisted file aside under another extension and keeps using the
  // listed one.
  EXPECT_TRUE(s.names_with(".junk").size() == 1);
}

// Readers run full scans while writers commit and checkpoint: every scan sees one whole commit.
TEST(CollectionWriter, ReadersSeeWholeCommitsWhileWritersCheckpoint) {
  // With a frequency of 2, three commits have to pass before a writer moves the collection.
  // Counting from version 0, that happens at the start of versions 3, 6, 9 and so on up to 30, ten
  // moves while the readers scan.
  DocsStore s(2);
  ASSERT_TRUE(s.store().create_document_collection("c"));
  constexpr int kDocs = 20;
  // Gives the twenty documents of one version the same text, so a scan that mixed two commits
  // would show two different texts.
  auto commit_version = [&](int v) {
    Documents docs;
    for (int i = 0; i < kDocs; ++i) docs[i] = "{\"v\":" + std::to_string(v) + "}";
    return commit_documents(s.store(), "c", docs);
  };
  // Committed before the threads start, so that even the first scan finds twenty documents.
  ASSERT_TRUE(commit_version(0));
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        // The thread with t = 1 scans in reverse, the other two forwards.
        const auto docs = read_in_order(s.store(), "c", all_ids(), t % 2 == 1);
        // A failing ASSERT in here returns from the lambda and so ends this reader thread, not the
        // test.
        ASSERT_EQ(docs.size(), static_cast<std::size_t>(kDocs));
        for (const auto& d : docs) ASSERT_EQ(d.second, docs.front().second);
        scans.fetch_add(1);
      }
    });
  }
  for (int v = 1; v <= 30; ++v) ASSERT_TRUE(commit_version(v));
  while (scans.load() < 10) std::this_thread::yield();
  // Set after at least ten scans have finished, so the test cannot pass without readers having
  // run. It has to come before the joins, because the readers loop until they see it.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(read_all(s.store(), "c").at(0), "{\"v\":30}");
}

// Each of the store's document entry points counts its own events in the catalogue.
TEST(CollectionMetrics, EntryPointsCountTheirEvents) {
  DocsStore s;
  StoreMetrics& m = StoreMetrics::get();
  struct Counted {
    const char* name;
    StoreCounter* counter;
  };
  // The order of this list fixes the meaning of the columns in every `added` vector below.
  const std::vector<Counted> counters = {
      {"create", &m.doccoll_create},
      {"write begin", &m.doccoll_write_begin},
      {"record set", &m.doccoll_write_record_set},
      {"record delete", &m.doccoll_write_record_delete},
      {"write commit", &m.doccoll_write_commit},
      {"write abort", &m.doccoll_write_abort},
      {"read begin", &m.doccoll_read_begin},
      {"read complete", &m.doccoll_read_complete},
  };
  auto snapshot = [&] {
    std::vector<std::uint64_t> out;
    for (const Counted& c : counters) out.push_back(c.counter->get());
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::uint64_t> added;  // in the order of `counters`
  };
  // The steps run in order on one store, and the later ones need the collection made by the first.
  // For "write and commit" the row 0, 1, 2, 1, 1, 0, 0, 0 stands for one begin, two sets, one
  // delete and one commit. Creating an existing collection and failing to open a missing one add
  // nothing.
  const std::vector<Step> steps = {
      {"create",
       [&] { ASSERT_TRUE(s.store().create_document_collection("c")); },
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {"create again",
       [&] { ASSERT_TRUE(s.store().create_document_collection("c")); },
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"write and commit",
       [&] {
         auto w = s.store().write_document_collection("c");
         ASSERT_TRUE(w);
         ASSERT_TRUE(w->set(1, "{}"));
         ASSERT_TRUE(w->set(2, "{}"));
         // Removes a document set in the same transaction; it counts as a delete, and the earlier
         // set stays counted.
         ASSERT_TRUE(w->remove(1));
         ASSERT_TRUE(w->commit());
       },
       {0, 1, 2, 1, 1, 0, 0, 0}},
      {"write and abort",
       [&] {
         auto w = s.store().write_document_collection("c");
         ASSERT_TRUE(w);
         ASSERT_TRUE(w->set(3, "{}"));
         w->abort();
         // The second abort has no effect, so the step's row expects a single abort.
         w->abort();
       },
       {0, 1, 1, 0, 0, 1, 0, 0}},
      {"read",
       [&] {
         auto r = s.store().read_document_collection("c", all_ids(), false);
         ASSERT_TRUE(r);
         ASSERT_TRUE(r->complete());
         // A reader completes once; the refused second call is not counted.
         EXPECT_FALSE(r->complete());
       },
       {0, 0, 0, 0, 0, 0, 1, 1}},
      {"read of a missing collection",
       [&] { EXPECT_FALSE(s.store().read_document_collection("x", all_ids(), false)); },
       {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = snapshot();
    step.run();
    // An ASSERT that fails inside a step returns from that step's lambda alone, so the test has to
    // stop here itself.
    if (HasFatalFailure()) return;
    const auto after = snapshot();
    // The counters are shared by the process and already hold events of earlier tests, so the
    // differences are compared and not the values.
    for (std::size_t i = 0; i < counters.size(); ++i)
      EXPECT_EQ(after[i] - before[i], step.added[i]) << counters[i].name;
  }
}

}  // namespace
}  // namespace oskel::bytes
