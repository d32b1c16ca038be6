// `bench` and the store statistics it starts with: the cells and the percentile it reports, the
// case lists, the figures of an event stream read back through the engine, and the command
// through the utility over a generated store (its report's shape, its case sources, the
// pre-measurement and its failures).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "data_test_store.h"
#include "hand_written_files.h"
#include "maintenance_test_store.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/tl/command/bench_command.h"
#include "oskel/tl/operation/oskel_stats.h"
#include "oskel/tl/operation/store_open.h"
#include "oskel/std/u128.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Starts the stderr text of a command that ran and failed, which goes with exit status 1. The
// tests append the exact message or its beginning.
constexpr std::string_view kFailed = "The command could not be executed: ";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- cells, percentiles and case lists ----------------------------------------------------------

TEST(BenchReport, TimeAndDataSizeCells) {
  // The three numbers are the value, the distance above and the distance below, all in
  // nanoseconds. Each one picks its own unit, so 12'000 shows as μs beside 800 in ns.
  EXPECT_EQ(format_measurement({1'234'567, 12'000, 800}), "1.23 ms (+12.00 \u03bcs/-800.00 ns)");
  EXPECT_EQ(format_measurement({0, 999, 1'000}), "0.00 ns (+999.00 ns/-1.00 \u03bcs)");
  // The unit is chosen before rounding: 999'999'999 ns is still below a second, so it shows as
  // 1000.00 ms and not as 1.00 s.
  EXPECT_EQ(format_measurement({999'999'999, 1'000'000'000, 2'500'000'000}),
            "1000.00 ms (+1.00 s/-2.50 s)");
  EXPECT_EQ(format_data_size(0), "0.00 B");
  EXPECT_EQ(format_data_size(999), "999.00 B");
  // The step to kB comes by 1000 bytes although the divisor is 1024, hence 1000 / 1024 = 0.98. The
  // step to MB comes only at 1'048'576, so one byte less still reads 1024.00 kB.
  EXPECT_EQ(format_data_size(1'000), "0.98 kB");
  EXPECT_EQ(format_data_size(1'048'575), "1024.00 kB");
  EXPECT_EQ(format_data_size(1'048'576), "1.00 MB");
  EXPECT_EQ(format_data_size(1'073'741'824), "1.00 GB");
  EXPECT_EQ(case_label(7), "(case 007) ");
  EXPECT_EQ(case_label(31), "(case 031) ");
  // Three digits are a minimum width, not a limit.
  EXPECT_EQ(case_label(1000), "(case 1000) ");
}

TEST(BenchReport, ThroughputsNeitherDivideByZeroNorWrap) {
  // 300 events in one millisecond make 300'000 a second.
  EXPECT_EQ(per_second(300, 1'000'000), 300'000u);
  // 7 events in 3 seconds are 2.33 a second; the fraction is cut off.
  EXPECT_EQ(per_second(7, 3'000'000'000), 2u);
  // A query measured at 0 ns counts as 1 ns.
  EXPECT_EQ(per_second(5, 0), 5'000'000'000u);
  EXPECT_EQ(per_second(0, 0), 0u);
  // 2 × 10^10 × 10^9 exceeds 64 bits; the quotient does not.
  EXPECT_EQ(per_second(20'000'000'000, 1'000'000'000), 20'000'000'000u);
  // A rate beyond 64 bits shows the largest value.
  EXPECT_EQ(per_second(kU64Max, 1), kU64Max);
  // Both rules at once: 0 ns counts as 1 ns, and the product then stops at the largest value.
  EXPECT_EQ(per_second(kU64Max, 0), kU64Max);
}

TEST(BenchReport, PercentileIndex) {
  // The expected rank is the percentile's share of the runs, cut to a whole number and at least 1:
  // p50 of 3 runs is 1.5 and gives the first. p29 of 100 gives 28, as 0.29 × 100 falls just under
  // 29 in double arithmetic. p150 is out of range and gives the first run too.
  struct Case {
    std::uint64_t runs;
    std::uint64_t percentile;
    std::uint64_t expected;  // the run times are 1, 2, ... runs, shuffled
  } cases[] = {
      {1, 50, 1},   {3, 50, 1},    {10, 90, 9}, {100, 29, 28}, {10, 0, 1},
      {10, 150, 1}, {10, 100, 10}, {10, 50, 5}, {2, 100, 2},   {4, 25, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = c.runs; i >= 1; --i) times.push_back(i * 1000);
    // The times are filled in descending order and the first is swapped into the middle, so the
    // expected values hold only if measure_percentile does its own ordering.
    std::swap(times.front(), times[times.size() / 2]);
    const Measurement m = measure_percentile(times, c.runs, c.percentile);
    EXPECT_EQ(m.value, c.expected * 1000) << c.runs << " runs, p" << c.percentile;
    // The spread reaches to the slowest and the fastest run. For 10 runs at p90 the value is 9000,
    // with 1000 above it and 8000 below.
    EXPECT_EQ(m.above, c.runs * 1000 - m.value);
    EXPECT_EQ(m.below, m.value - 1000);
  }
  std::vector<std::uint64_t> one = {777};
  EXPECT_EQ(measure_percentile(one, 1, 50), (Measurement{777, 0, 0}));
}

TEST(BenchReport, CaseLists) {
  // Both kinds of line end separate cases, blank lines vanish, surrounding spaces and tabs are
  // trimmed, and the last case needs no line end.
  EXPECT_EQ(split_cases("select 1\r\n\r\n   select 2  \r\n\t\n  \nselect 3"),
            (std::vector<std::string>{"select 1", "select 2", "select 3"}));
  EXPECT_TRUE(split_cases(" \r\n\n\t\r\n").empty());
  EXPECT_TRUE(split_cases("").empty());
  const std::vector<std::string> defaults = split_cases(kDefaultBenchCases);
  // The count of 31 is repeated in the DefaultCases test, which also relies on the positions in
  // this list; a change to the list has to be carried over there.
  ASSERT_EQ(defaults.size(), 31u);
  EXPECT_EQ(defaults[0], "select count(*) from stream");
  EXPECT_EQ(defaults[22],
            "select Elapsed from stream where @mt = 'HTTP {Method} {RequestPath} responded "
            "{StatusCode} in {Elapsed:0.000} ms'");
  // The last two cases have the same text, so the splitter must not drop duplicates.
  EXPECT_EQ(defaults[29], defaults[30]);
  EXPECT_EQ(defaults[30],
            "select interval(0, 36000000000, timestamp(id())), count(*) from stream group by "
            "interval(0, 36000000000, timestamp(id()))");
  // Every case line ends with a carriage return and a line feed.
  std::size_t lines = 0;
  // Stepping by 2 moves past the pair just found; without it the search would find the same pair
  // forever. Together with the check on the ending, 31 pairs mean that no case is left without a
  // line end.
  for (std::size_t at = 0; (at = kDefaultBenchCases.find("\r\n", at)) != std::string_view::npos;
       at += 2) {
    ++lines;
  }
  EXPECT_EQ(lines, 31u);
  EXPECT_TRUE(kDefaultBenchCases.ends_with("\r\n"));
}

// ---- statistics ------------------------------------------------------------------------------------

TEST(StreamStatistics, AccumulatedIds) {
  StatisticsAccumulator a;
  // An accumulator that has seen nothing must already give a usable result.
  EXPECT_EQ(a.result().data_bytes, 0u);
  // Ids compare by their upper half first, so (4, max) is the lowest in spite of its large lower
  // half. The repeated id counts twice: 5 events with 10 + 4 + 4 + 1 + 0 = 19 bytes.
  a.add(make_u128(5, 2), 10);
  a.add(make_u128(5, 1), 4);
  a.add(make_u128(5, 1), 4);
  a.add(make_u128(4, kU64Max), 1);
  a.add(make_u128(6, 0), 0);
  const StreamStatistics s = a.result();
  EXPECT_EQ(s.events, 5u);
  EXPECT_EQ(s.data_bytes, 19u);
  EXPECT_EQ(s.min_id, make_u128(4, kU64Max));
  EXPECT_EQ(s.max_id, make_u128(6, 0));
}

// Writes records with these ids (lower halves 0, which the store numbers) into the event stream of a new store, in one transaction.
void write_ids(const fs::path& lock, const std::vector<std::pair<u128, std::string>>& records) {
  auto store = bytes::Store::open(lock, bytes::kOpenStandalone, {});
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  runtime::WriteTransaction txn;
  for (const auto& [id, text] : records) {
    auto w = bytes::write_store_record(txn, (*store)->kernel_handle(), nullptr, id,
                                       bytes::StoreFeature::Stream, text, id);
    ASSERT_TRUE(w) << w.error().full_message();
  }
  // Nothing is stored until the commit, and the close follows it because callers open the same
  // lock path again.
  ASSERT_TRUE(txn.commit_enlistments());
  ASSERT_TRUE((*store)->kernel().close());
}

TEST(StreamStatistics, ReadBackFromAStore) {
  TempDir t;
  const fs::path lock = t.path() / "s.oskel";
  // Two records share the upper half 700 and the lowest id is written third, so neither distinct
  // ids nor writing order can be taken for granted by the statistics.
  const std::vector<std::pair<u128, std::string>> records = {
      {make_u128(700, 0), R"({"a":1})"},
      {make_u128(700, 0), R"({"b":"two"})"},
      {make_u128(699, 0), R"({"c":[1,2,3]})"},
      {make_u128(900, 0), R"({"d":{"e":null}})"},
  };
  write_ids(lock, records);
  std::uint64_t bytes = 0;
  // Only the JSON texts count, 7 + 11 + 13 + 16 = 47 bytes; the ids add nothing to the figure.
  for (const auto& [id, text] : records) bytes += text.size();

  auto store = open_store_namespace(lock);
  ASSERT_TRUE(store) << store.error().full_message();
  auto stats = collect_stream_statistics(*store, "stream");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->events, 4u);
  EXPECT_EQ(stats->data_bytes, bytes);
  // The store numbers the lower halves of the ids it writes.
  EXPECT_EQ(static_cast<std::uint64_t>(stats->min_id >> 64), 699u);
  EXPECT_EQ(static_cast<std::uint64_t>(stats->max_id >> 64), 900u);

  // "series" is a registered object of another type and fails at the type check, whereas the
  // misspelt "strem" below already fails at the name lookup. Both errors carry the same action in
  // front.
  auto series = collect_stream_statistics(*store, "series");
  ASSERT_FALSE(series);
  EXPECT_EQ(error_chain_text(series.error()),
            "the command failed while reading store; the object is not an instance of "
            "`oskel::byte_storage::event_stream::EventStream`");
  auto unknown = collect_stream_statistics(*store, "strem");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_chain_text(unknown.error()),
            "the command failed while reading store; strem is not registered");
  // The namespace is closed and its handle released while the temporary directory still exists.
  assembly::StoreNamespace::close(*store);
  store->release();

  // An empty stream has no figures.
  TempDir e;
  // An empty record list still creates the store and commits an empty transaction, which leaves a
  // stream without events.
  write_ids(e.path() / "e.oskel", {});
  auto empty = open_store_namespace(e.path() / "e.oskel");
  ASSERT_TRUE(empty);
  auto none = collect_stream_statistics(*empty, "stream");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->events, 0u);
  EXPECT_EQ(none->data_bytes, 0u);
  assembly::StoreNamespace::close(*empty);
  empty->release();
}

// Each ingest buffer of a store rewritten by hand under another compression scheme: the
// statistics decode every scheme to the stored JSON texts.
TEST(StreamStatistics, EveryCompressionScheme) {
  using namespace testing::hand_written;
  TempDir t;
  const fs::path lock = t.path() / "s.oskel";
  // One minute apart, so that each event lands in an ingest buffer of its own.
  const std::uint64_t ticks[] = {600'000'000, 1'200'000'000, 1'800'000'000};
  const std::string texts[] = {R"({"plain":1})", R"({"snappy":[1,2,3],"x":"yz"})",
                               R"({"jz":"dictionary"})"};
  const Scheme schemes[] = {Scheme::Uncompressed, Scheme::Snappy, Scheme::Jz};
  // The store writes placeholders, whose files are then replaced.
  write_ids(lock, {{make_u128(ticks[0], 0), "{}"},
                   {make_u128(ticks[1], 0), "{}"},
                   {make_u128(ticks[2], 0), "{}"}});
  std::vector<fs::path> ticks_files;
  for (const std::string& name : names_ending(t.path(), ".tick")) {
    ticks_files.push_back(t.path() / name);
  }
  // The loop below indexes three files, so another number must stop the test here.
  ASSERT_EQ(ticks_files.size(), 3u);
  // The listing's order is not relied on. Sorted by name, file i is taken to belong to ticks[i],
  // which pairs each replacement with the time its buffer covers.
  std::sort(ticks_files.begin(), ticks_files.end());
  std::uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    write_bytes(ticks_files[i],
                ingest_buf_file(schemes[i],
                                {{ticks[i], stored_payload(schemes[i], texts[i], Damage::None)}}));
    // The length is that of the plain text, not of the stored payload, so the total matches only
    // if each scheme was decoded.
    bytes += texts[i].size();
  }
  auto store = open_store_namespace(lock);
  ASSERT_TRUE(store) << store.error().full_message();
  auto stats = collect_stream_statistics(*store, "stream");
  ASSERT_TRUE(stats) << stats.error().message() << "; " << error_chain_text(stats.error());
  EXPECT_EQ(stats->events, 3u);
  EXPECT_EQ(stats->data_bytes, bytes);
  EXPECT_EQ(static_cast<std::uint64_t>(stats->min_id >> 64), ticks[0]);
  EXPECT_EQ(static_cast<std::uint64_t>(stats->max_id >> 64), ticks[2]);
  assembly::StoreNamespace::close(*store);
  store->release();
}

// ---- the command through the utility -------------------------------------------------------------

// 2024-01-01T00:00:00Z in ticks.
constexpr std::uint64_t k20240101 = 638'396'640'000'000'000;
// Hit percentages in the tests below refer to this count: one hit rounds down to 0 percent, 300
// hits are 100.
constexpr std::uint64_t kEvents = 300;

// A store "s.oskel" with 300 generated events over one hour; the generate command's byte total.
class BenchStore : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests share one store. They may add case files and logs
  // beside it but must not change its events, because the header check compares against the same
  // totals each time.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir_->path()).status, 0);
    const UtilityRun run = run_utility({"generate", "s.oskel", "-s", "2024-01-01T00:00:00Z", "-e",
                                        "2024-01-01T01:00:00Z", "-c", std::to_string(kEvents)},
                                       {}, dir_->path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string done = "done: wrote ";
    ASSERT_TRUE(run.out.starts_with(done)) << run.out;
    // stoull reads the digits after the prefix and stops at the first other character, so the rest
    // of the line does not matter.
    written_ = std::stoull(run.out.substr(done.size()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static UtilityRun bench(std::vector<std::string> args) {
    std::vector<std::string> full = {"bench", "s.oskel"};
    full.insert(full.end(), args.begin(), args.end());
    // The utility runs inside the suite's directory, which is why the tests pass bare file names
    // and find files written by a pre-measurement there.
    return run_utility(full, {}, dir_->path());
  }

  // Checks the store's description at the start of `out` (after `prefix`), as the bench prints
  // it with the run count and percentile given, against an export of the store; the length of
  // what it checked, 0 when it does not match.
  static std::size_t expect_header(const std::string& out, const std::string& prefix,
                                   std::uint64_t runs, std::uint64_t percentile,
                                   std::size_t cases) {
    // The export is a second way to read the same store, so the count and the time range the bench
    // prints are checked against something other than its own statistics.
    const UtilityRun exported = run_utility({"export", "s.oskel"}, {}, dir_->path());
    EXPECT_EQ(exported.status, 0);
    const std::vector<EventKey> events = events_of(exported.out);
    EXPECT_EQ(events.size(), kEvents);
    EXPECT_EQ(events.front().first, k20240101);
    // The generate command's total includes 16 bytes an event beyond the value data, the width of
    // a 128-bit id. For 300 events 4'800 bytes are taken off.
    const std::string before = prefix +
                               "analyzing store at s.oskel\n"
                               "\n"
                               "store:                s.oskel\n"
                               "object:               stream\n"
                               "events (count):       " +
                               std::to_string(events.size()) + "\n" +
                               "value data (bytes):   " + std::to_string(written_ - 16 * kEvents) +
                               "\n" + "timestamp range:      ";
    const std::string after = "runs:                 " + std::to_string(runs) + "\n" +
                              "percentile:           p" + std::to_string(percentile) +
                              "th\n"
                              "\n"
                              "running " +
                              std::to_string(cases) +
                              " case(s)...\n"
                              "\n";
    EXPECT_TRUE(out.starts_with(before)) << out.substr(0, 1000);
    // EXPECT only records the failure, so the explicit return keeps the code below from parsing a
    // range out of text that did not match.
    if (!out.starts_with(before)) return 0;
    const std::size_t line_end = out.find('\n', before.size());
    // The range line holds two ids joined by "..", whose lower halves the store chose. They cannot
    // be predicted, so the line is parsed rather than compared as text.
    const std::string range = out.substr(before.size(), line_end - before.size());
    const std::size_t dots = range.find("..");
    const auto low = parse_u128(range.substr(0, dots));
    const auto high = parse_u128(range.substr(dots + 2));
    EXPECT_TRUE(dots != std::string::npos && low && high) << range;
    if (!low || !high) return 0;
    // The ids' upper halves are the first and last exported timestamps.
    EXPECT_EQ(static_cast<std::uint64_t>(*low >> 64), events.front().first);
    EXPECT_EQ(static_cast<std::uint64_t>(*high >> 64), events.back().first);
    EXPECT_EQ(out.substr(line_end + 1, after.size()), after);
    if (out.substr(line_end + 1, after.size()) != after) return 0;
    // The offset just past the header, where the first progress line or, without cases, the table
    // begins.
    return line_end + 1 + after.size();
  }

  static const fs::path& dir() { return dir_->path(); }

  static TempDir* dir_;
  static std::uint64_t written_;
};

TempDir* BenchStore::dir_ = nullptr;
std::uint64_t BenchStore::written_ = 0;

// μs takes two bytes in UTF-8 and the regex works on single chars, so the units have to be
// alternatives and could not be put into a bracket class.
const std::string kTime = R"(\d+\.\d\d (ns|μs|ms|s))";
// Matches a table cell such as "1.23 ms (+12.00 μs/-800.00 ns)", where each number has its own
// unit.
const std::string kMeasured = kTime + R"( \(\+)" + kTime + "/-" + kTime + R"(\))";
// Progress lines give plain nanoseconds, as in "120 ns (+5/-3 ns)", with the unit left off after
// the upper distance.
const std::string kNs = R"(\d+ ns \(\+\d+/-\d+ ns\))";
// Begins with the space after the dots and ends with the line feed, so a match covers the whole
// remainder of a progress line.
const std::string kProgress = " compile: " + kNs + " query: " + kNs + " total: " + kNs + "\n";

// The lines of the table after the progress lines: a rule, the header, and a rule and a row per
// case, each row's cells as the patterns give them.
void expect_table(const std::string& text, std::uint64_t percentile,
                  const std::vector<std::string>& hits_cells) {
  std::vector<std::string> lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // A rule, the header and a closing rule make 3 lines with no case at all; each case adds a rule
  // and a row, so one case makes 5. The text must start at the top rule for the indexes below to
  // fit.
  ASSERT_EQ(lines.size(), 3 + 2 * hits_cells.size()) << text;
  const std::string p = std::to_string(percentile);
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex("│ case +│ compile p" + p + R"(th \(\+/-\) +│ query p)" + p +
                 R"(th \(\+/-\) +│ total p)" + p +
                 R"(th \(\+/-\) +│ tp \(events\) +│ tp \(hits\) +│ hits +│ tp \(data\) +│)")))
      << lines[1];
  for (std::size_t i = 0; i < hits_cells.size(); ++i) {
    const std::string& row = lines[3 + 2 * i];
    EXPECT_TRUE(std::regex_match(
        row, std::regex("│ " + std::to_string(i + 1) + " +│ " + kMeasured + " +│ " + kMeasured +
                        " +│ " + kMeasured + R"( +│ \d+ +│ \d+ +│ )" + hits_cells[i] + " +│ " +
                        R"(\d+\.\d\d (B|kB|MB|GB) +│)")))
        << row;
  }
}

TEST_F(BenchStore, OneQuery) {
  // The blanks around the query must be gone from the progress line checked below. With 3 runs, p1
  // selects the fastest one, and the header still spells it "p1th".
  const UtilityRun run = bench({"-q", "  select count(*) from stream ", "-r", "3", "-p", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::size_t head = expect_header(run.out, "", 3, 1, 1);
  ASSERT_NE(head, 0u);
  std::string rest = run.out.substr(head);
  const std::string progress_start = "(case 001) select count(*) from stream...";
  ASSERT_TRUE(rest.starts_with(progress_start)) << rest;
  const std::size_t end = rest.find('\n');
  // The slice includes the line feed, since the pattern ends with one.
  EXPECT_TRUE(std::regex_match(rest.substr(progress_start.size(), end + 1 - progress_start.size()),
                               std::regex(kProgress)))
      << rest.substr(0, end);
  rest = rest.substr(end + 1);
  ASSERT_TRUE(rest.starts_with("\n┌")) << rest;
  EXPECT_TRUE(rest.ends_with("┘\n\n")) << rest;
  // One hit in 300 events is 0 percent.
  expect_table(rest.substr(1), 1, {"0"});
}

TEST_F(BenchStore, CaseFiles) {
  {
    // The block closes the stream, so the text is on disk before the utility reads it. Binary mode
    // keeps the \r\n pairs exactly as written.
    std::ofstream out(dir() / "cases.txt", std::ios::binary);
    out << "\r\n  select count(*) from stream where @l = 'OK'\r\n\r\n\tselect @i from stream  \r\n"
           "   \r\n";
  }
  {
    std::ofstream out(dir() / "blank.txt", std::ios::binary);
    out << "\r\n \r\n\t\n";
  }
  const UtilityRun run = bench({"-c", "cases.txt", "-r", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  // No percentile was passed, so the header shows the default of 50. The loading line comes before
  // the description and is given as the prefix.
  const std::size_t head = expect_header(run.out, "loading cases from cases.txt...\n", 2, 50, 2);
  ASSERT_NE(head, 0u);
  const std::vector<std::string> lines = lines_of(run.out.substr(head));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("(case 001) select count(*) from stream where @l = 'OK'... "));
  EXPECT_TRUE(lines[1].starts_with("(case 002) select @i from stream... compile: ")) << lines[1];
  // Every event has an @i: 300 hits of 300 are 100 percent.
  const std::size_t table = run.out.find("\n┌");
  ASSERT_NE(table, std::string::npos);
  expect_table(run.out.substr(table + 1), 50, {R"(\d+)", "100"});

  // A file of blank lines is no error: the command succeeds, announces 0 cases and prints a table
  // with nothing but its header.
  const UtilityRun blank = bench({"-c", "blank.txt", "-r", "1"});
  ASSERT_EQ(blank.status, 0) << blank.err;
  const std::size_t blank_head =
      expect_header(blank.out, "loading cases from blank.txt...\n", 1, 50, 0);
  ASSERT_NE(blank_head, 0u);
  const std::string rest = blank.out.substr(blank_head);
  ASSERT_TRUE(rest.starts_with("\n┌")) << rest;
  expect_table(rest.substr(1), 50, {});

  const UtilityRun missing = bench({"-c", "nowhere.txt"});
  EXPECT_EQ(missing.status, 1);
  // The loading line is printed before the file is read, so it remains on stdout although the
  // command fails, and the store is not yet mentioned.
  EXPECT_EQ(missing.out, "loading cases from nowhere.txt...\n");
  EXPECT_TRUE(
      missing.err.starts_with(std::string(kFailed) + "the command failed while reading cases; "))
      << missing.err;
}

TEST_F(BenchStore, DefaultCases) {
  const UtilityRun run = bench({"-r", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t head = expect_header(run.out, "", 1, 50, 31);
  ASSERT_NE(head, 0u);
  const std::vector<std::string> cases = split_cases(kDefaultBenchCases);
  const std::vector<std::string> lines = lines_of(run.out.substr(head));
  ASSERT_GE(lines.size(), 31u);
  // The progress lines must follow the order of the case list, numbered from 1 while the list is
  // indexed from 0.
  for (std::size_t i = 0; i < 31; ++i) {
    EXPECT_TRUE(lines[i].starts_with(case_label(i + 1) + cases[i] + "... compile: ")) << lines[i];
  }
  const std::size_t table = run.out.find("\n┌");
  ASSERT_NE(table, std::string::npos);
  // The hits of most cases depend on the generated events, so any number will do except in the two
  // rows set below.
  std::vector<std::string> hits(31, R"(\d+)");
  hits[0] = "0";     // one row
  hits[16] = "100";  // select this() from stream
  expect_table(run.out.substr(table + 1), 50, hits);
}

TEST_F(BenchStore, PreMeasurement) {
  // The command runs once before each timed run, never for the untimed one.
  const UtilityRun run = bench({"-c", "two.txt", "-r", "3", "--pre-measure", "echo x >> pre.log"});
  EXPECT_EQ(run.status, 1);  // no case file yet
  {
    std::ofstream out(dir() / "two.txt", std::ios::binary);
    out << "select count(*) from stream\nselect 1 from stream where false\n";
  }
  const UtilityRun counted =
      bench({"-c", "two.txt", "-r", "3", "--pre-measure", "echo x >> pre.log"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  // Two cases with 3 timed runs each make 6 lines; counting the untimed run as well would make 8.
  EXPECT_EQ(lines_of(file_text(dir() / "pre.log")).size(), 6u);

  // The first failing pre-measurement ends the command, so the progress line stops after its dots,
  // with no figures and no line feed.
  const UtilityRun failed = bench({"-q", "select 1 from stream", "--pre-measure", "exit 3"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, std::string(kFailed) +
                            "the command failed while pre-measurement; exit 3 failed with exit "
                            "code: 3\n");
  EXPECT_TRUE(failed.out.ends_with("(case 001) select 1 from stream... ")) << failed.out;

  // The shell replaces $$ with its own process id and so kills itself. An end by signal has no
  // exit code and gets a wording of its own.
  const UtilityRun killed =
      bench({"-q", "select 1 from stream", "-r", "1", "--pre-measure", "kill -9 $$"});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, std::string(kFailed) +
                            "the command failed while pre-measurement; kill -9 $$ failed with "
                            "signal: 9\n");
}

TEST_F(BenchStore, Failures) {
  const UtilityRun help = run_utility({"bench", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Run query benchmarks against a Oskel data store. Requires a release build\n"))
      << help.out;

  const UtilityRun no_runs = bench({"-r", "0"});
  EXPECT_EQ(no_runs.status, 1);
  // The run count is refused before the store is analyzed, so not even the first line is printed.
  EXPECT_EQ(no_runs.out, "");
  EXPECT_EQ(no_runs.err, std::string(kFailed) + "at least one run must be executed\n");

  const UtilityRun both = bench({"-q", "select 1 from stream", "-c", "cases.txt"});
  // Contradicting options are a usage error with status 2, unlike the status 1 of a command that
  // started and failed.
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");

  const UtilityRun series = bench({"-o", "series"});
  EXPECT_EQ(series.status, 1);
  // The object's type is checked only once the analysis has begun, so its first line is already
  // out.
  EXPECT_EQ(series.out, "analyzing store at s.oskel\n");
  EXPECT_EQ(series.err, std::string(kFailed) +
                            "the command failed while reading store; the object is not an "
                            "instance of `oskel::byte_storage::event_stream::EventStream`\n");

  // Queries are not checked in advance: a malformed one fails when its case starts, after the
  // header and the start of its progress line.
  const UtilityRun bad_query = bench({"-q", "select from where", "-r", "1"});
  EXPECT_EQ(bad_query.status, 1);
  EXPECT_TRUE(
      bad_query.err.starts_with(std::string(kFailed) + "the command failed while reading; "))
      << bad_query.err;
  EXPECT_TRUE(bad_query.out.ends_with("(case 001) select from where... ")) << bad_query.out;

  TempDir empty;
  // A store that was only initialized has no events; the statistics succeed on it, and the bench
  // itself turns the count of 0 into a failure.
  ASSERT_EQ(run_utility({"init", "e.oskel"}, {}, empty.path()).status, 0);
  const UtilityRun nothing = run_utility({"bench", "e.oskel"}, {}, empty.path());
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "analyzing store at e.oskel\n");
  EXPECT_EQ(nothing.err, std::string(kFailed) + "source store is empty\n");
}

TEST_F(BenchStore, DamagedRecordFailsReadingStore) {
  // Works on a store of its own, so the damage does not reach the one shared by the suite.
  TempDir t;
  const fs::path lock = t.path() / "s.oskel";
  // Both ids fall into the same minute, so one ingest buffer file holds both records.
  write_ids(lock, {{make_u128(1, 0), R"({"a":1})"}, {make_u128(2, 0), R"({"a":2})"}});
  fs::path tick;
  for (const auto& e : fs::directory_iterator(t.path())) {
    if (e.path().extension() == ".tick") tick = e.path();
  }
  ASSERT_FALSE(tick.empty());
  std::string bytes = file_text(tick);
  // The last record's payload ends just before the commit marker: flip its last JSON byte.
  const std::size_t at = bytes.rfind("2}");
  ASSERT_NE(at, std::string::npos);
  // {"a":3} is still valid JSON of the same length, so neither parsing nor a length check could
  // notice the change.
  bytes[at] = '3';
  {
    std::ofstream out(tick, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const UtilityRun run = run_utility({"bench", "s.oskel", "-r", "1"}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  // The statistics read every record before anything is measured, so the damage stops the command
  // ahead of the store's description.
  EXPECT_EQ(run.out, "analyzing store at s.oskel\n");
  EXPECT_TRUE(
      run.err.starts_with(std::string(kFailed) + "the command failed while reading store; "))
      << run.err;
}

}  // namespace
}  // namespace oskel::tl
