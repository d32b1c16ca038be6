// `generate` through the utility: its command line, the batches and their progress lines, the
// byte total, the ids spread over the range, deterministic contents, what other commands read
// back from the filled store, and the failures of its steps.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/tl/command/generate_command.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/std/u128.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// 2024-01-01T00:00:00Z in ticks: 738,885 days after 0001-01-01 of 864,000,000,000 ticks each.
constexpr std::uint64_t k20240101 = 638'396'640'000'000'000;
constexpr std::uint64_t kTicksPerHour = 36'000'000'000;
constexpr std::string_view kSeriesRefused =
    "the object does not provide the "
    "oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability capability";

// A new, empty store "s.oskel" in `t`.
void init_store(const TempDir& t, const std::string& name = "s.oskel") {
  const UtilityRun init = run_utility({"init", name}, {}, t.path());
  ASSERT_EQ(init.status, 0) << init.err;
}

UtilityRun generate(const TempDir& t, std::vector<std::string> args,
                    const std::string& store = "s.oskel") {
  std::vector<std::string> full = {"generate", store};
  full.insert(full.end(), args.begin(), args.end());
  return run_utility(full, {}, t.path());
}

std::string count_of(const TempDir& t, const std::string& object,
                     const std::string& store = "s.oskel") {
  const UtilityRun run =
      run_utility({"exec", store, "--plain", "-q", "select count(*) from " + object}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

std::vector<std::uint64_t> export_ticks(const TempDir& t, const std::string& store = "s.oskel") {
  const UtilityRun run = run_utility({"export", store}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::uint64_t> ticks;
  for (const EventKey& e : events_of(run.out)) ticks.push_back(e.first);
  return ticks;
}

TEST(GenerateCommand, CommandLine) {
  const UtilityRun help = run_utility({"generate", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Generate bulk event data\n")) << help.out;
  for (const char* a : {"--start", "--end", "--object", "--count", "OBJECT=stream"}) {
    EXPECT_NE(help.out.find(a), std::string::npos) << a;
  }
  struct Case {
    std::vector<std::string> args;
    const char* missing;
  } cases[] = {
      {{"generate", "-e", "2024-01-01T00:00:00Z", "-c", "1"}, "--start"},
      {{"generate", "-s", "2024-01-01T00:00:00Z", "-c", "1"}, "--end"},
      {{"generate", "-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z"}, "--count"},
  };
  for (const Case& c : cases) {
    const UtilityRun run = run_utility(c.args);
    EXPECT_EQ(run.status, 2) << c.missing;
    EXPECT_NE(run.err.find(c.missing), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("required"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(GenerateCommand, ArgumentAndStepFailures) {
  TempDir t;
  init_store(t);
  const auto before = directory_snapshot(t.path());
  // A range that is not a date-time fails before the store is opened: nothing changes.
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"yesterday", "2024-01-02T00:00:00Z"},
           {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00"}}) {
    const UtilityRun run = generate(t, {"-s", start, "-e", end, "-c", "5"});
    EXPECT_EQ(run.status, 1);
    const std::string bad = start == "yesterday" ? start : end;
    EXPECT_EQ(run.err, "The command could not be executed: `" + bad +
                           "` is not a date-time in an accepted format\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(directory_snapshot(t.path()), before);
  // No store there: the path's error, and no file is made.
  TempDir empty;
  const UtilityRun nowhere =
      generate(empty, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "5"}, ".");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("does not contain a `.oskel` file"), std::string::npos) << nowhere.err;
  EXPECT_TRUE(fs::is_empty(empty.path()));

  const UtilityRun unknown = generate(
      t, {"-o", "nothing", "-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "5"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "The command could not be executed: the command failed while ingesting; nothing is "
            "not registered\n");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(count_of(t, "stream"), "0\n");
}

TEST(GenerateCommand, ZeroAndOneBatch) {
  TempDir t;
  init_store(t);
  const UtilityRun none =
      generate(t, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "0"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "done: wrote 0 bytes total (ids + payloads)\n");
  EXPECT_EQ(count_of(t, "stream"), "0\n");

  // Four events over one day: six hours apart, the end excluded.
  const UtilityRun four =
      generate(t, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "4"});
  EXPECT_EQ(four.status, 0) << four.err;
  EXPECT_TRUE(four.out.starts_with("done: wrote ")) << four.out;
  EXPECT_EQ(lines_of(four.out).size(), 1u);
  EXPECT_EQ(export_ticks(t), (std::vector<std::uint64_t>{k20240101, k20240101 + 6 * kTicksPerHour,
                                                         k20240101 + 12 * kTicksPerHour,
                                                         k20240101 + 18 * kTicksPerHour}));
}

TEST(GenerateCommand, RangesOfNoLengthAndBackwards) {
  TempDir t;
  init_store(t, "same.oskel");
  init_store(t, "back.oskel");
  const UtilityRun same = generate(
      t, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-01T00:00:00Z", "-c", "3"}, "same.oskel");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(export_ticks(t, "same.oskel"),
            (std::vector<std::uint64_t>{k20240101, k20240101, k20240101}));
  // An end before the start: the ids go down from the start.
  const UtilityRun back = generate(
      t, {"-s", "2024-01-02T00:00:00Z", "-e", "2024-01-01T00:00:00Z", "-c", "4"}, "back.oskel");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(
      export_ticks(t, "back.oskel"),
      (std::vector<std::uint64_t>{k20240101 + 6 * kTicksPerHour, k20240101 + 12 * kTicksPerHour,
                                  k20240101 + 18 * kTicksPerHour, k20240101 + 24 * kTicksPerHour}));
}

TEST(GenerateCommand, BatchesOfFiftyThousandWithProgressAndTotals) {
  TempDir t;
  init_store(t);
  const UtilityRun run =
      generate(t, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "120000"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard output carries the summary alone: progress is drawn only on a terminal.
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count_of(t, "stream"), "120000\n");

  // The byte total is 16 per id plus the stored document lengths, which the bench's store
  // description measures by decoding every record.
  const UtilityRun bench = run_utility(
      {"bench", "s.oskel", "-q", "select 1 from stream where false", "-r", "1"}, {}, t.path());
  ASSERT_EQ(bench.status, 0) << bench.err;
  const std::string label = "value data (bytes):   ";
  const std::size_t at = bench.out.find(label);
  ASSERT_NE(at, std::string::npos) << bench.out;
  const std::uint64_t data = std::stoull(bench.out.substr(at + label.size()));
  EXPECT_EQ(lines[0],
            "done: wrote " + std::to_string(16 * 120000 + data) + " bytes total (ids + payloads)");

  // Evenly spread: 120,000 events over 86,400 s are 0.72 s apart, the first at the start.
  const std::string range = "timestamp range:      ";
  const std::size_t r = bench.out.find(range);
  ASSERT_NE(r, std::string::npos) << bench.out;
  const std::string ids =
      bench.out.substr(r + range.size(), bench.out.find('\n', r) - r - range.size());
  const std::size_t dots = ids.find("..");
  ASSERT_NE(dots, std::string::npos) << ids;
  const auto low = parse_u128(ids.substr(0, dots));
  const auto high = parse_u128(ids.substr(dots + 2));
  ASSERT_TRUE(low && high) << ids;
  EXPECT_EQ(static_cast<std::uint64_t>(*low >> 64), k20240101);
  EXPECT_EQ(static_cast<std::uint64_t>(*high >> 64), k20240101 + 24 * kTicksPerHour - 7'200'000);
  const UtilityRun at_noon = run_utility(
      {"exec", "s.oskel", "--plain", "-q",
       "select count(*) from stream where timestamp(id()) < kiv_datetime('2024-01-01T12:00:00Z')"},
      {}, t.path());
  EXPECT_EQ(at_noon.out, "60000\n") << at_noon.err;
}

// The members of a document other than `@t` and `@st` (the export writes both as date texts),
// each as its JSON text, by name.
std::map<std::string, std::string> members_but_times(std::string_view document) {
  std::map<std::string, std::string> out;
  auto parsed = value::parse_json_bytes(document);
  EXPECT_TRUE(parsed) << document;
  if (!parsed) return out;
  for (const value::Member& m : parsed->as_members()) {
    const std::string name(m.name.as_str());
    if (name != "@t" && name != "@st") out[name] = value::write_json_string(m.value);
  }
  return out;
}

// Across a batch's end the store holds the generators' documents in turn, each once, in the
// order of their ids.
TEST(GenerateCommand, TheStoreHoldsTheGeneratedSequenceAcrossBatches) {
  TempDir t;
  init_store(t);
  constexpr int kCount = 50'003;
  const UtilityRun run = generate(t, {"-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z",
                                      "-c", std::to_string(kCount)});
  ASSERT_EQ(run.status, 0) << run.err;
  // The summary alone: progress is drawn only on a terminal.
  EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
  const UtilityRun exported = run_utility({"export", "s.oskel"}, {}, t.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::vector<std::string> lines = lines_of(exported.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));

  // Every line is checked for its place (its time and its `@i`, which no two neighbours share);
  // the documents at the start, around the batch's end and at the end member by member.
  const auto whole = [&](int i) {
    return i < 100 || std::abs(i - 50'000) < 100 || i >= kCount - 3;
  };
  GeneratedDocuments documents("stream");
  std::string expected;
  std::uint64_t previous = 0;
  for (int i = 0; i < kCount; ++i) {
    expected.clear();
    ASSERT_TRUE(documents.next(expected));
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with("{\"@t\":\"")) << line;
    const std::size_t close = line.find('"', 7);
    ASSERT_NE(close, std::string::npos) << line;
    const auto at = parse_clef_date_time(std::string_view(line).substr(7, close - 7));
    ASSERT_TRUE(at) << line;
    const std::uint64_t ticks = instant_to_ticks(*at).value_or(0);
    if (i == 0) {
      EXPECT_EQ(ticks, k20240101);
    } else {
      ASSERT_GT(ticks, previous) << i;
    }
    previous = ticks;
    const std::size_t level = expected.find(",\"@l\":");
    const std::size_t number = expected.find("\"@i\":");
    ASSERT_TRUE(level != std::string::npos && number != std::string::npos) << expected;
    ASSERT_NE(line.find(expected.substr(number, level - number + 1)), std::string::npos)
        << i << ": " << line;
    if (whole(i)) {
      ASSERT_EQ(members_but_times(line), members_but_times(expected)) << i;
    }
  }
}

TEST(GenerateCommand, SameArgumentsSameStoreContents) {
  TempDir t;
  init_store(t, "a.oskel");
  init_store(t, "b.oskel");
  const std::vector<std::string> args = {
      "-s", "2023-06-01T10:00:00Z", "-e", "2023-06-01T10:05:00Z", "-c", "700"};
  ASSERT_EQ(generate(t, args, "a.oskel").status, 0);
  ASSERT_EQ(generate(t, args, "b.oskel").status, 0);
  const UtilityRun a = run_utility({"export", "a.oskel"}, {}, t.path());
  const UtilityRun b = run_utility({"export", "b.oskel"}, {}, t.path());
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(lines_of(a.out).size(), 700u);
  // The export writes a document's members in no fixed order, so the events are compared.
  EXPECT_EQ(events_of(a.out), events_of(b.out));

  // The exported events ingested into a new store are the same events.
  {
    std::ofstream out(t.path() / "a.clef", std::ios::binary);
    out << a.out;
  }
  init_store(t, "c.oskel");
  const UtilityRun ingested = run_utility({"ingest", "c.oskel", "-i", "a.clef"}, {}, t.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  EXPECT_EQ(count_of(t, "stream", "c.oskel"), "700\n");
  const UtilityRun c = run_utility({"export", "c.oskel"}, {}, t.path());
  EXPECT_EQ(events_of(c.out), events_of(a.out));
}

// Ids spread over a month fall in a tick of their own nearly every one: what generate wrote is
// coalesced before it returns, as ingest does, instead of leaving an ingest buffer file per tick
// for every later query to walk. On a terminal it draws its progress there, in place.
TEST(GenerateCommand, WhatIsWrittenIsCoalescedAndProgressIsDrawnOnATerminal) {
  TempDir t;
  init_store(t);
  const UtilityRun run =
      run_utility_with_terminal_stderr({"generate", "s.oskel", "-s", "2024-01-01T00:00:00Z", "-e",
                                        "2024-01-31T00:00:00Z", "-c", "2500"},
                                       {}, t.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(lines_of(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(run.out.starts_with("done: wrote ")) << run.out;
  EXPECT_EQ(drawn_progress(run.err),
            (std::vector<std::string>{"1000 of 2500 records written",
                                      "2000 of 2500 records written", "coalescing"}))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\r\x1b[K")) << run.err;
  int buffers = 0;
  for (const auto& e : fs::directory_iterator(t.path())) buffers += e.path().extension() == ".tick";
  EXPECT_EQ(buffers, 0);
  EXPECT_EQ(count_of(t, "stream"), "2500\n");
}

TEST(GenerateCommand, MetricSamplesIntoSeries) {
  TempDir t;
  init_store(t);
  const UtilityRun run = generate(
      t, {"-o", "series", "-s", "2024-01-01T00:00:00Z", "-e", "2024-01-02T00:00:00Z", "-c", "30"});
  if (run.status == 1 &&
      run.err == "The command could not be executed: the command failed while ingesting; " +
                     std::string(kSeriesRefused) + "\n") {
    GTEST_SKIP() << "this build refuses writes to `series`";
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(t, "series"), "30\n");
  EXPECT_EQ(count_of(t, "stream"), "0\n");
}

}  // namespace
}  // namespace oskel::tl
