// `param`: showing and changing a store parameter by its readable name.

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_test_store.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/data/param_command.h"
#include "oskel/tl/data/store_parts.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

constexpr const char* kDefaultTick = "5534023222112865484800000000\n";
constexpr std::string_view kPrefix = "The command could not be executed: ";

std::string failure(std::string_view chain) {
  return std::string(kPrefix) + std::string(chain) + "\n";
}

TEST(DataParamCommand, DefaultsOfAStoreNeverSet) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"tick_interval", "5534023222112865484800000000\n"},  // 300000000 x 2^64
      {"coalesce_gen0_target_stable_span_size", "335544320\n"},
      {"document_collection_checkpoint_frequency", "533\n"},
      {"replication_follower_initial_timeout_secs", "3600\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_utility({"param", "-k", c.name}, {}, t.path());
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out, c.value) << c.name;
  }
}

TEST(DataParamCommand, SetThenShowAndNamesMatchExactly) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const auto set =
      run_utility({"param", "-k", "coalesce_gen0_dormant_secs", "-v", "77"}, {}, t.path());
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(run_utility({"param", "-k", "coalesce_gen0_dormant_secs"}, {}, t.path()).out, "77\n");
  // A 128-bit value prints whole.
  const std::string wide = "340282366920938463463374607431768211455";
  ASSERT_EQ(run_utility({"param", "-k", "tick_interval", "-v", wide}, {}, t.path()).status, 0);
  EXPECT_EQ(run_utility({"param", "-k", "tick_interval"}, {}, t.path()).out, wide + "\n");

  // Another letter case is another name.
  const auto show = run_utility({"param", "-k", "Tick_Interval"}, {}, t.path());
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err, failure("the setting Tick_Interval was not found"));
  const auto change = run_utility({"param", "-k", "TICK_INTERVAL", "-v", "5"}, {}, t.path());
  EXPECT_EQ(change.status, 1);
  EXPECT_EQ(
      change.err,
      failure("the command failed while setting value; the parameter name was not recognized"));

  // No store in the directory: nothing is opened or created.
  TempDir empty;
  const auto none = run_utility({"param", "-k", "tick_interval"}, {}, empty.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, failure("the directory ./ does not contain a `.oskel` file"));
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(DataParamCommand, TooWideValueIsRefusedAndNothingIsWritten) {
  TempDir t;
  const auto lock = t.path() / "s.oskel";
  ASSERT_EQ(run_utility({"init", lock.string()}).status, 0);
  auto r = param_set_command(lock.string(), "coalesce_gen0_dormant_secs", u128{1} << 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().action(), "setting value");
  EXPECT_TRUE(error_chain_text(r.error()).starts_with(
      "the command failed while setting value; the given value could not "
      "be converted into the target parameter type"))
      << error_chain_text(r.error());
  EXPECT_EQ(run_utility({"param", "-k", "coalesce_gen0_dormant_secs", lock.string()}).out,
            "10800\n");
  // 2^32 - 1 still fits.
  ASSERT_TRUE(param_set_command(lock.string(), "coalesce_gen0_dormant_secs", 0xffffffffu));
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(param_show_command(lock.string(), "coalesce_gen0_dormant_secs", out));
  std::rewind(out);
  char buf[64] = {};
  EXPECT_STREQ(std::fgets(buf, sizeof buf, out), "4294967295\n");
  std::fclose(out);
}

TEST(DataParamCommand, TickIntervalChangesAreCheckedBeforeWriting) {
  TempDir t;
  const auto lock = t.path() / "s.oskel";
  ASSERT_EQ(run_utility({"init", lock.string()}).status, 0);
  // Zero would make every later write divide by zero; refused even in an empty store.
  auto zero = param_set_command(lock.string(), "tick_interval", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().action(), "setting value");
  EXPECT_EQ(run_utility({"param", "-k", "tick_interval", lock.string()}).out, kDefaultTick);
  // An empty store may take any other interval.
  ASSERT_TRUE(param_set_command(lock.string(), "tick_interval", 7));

  // A store holding events: a value that does not divide the interval is refused.
  TempDir s;
  const auto full = s.path() / "s.oskel";
  testing::write_events(full, {{5, R"({"@m":"a"})"}});
  const auto run = run_utility({"param", "-k", "tick_interval", "-v", "7", full.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with(std::string(kPrefix) +
                                  "the command failed while setting value; cannot set "
                                  "`tick_interval` from `5534023222112865484800000000` to `7`: "))
      << run.err;
  EXPECT_EQ(run_utility({"param", "-k", "tick_interval", full.string()}).out, kDefaultTick);
}

TEST(DataParamCommand, AnIntervalTooNarrowForTheEventsOfOneTimeFailsTheIngestInsteadOfLosingThem) {
  // Fifty events of one time: an interval of 7 keys has no room for them, one of 7 whole times
  // (7 x 2^64) takes them all.
  std::string together;
  for (int i = 0; i < 50; ++i) {
    together += "{\"@t\":\"2026-01-02T00:00:00Z\",\"@m\":\"e\",\"N\":" + std::to_string(i) + "}\n";
  }
  for (const auto& [interval, events] :
       {std::pair<std::string, int>{"7", 0}, {"129127208515966861312", 50}}) {
    SCOPED_TRACE(interval);
    TempDir t;
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
    ASSERT_EQ(run_utility({"param", "s.oskel", "-k", "tick_interval", "-v", interval}, {}, t.path())
                  .status,
              0);
    std::ofstream(t.path() / "together.clef", std::ios::binary) << together;
    const auto ingest = run_utility({"ingest", "s.oskel", "-i", "together.clef"}, {}, t.path());
    if (events == 0) {
      EXPECT_EQ(ingest.status, 1);
      EXPECT_NE(ingest.err.find("attempted to ingest an event outside the writable range"),
                std::string::npos)
          << ingest.err;
    } else {
      EXPECT_EQ(ingest.status, 0) << ingest.err;
    }
    const auto exported = run_utility({"export", "s.oskel"}, {}, t.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), events);
  }
}

// A store holding events refuses an interval narrower than one whole time, which would leave no
// room for the sequence numbers of any later event, and says why; nothing changes and later
// ingests still succeed. A narrower whole number of times is taken.
TEST(DataParamCommand, AnIntervalThatWouldMakeTheStoredEventsUnwritableIsRefused) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  auto ingest = [&](int from) {
    std::string clef;
    for (int i = from; i < from + 5; ++i)
      clef += "{\"@t\":\"2026-01-02T00:00:0" + std::to_string(i) + "Z\",\"@m\":\"e\"}\n";
    std::ofstream(t.path() / "events.clef", std::ios::binary | std::ios::trunc) << clef;
    return run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, t.path());
  };
  ASSERT_EQ(ingest(0).status, 0);
  // 2^63 divides the interval (300000000 x 2^64) but is narrower than one time.
  for (const char* narrow : {"1", "9223372036854775808"}) {
    SCOPED_TRACE(narrow);
    const auto run =
        run_utility({"param", "s.oskel", "-k", "tick_interval", "-v", narrow}, {}, t.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              failure("the command failed while setting value; cannot set `tick_interval` from "
                      "`5534023222112865484800000000` to `" +
                      std::string(narrow) +
                      "`: the incoming value must be a multiple of 18446744073709551616 (whole "
                      "timestamps): a narrower tick leaves no room for its events' sequence "
                      "numbers, and no event could be written any more"));
    EXPECT_EQ(run_utility({"param", "s.oskel", "-k", "tick_interval"}, {}, t.path()).out,
              kDefaultTick);
  }
  const auto later = ingest(5);
  EXPECT_EQ(later.status, 0) << later.err;
  const auto exported = run_utility({"export", "s.oskel"}, {}, t.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 10);
  // 100000000 whole times: a factor of the interval that keeps whole times.
  const auto whole = run_utility(
      {"param", "s.oskel", "-k", "tick_interval", "-v", "1844674407370955161600000000"}, {},
      t.path());
  EXPECT_EQ(whole.status, 0) << whole.err;
}

TEST(DataParamCommand, FailedCommitLeavesTheParametersAsTheyWere) {
  TempDir t;
  const auto lock = t.path() / "s.oskel";
  ASSERT_EQ(run_utility({"init", lock.string()}).status, 0);
  // The writes of the open itself (recovery may checkpoint) come first; fail the first one after.
  // An open after an open that changed nothing renames the metadata instead of writing it again:
  // the store is opened once before the count, so the counted open and the failed one write alike.
  ASSERT_TRUE(open_store_parts(lock));
  std::uint64_t open_writes = 0;
  {
    platform::ScopedFault count(platform::FaultOp::kWrite, UINT32_MAX, EIO);
    const std::uint64_t before = platform::armed_call_count(platform::FaultOp::kWrite);
    ASSERT_TRUE(open_store_parts(lock));
    open_writes = platform::armed_call_count(platform::FaultOp::kWrite) - before;
  }
  {
    platform::ScopedFault fault(platform::FaultOp::kWrite,
                                static_cast<std::uint32_t>(open_writes + 1), EIO);
    const std::uint64_t fired = platform::fired_fault_count(platform::FaultOp::kWrite);
    auto r = param_set_command(lock.string(), "coalesce_gen0_dormant_secs", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().action(), "saving values") << error_chain_text(r.error());
    EXPECT_EQ(platform::fired_fault_count(platform::FaultOp::kWrite), fired + 1);
  }
  EXPECT_EQ(run_utility({"param", "-k", "coalesce_gen0_dormant_secs", lock.string()}).out,
            "10800\n");
}

}  // namespace
}  // namespace oskel::tl
