#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// Readers pin and complete views (cleanly, dirty, through forks) while maintenance executions
// replace the stream's stable span and file its release, and writers hand their transactions to
// other threads to complete. No file may be released while a reader that can see it is running,
// and at most one writer may hold the write lock.
TEST(KernelStress, ViewsKeepTheirFilesWhileChangesPublishAndRelease) {
  KernelModel model;
  model.stream.add_stable_span(span(1));
  KernelFixture f(std::move(model));
  constexpr int kChanges = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> writer_overlap{0};
  std::atomic<std::uint64_t> views{0};

  auto check_view = [&](const KernelReadTransaction& tx) {
    for (const auto& [id, e] : tx.model().stream.spans().by_id()) {
      if (f.releases->contains(id.to_u128())) ++violations;
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      unsigned n = 0;
      while (!stop.load()) {
        auto r = f.kernel->read();
        ASSERT_TRUE(r);
        check_view(*r);
        std::this_thread::yield();
        check_view(*r);
        switch ((n++ + t) % 3) {
          case 0: r->complete(); break;
          case 1: {
            auto fork = r->fork();
            r->complete();
            std::this_thread::yield();
            check_view(fork);
            fork.complete();
            break;
          }
          default: break;  // dropped: dirty completion
        }
        ++views;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto w = f.kernel->begin_write();
        ASSERT_TRUE(w);
        if (writers_inside.fetch_add(1) != 0) ++writer_overlap;
        std::thread finisher([&writers_inside, tx = std::move(*w)]() mutable {
          writers_inside.fetch_sub(1);
          tx.complete();
        });
        finisher.join();
      }
    });
  }

  u128 current = 1;
  for (int i = 0; i < kChanges; ++i) {
    auto begin = f.kernel->begin_maintenance();
    ASSERT_TRUE(begin.running());
    auto mt = std::move(begin).take();
    Operations ops;
    ops.add_delete_stable_span(span(current));
    ops.add_create_stable_span(span(current + 1));
    ASSERT_TRUE(mt.execute(std::move(ops)));
    ++current;
    if (i % 2 == 0) {
      mt.complete_locked();
    } else {
      mt.renew();
      check_view(mt.view());
      mt.complete_locked();
    }
  }
  stop = true;
  for (auto& t : threads) t.join();

  // With every reader gone, one clean completion runs what is left.
  auto last = f.kernel->read();
  ASSERT_TRUE(last);
  last->complete();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(writer_overlap.load(), 0);
  EXPECT_GT(views.load(), 0u);
  for (u128 id = 1; id < current; ++id) EXPECT_TRUE(f.releases->contains(id));
  EXPECT_FALSE(f.releases->contains(current));
  auto locked = f.kernel->lock();
  EXPECT_TRUE(locked->generations.empty());
  EXPECT_TRUE(locked->pending_releases.empty());
  EXPECT_EQ(locked->model.generation(), static_cast<std::uint64_t>(kChanges));
}

}  // namespace
}  // namespace oskel::bytes
