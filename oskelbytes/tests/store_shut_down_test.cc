// A store shut down while writers and readers still hold it (the store's close, which does not
// wait for the host): every later step is refused as a closed store's, a commit either lands
// whole before the shut-down or not at all, and the store's lock stays held until nothing can
// write any more, however long the store object itself lives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store_docs_test_support.h"
#include "tick_store_test_support.h"
#include "oskel/bytes/store/tick/tick_writer.h"

namespace oskel::bytes {
namespace {

using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;

constexpr std::string_view kClosed = "the store is in an invalid state Closed";

// Whether the full message (with its causes) names the closed store.
bool refused_as_closed(const Error& e) {
  return e.full_message().find(kClosed) != std::string::npos;
}

// Whether another open of the directory gets the store's lock now (the open is dropped at once).
bool opens_again(const std::filesystem::path& dir) {
  auto other = Store::open(dir / "s.oskel", kOpenStandalone, tickstore::tick_params());
  return other.has_value();
}

std::unique_ptr<TickWriter> writer_of(OpenStore& s) {
  auto w = TickWriter::create(s.kernel);
  if (!w) std::abort();
  return std::move(*w);
}

void commit_events(OpenStore& s, std::uint64_t first_time, int count) {
  auto w = writer_of(s);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, std::string_view("{\"n\":1}"),
                                at(first_time + static_cast<std::uint64_t>(i))));
  }
  ASSERT_TRUE(w->commit());
}

TEST(StoreShutDown, AWriterInATransactionIsRefusedAndKeepsTheLockUntilItEnds) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  commit_events(s, 100, 3);
  // A writer in the middle of its transaction, in a tick of its own and in the tick above.
  auto w = writer_of(s);
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, std::string_view("{\"late\":1}"), at(5000)));
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, std::string_view("{\"late\":2}"), at(101)));
  auto reader = s.kernel->read();
  ASSERT_TRUE(reader);

  s.kernel->shut_down();
  auto put = w->write_record(StoreFeature::Stream, std::string_view("{\"late\":3}"), at(5001));
  ASSERT_FALSE(put);
  EXPECT_TRUE(refused_as_closed(put.error().to_error())) << put.error().to_error().full_message();
  for (auto refused : {s.kernel->read().error(), s.kernel->begin_writer_call().error()}) {
    EXPECT_EQ(refused.to_error().message(), kClosed);
  }
  EXPECT_TRUE(s.kernel->begin_maintenance().failed());
  // Nothing else can write, but this writer still holds its files: the lock stays.
  EXPECT_FALSE(opens_again(dir.path));
  auto commit = w->commit();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(refused_as_closed(commit.error().to_error()))
      << commit.error().to_error().full_message();
  // The refused commit ended the transaction: nothing can write, the lock is gone although the
  // store object and a reader are still held.
  EXPECT_TRUE(opens_again(dir.path));
  auto next = s.kernel->begin_write();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_error().message(), kClosed);
  w.reset();
  reader->complete();

  // The store as the next process finds it: the events of the commit before the shut-down only.
  std::shared_ptr<Store> old = s.store;
  s.reopen();
  const auto stored = read_stream(*s.kernel);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& e : stored) EXPECT_EQ(e.text, "{\"n\":1}");
}

TEST(StoreShutDown, ADroppedWriterReleasesTheLockAndLeavesNothing) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  commit_events(s, 100, 2);
  auto w = writer_of(s);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, std::string_view("{\"late\":1}"),
                                at(100 + static_cast<std::uint64_t>(i) * 700)));
  }
  s.kernel->shut_down();
  EXPECT_FALSE(opens_again(dir.path));
  w.reset();
  EXPECT_TRUE(opens_again(dir.path));
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel).size(), 2u);
}

TEST(StoreShutDown, WithoutWritersTheLockGoesAtOnceAndACloseAfterwardsSucceeds) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  commit_events(s, 100, 1);
  EXPECT_FALSE(opens_again(dir.path));
  auto reader = s.kernel->read();
  ASSERT_TRUE(reader);
  s.kernel->shut_down();
  EXPECT_TRUE(opens_again(dir.path));
  s.kernel->shut_down();  // a second shut-down changes nothing
  // A reader does not keep a shut-down store from closing.
  EXPECT_TRUE(s.kernel->close());
  reader->complete();
}

TEST(StoreShutDown, WaitsForAWriterCallUnderWay) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  auto call = s.kernel->begin_writer_call();
  ASSERT_TRUE(call);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    s.kernel->shut_down();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // New work is refused while the shut-down waits.
  EXPECT_FALSE(s.kernel->begin_writer_call());
  EXPECT_FALSE(s.kernel->read());
  { auto ended = std::move(*call); }
  closer.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(opens_again(dir.path));
}

// A writer thread commits small transactions while the store shuts down: each commit either
// returned Ok and is in the files, or failed and left nothing.
TEST(StoreShutDown, CommitsRacingTheShutDownLandWholeOrNotAtAll) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    kerneltest::KernelDir dir;
    OpenStore s = OpenStore::open(dir.path);
    std::atomic<int> committed{0};
    std::promise<void> started;
    std::thread writer([&] {
      bool signalled = false;
      for (std::uint64_t t = 1;; t += 2) {
        auto w = TickWriter::create(s.kernel);
        if (!w) break;
        if (!(*w)->write_record(StoreFeature::Stream, std::string_view("{\"a\":1}"), at(t * 37)) ||
            !(*w)->write_record(StoreFeature::Stream, std::string_view("{\"a\":2}"),
                                at(t * 37 + 1))) {
          break;
        }
        if (!(*w)->commit()) break;
        committed += 2;
        if (!signalled && committed >= 10) {
          signalled = true;
          started.set_value();
        }
      }
      if (!signalled) started.set_value();
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    s.kernel->shut_down();
    writer.join();
    EXPECT_TRUE(opens_again(dir.path));
    s.reopen();
    EXPECT_EQ(read_stream(*s.kernel).size(), static_cast<std::size_t>(committed.load()));
  }
}

TEST(StoreShutDown, ACollectionCommitAfterTheShutDownStoresNothing) {
  docstest::DocsStore s;
  ASSERT_TRUE(s.store().create_document_collection("c"));
  ASSERT_TRUE(docstest::commit_documents(s.store(), "c", {{1, "{\"v\":1}"}}));
  auto writer = s.store().write_document_collection("c");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->set(2, "{\"v\":2}"));
  s.kernel().shut_down();
  auto commit = writer->commit();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(refused_as_closed(commit.error().to_error()))
      << commit.error().to_error().full_message();
  EXPECT_TRUE(writer->completed());
  s.reopen();
  EXPECT_EQ(docstest::read_all(s.store(), "c"), (docstest::Documents{{1, "{\"v\":1}"}}));
}

}  // namespace
}  // namespace oskel::bytes
