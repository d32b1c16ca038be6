// Readers hold old generations while executions publish new ones: a reader's model and
// write-state map never change under it, on any thread, without a lock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/operations/operations.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// The ids of the stream's buffers and of the write states, as one reader sees them.
std::vector<FileId> seen(const KernelReadTransaction& r) {
  std::vector<FileId> ids;
  for (const auto& [range, list] : r.model().stream.ticks().by_range()) {
    for (const IngestBufModel& b : list) ids.push_back(b.file_id);
  }
  for (const auto& [id, state] : r.write_states()) {
    ids.push_back(id);
    ids.push_back(FileId::from_u128(state.committed_length()));
  }
  return ids;
}

TEST(KernelExecutionStress, ReadersOfOldGenerationsNeverSeeAChange) {
  constexpr int kExecutions = 400;
  constexpr int kReaders = 4;
  KernelFixture f(
      KernelModel{StreamModel(TickInterval(10)), SeriesModel(TickInterval(10)), DocsModel()});
  const std::uint64_t gen0 = f.kernel->lock()->model.generation();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> checks{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        auto r = f.kernel->read();
        if (!r) {
          ++failures;
          return;
        }
        // Each execution added one buffer and its state: the view is one whole execution.
        const std::uint64_t n = r->file_generation() - gen0;
        const std::vector<FileId> first = seen(*r);
        if (r->model().stream.ticks().size() != n || r->write_states().size() != n) ++failures;
        for (int i = 0; i < 20; ++i) {
          std::this_thread::yield();
          if (seen(*r) != first) ++failures;
        }
        ++checks;
        r->complete();
      }
    });
  }

  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  for (int i = 0; i < kExecutions; ++i) {
    IngestBufModel b = buf(static_cast<u128>(i + 1), Schema::Stream, static_cast<u128>(i) * 10,
                           static_cast<u128>(i) * 10 + 10);
    Operations ops;
    ops.add_create_stream_buf(b);
    ops.add_append_ingest_buf(std::move(b),
                              {IngestBufCommit(static_cast<std::uint64_t>(i) + 100), nullptr});
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  w->complete();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checks.load(), 0u);
  auto r = f.kernel->read();
  EXPECT_EQ(r->model().stream.ticks().size(), static_cast<std::size_t>(kExecutions));
  r->complete();
}

}  // namespace
}  // namespace oskel::bytes
