// A deletion failing at each of its writes, syncs and renames in turn leaves a store whose
// committed records and files hold every surviving event exactly once; and writers committing
// into the ticks being deleted lose nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/platform/fault.h"
#include "stream_deleter_test_support.h"

namespace oskel::bytes {
namespace {

using deletetest::delete_all;
using deletetest::deleter_over;
using deletetest::DeleteStore;
using platform::FaultOp;

u128 K(std::uint64_t v) { return make_u128(v, 0); }

// Two spans (one planned span region that commits early after the first), then a tick of two
// buffers; even keys are deleted.
struct Layout {
  std::vector<u128> all;
  void fill(DeleteStore& s) {
    std::vector<u128> a, b, t1, t2;
    for (std::uint64_t i = 1; i <= 6; ++i) a.push_back(K(i * 100));
    for (std::uint64_t i = 1; i <= 6; ++i) b.push_back(K(1000 + i * 100));
    for (std::uint64_t i = 1; i <= 3; ++i) t1.push_back(K(2000 + i * 100));
    for (std::uint64_t i = 4; i <= 6; ++i) t2.push_back(K(2000 + i * 100));
    s.add_span(K(0), K(1000), a);
    s.add_span(K(1000), K(2000), b);
    s.write(K(2000), K(1000), t1);
    s.write(K(2000), K(1000), t2);
    for (auto* v : {&a, &b, &t1, &t2}) all.insert(all.end(), v->begin(), v->end());
  }
  static bool doomed(u128 k) { return (static_cast<std::uint64_t>(k >> 64) / 100) % 2 == 0; }
};

void expect_survivors_once(const std::vector<u128>& all, const std::vector<u128>& got) {
  std::map<u128, int> count;
  for (u128 k : got) count[k] += 1;
  for (u128 k : all) {
    if (Layout::doomed(k)) {
      EXPECT_LE(count[k], 1) << format_u128(k >> 64);
    } else {
      EXPECT_EQ(count[k], 1) << format_u128(k >> 64);
    }
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(StreamDeleterFaults, EveryWriteSyncAndRenameFailingInTurnLosesNoSurvivor) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
    int failures = 0;
    for (std::uint32_t n = 1; n < 500; ++n) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " call " << n);
      DeleteStore s(K(1000), /*target_span_size=*/1);
      Layout layout;
      layout.fill(s);
      auto d = deleter_over(s, {{K(0), K(2000), PlannedRegionKind::StableSpan},
                                {K(2000), K(3000), PlannedRegionKind::IngestBuf}});
      const std::uint64_t fired = platform::fired_fault_count(op);
      platform::arm_fault(op, n, EIO, s.dir.path.string());
      auto r = delete_all(d, &Layout::doomed);
      platform::disarm_all_faults();
      const bool hit = platform::fired_fault_count(op) != fired;
      if (!r) {
        ++failures;
        d.abandon();
      }
      EXPECT_EQ(hit, !r.has_value());
      expect_survivors_once(layout.all, s.reread_committed());
      expect_survivors_once(layout.all, s.read_all());
      // A failed deletion leaves no temporary file behind.
      for (const auto& left : s.files_ending(".tmp")) ADD_FAILURE() << "left behind: " << left;
      if (!hit) {
        // Past the last such call: the deletion went through whole.
        std::vector<u128> want;
        for (u128 k : layout.all) {
          if (!Layout::doomed(k)) want.push_back(k);
        }
        EXPECT_EQ(s.reread_committed(), want);
        break;
      }
    }
    EXPECT_GT(failures, 0);
  }
}

// Event ids are never zero (a buffer read from disk refuses a zero timestamp), so every key here
// is above its tick's start. The writer thread is joined before any assertion can return.
TEST(StreamDeleterFaults, WritersCommittingIntoTicksBeingDeletedLoseNothing) {
  DeleteStore s(K(1000));
  // Ten ticks of initial events; keys of odd tens are deleted.
  std::vector<u128> initial;
  for (std::uint64_t t = 0; t < 10; ++t) {
    std::vector<u128> keys;
    for (std::uint64_t i = 1; i <= 10; ++i) keys.push_back(K(t * 1000 + i * 10));
    s.write(K(t * 1000), K(1000), keys);
    initial.insert(initial.end(), keys.begin(), keys.end());
  }
  auto doomed = [](u128 k) { return (static_cast<std::uint64_t>(k >> 64) % 20) == 10; };
  std::atomic<bool> stop{false};
  std::vector<u128> written;
  std::thread writer([&] {
    // Keys ending in 5 never collide with the initial ones and are never deleted.
    for (std::uint64_t round = 0; !stop.load() && round < 2000; ++round) {
      const std::uint64_t t = round % 10;
      const u128 k = K(t * 1000 + 5 + (round / 10) % 99 * 10);
      if (std::find(written.begin(), written.end(), k) != written.end()) continue;
      s.write(K(t * 1000), K(1000), {k});
      written.push_back(k);
    }
  });
  std::vector<std::string> failures;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<PlannedRegion> regions;
    for (std::uint64_t t = 0; t < 10; ++t) {
      regions.push_back({K(t * 1000), K(t * 1000 + 1000), PlannedRegionKind::IngestBuf});
    }
    auto d = deleter_over(s, regions);
    auto r = delete_all(d, [&](u128 k) {
      std::this_thread::yield();
      return doomed(k);
    });
    if (!r) {
      failures.push_back(r.error().to_error().full_message());
      d.abandon();
      break;
    }
  }
  stop = true;
  writer.join();
  ASSERT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(written.size(), 0u);
  std::vector<u128> want;
  for (u128 k : initial) {
    if (!doomed(k)) want.push_back(k);
  }
  want.insert(want.end(), written.begin(), written.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(s.read_all(), want);
  EXPECT_EQ(s.reread_committed(), want);
}

}  // namespace
}  // namespace oskel::bytes
