// `merge` cut off at every durable step: killed before each sync, rename and delete it makes, or
// failing there with an I/O error. Afterwards both stores open, and once the merge is run again
// every event written to the two stores is in exactly one of them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/command/merge_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using platform::FaultOp;

bool counted(FaultOp op) {
  return op == FaultOp::kSync || op == FaultOp::kRename || op == FaultOp::kRemove;
}

class MergeInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = t.path() / "template";
    fs::create_directories(base / "a");
    fs::create_directories(base / "events");
    ASSERT_EQ(run_utility({"init", "a/a.oskel"}, {}, base).status, 0);
    ASSERT_EQ(run_utility({"init", "events/events.oskel"}, {}, base).status, 0);
    const std::string a = clef_lines("2024-05-01T00:00:00Z", 300, "a");
    const std::string events = clef_lines("2024-05-04T00:00:00Z", 200, "events");
    write_text(base / "a.clef", a);
    write_text(base / "events.clef", events);
    ASSERT_EQ(run_utility({"ingest", "a", "-i", "a.clef"}, {}, base).status, 0);
    ASSERT_EQ(run_utility({"ingest", "events", "-i", "events.clef"}, {}, base).status, 0);
    // Ingest buffers of the source beside its spans.
    const std::uint64_t late = ticks_of("2024-05-03T00:00:00Z");
    write_event_batches(base / "a" / "a.oskel",
                        {{{late, R"({"@mt":"late","n":1})"}},
                         {{late + 900'000'000, R"({"@mt":"late","n":2})"}}});
    std::string late_lines;
    for (const auto& [ticks, n] :
         std::vector<std::pair<std::uint64_t, int>>{{late, 1}, {late + 900'000'000, 2}}) {
      late_lines += R"({"@t":")" + format_utc_date_time(ticks_to_utc(ticks)) +
                    R"(","@mt":"late","n":)" + std::to_string(n) + "}\n";
    }
    // What was written, event by event.
    for (const EventKey& e : events_of(a + events + late_lines)) ++written[e];
    ASSERT_FALSE(names_ending(base / "a", ".span").empty());
    ASSERT_FALSE(names_ending(base / "a", ".tick").empty());
  }

  // A fresh copy of the two stores.
  fs::path fresh(const std::string& name) {
    const fs::path dir = t.path() / name;
    fs::remove_all(dir);
    fs::copy(t.path() / "template", dir, fs::copy_options::recursive);
    return dir;
  }

  static Result<void, UtilityError> merge(const fs::path& dir) {
    return merge_command((dir / "a").string(), (dir / "events").string());
  }

  // Both stores open through the engine (the source only while it has not been retired).
  static void expect_open(const fs::path& dir) {
    for (const char* store : {"a/a.oskel", "events/events.oskel"}) {
      if (!fs::exists(dir / store)) continue;
      auto s = bytes::Store::open(dir / store, bytes::kOpenStandalone, {});
      ASSERT_TRUE(s) << store << ": " << s.error().to_error().full_message();
      ASSERT_TRUE((*s)->kernel().close());
    }
  }

  // After the merge is run again: the source is retired and every written event is in the
  // destination exactly once, and nothing else is.
  void expect_merged(const fs::path& dir) {
    EXPECT_FALSE(fs::exists(dir / "a" / "a.oskel"));
    const auto run = run_utility({"export", "events"}, {}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<EventKey, int> found;
    for (const EventKey& e : events_of(run.out)) ++found[e];
    for (const auto& [event, n] : written) {
      EXPECT_EQ(found[event], n) << event.first << " " << event.second;
    }
    EXPECT_EQ(found.size(), written.size());
  }

  // Every step syncs: on a memory file system, when there is one, the many rounds stay quick.
  static fs::path base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
  TempDir t{base()};
  std::map<EventKey, int> written;
};

TEST_F(MergeInterrupted, KilledBeforeEverySyncRenameAndDelete) {
  bool finished = false;
  for (int kill_at = 1; !finished && kill_at < 400; ++kill_at) {
    SCOPED_TRACE("killed before durable step " + std::to_string(kill_at));
    const fs::path dir = fresh("kill");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
        if (counted(e.op) && ++seen == kill_at) ::_exit(9);
      });
      ::_exit(merge(dir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 9 || code == 0) << "the merge failed on its own: " << code;
    finished = code == 0;
    expect_open(dir);
    if (fs::exists(dir / "a" / "a.oskel")) {
      auto again = merge(dir);
      ASSERT_TRUE(again) << again.error().to_error().full_message();
    }
    expect_merged(dir);
  }
  EXPECT_TRUE(finished);
}

TEST_F(MergeInterrupted, FailingAtEverySyncRenameAndDelete) {
  for (FaultOp op : {FaultOp::kSync, FaultOp::kRename, FaultOp::kRemove}) {
    bool finished = false;
    for (std::uint32_t nth = 1; !finished && nth < 200; ++nth) {
      SCOPED_TRACE("operation " + std::to_string(static_cast<int>(op)) + " number " +
                   std::to_string(nth) + " fails");
      const fs::path dir = fresh("fault");
      const auto fired = platform::fired_fault_count(op);
      Result<void, UtilityError> first;
      {
        platform::ScopedFault fault(op, nth, EIO, dir.string());
        first = merge(dir);
      }
      finished = platform::fired_fault_count(op) == fired;
      if (finished) {
        ASSERT_TRUE(first) << first.error().to_error().full_message();
      }
      expect_open(dir);
      if (fs::exists(dir / "a" / "a.oskel")) {
        auto again = merge(dir);
        ASSERT_TRUE(again) << again.error().to_error().full_message();
      }
      expect_merged(dir);
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace oskel::tl
