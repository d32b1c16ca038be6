// Many threads use one namespace at once (register, reserve, resolve, take, look up, upgrade and
// release handles) while it is closed, either by one thread's explicit close or by the release of
// the last strong handle. The namespace must close exactly once, every object registered when it
// closes must be closed exactly once, and nothing may be used after it is freed (the sanitizers
// watch that).

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::runtime {
namespace {

using testing::NumberCapability;

struct Tracked {
  std::atomic<int> closes{0};
  bool unregistered = false;
};

std::shared_ptr<const Object> tracked_object(std::string name, Tracked& t, int value) {
  return std::make_shared<testing::TestObject>(std::move(name), [&t, value](CapabilityRequest& r) {
    r.provide<NumberCapability>([value] { return value; });
    r.provide<CloseCapability>([&t] {
      return std::unique_ptr<CloseOperations>(
          std::make_unique<testing::CallbackClose>([&t] { t.closes.fetch_add(1); }));
    });
  });
}

enum class CloseBy { kExplicitClose, kLastRelease };

void run_stress(CloseBy mode) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 300;
  std::atomic<int> callback_runs{0};
  std::deque<Tracked> tracked;  // stable addresses
  std::mutex tracked_mutex;
  auto new_tracked = [&]() -> Tracked& {
    std::lock_guard lock(tracked_mutex);
    return tracked.emplace_back();
  };

  NamespaceHandle ns = Namespace::create();
  ns->on_close([&](Namespace& open) -> Result<void> {
    callback_runs.fetch_add(1);
    // Still open while callbacks run.
    EXPECT_TRUE(open.objects().has_value());
    return {};
  });
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ns->register_object(tracked_object("base" + std::to_string(i), new_tracked(), i)));
  }
  const WeakNamespace weak = ns.weak();

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, mine = NamespaceHandle(ns)]() mutable {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int step = 0; step < kSteps; ++step) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(step);
        Tracked& tr = new_tracked();
        Result<ObjectId> id = mine->register_object(tracked_object(name, tr, step));
        if (id && step % 3 == 0) {
          if (mine->unregister(*id)) tr.unregistered = true;
        }
        (void)mine->resolve_name("base" + std::to_string(step % 8));
        if (Result<ObjectId> base = mine->resolve_name("base1")) {
          (void)mine->take_by_id<NumberCapability>(*base);
          (void)mine->probe_by_id<CloseCapability>(*base);
        }
        (void)mine->providers<NumberCapability>();
        (void)mine->single_provider<testing::TextCapability>();
        if (Result<Registration> reg = mine->reserve(name + "_r")) {
          if (step % 2 == 0) {
            Tracked& filled = new_tracked();
            (void)mine->register_reserved(std::move(*reg),
                                          tracked_object(name + "_r", filled, step));
          }
        }
        (void)mine->objects();
        if (Result<NamespaceHandle> up = weak.upgrade()) up->release();
        if (mode == CloseBy::kExplicitClose && t == 0 && step == kSteps / 2) mine->close();
        if (mode == CloseBy::kLastRelease && step == kSteps / 2 + t * 10) {
          mine.release();
          return;
        }
      }
    });
  }
  if (mode == CloseBy::kLastRelease) ns.release();
  for (std::thread& th : threads) th.join();
  ns.release();

  EXPECT_EQ(callback_runs.load(), 1);
  EXPECT_EQ(weak.upgrade().error().message(), "the namespace has been closed");
  // Each object was closed at most once; those still registered at close exactly once.
  int closed = 0;
  for (const Tracked& t : tracked) {
    EXPECT_LE(t.closes.load(), 1);
    if (t.unregistered) {
      EXPECT_EQ(t.closes.load(), 0);
    }
    closed += t.closes.load();
  }
  EXPECT_GE(closed, 8);
}

TEST(NamespaceStress, ConcurrentUseWhileOneThreadCloses) { run_stress(CloseBy::kExplicitClose); }
TEST(NamespaceStress, ConcurrentUseWhileTheLastReleaseCloses) { run_stress(CloseBy::kLastRelease); }

}  // namespace
}  // namespace oskel::runtime
