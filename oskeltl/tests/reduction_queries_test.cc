// Aggregate queries without `group by` through `exec --plain` over a store made by `ingest` in
// two files (so that the read is partitioned): counts, distinct counts, the percentile, sums and
// extremes, each against the answer computed from the events written into the files, in the
// partitioned and the serial read.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

struct Event {
  std::string path;
  int elapsed;
};

// Events over three days: one partition per day.
std::vector<Event> events() {
  const char* paths[] = {"/", "/login", "/api/items", "/api/items/7", "/health", "/api/orders"};
  std::vector<Event> out;
  for (int i = 0; i < 90; ++i) out.push_back({paths[(i * 7) % 5 + (i % 11 == 0)], (i * 37) % 101});
  return out;
}

std::string clef_line(const Event& e, int i) {
  const int day = 1 + i / 30;
  const int hour = (i % 30) * 24 / 30;
  return "{\"@t\":\"2026-03-0" + std::to_string(day) + "T" + (hour < 10 ? "0" : "") +
         std::to_string(hour) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
         ":00Z\",\"@mt\":\"served {Path}\",\"Path\":\"" + e.path +
         "\",\"Elapsed\":" + std::to_string(e.elapsed) + "}\n";
}

class ReductionQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Event> all = events();
    std::vector<std::string> parts(2);
    for (int i = 0; i < 90; ++i) parts[i / 45] += clef_line(all[i], i);
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), parts), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string exec(const std::string& statement) {
    const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir_->path());
    EXPECT_EQ(run.status, 0) << statement << "\n" << run.err;
    return run.out;
  }

  static TempDir* dir_;
};

TempDir* ReductionQueries::dir_ = nullptr;

constexpr const char* kReadForms[] = {"", " for immediate"};

TEST_F(ReductionQueries, CountDistinctCountAndPercentile) {
  const std::vector<Event> all = events();
  std::set<std::string> paths;
  std::vector<int> elapsed;
  for (const Event& e : all) {
    paths.insert(e.path);
    elapsed.push_back(e.elapsed);
  }
  std::sort(elapsed.begin(), elapsed.end());
  // Nearest rank: the smallest value with at least 95% of the rows at or below it.
  const std::size_t rank = (95 * elapsed.size() + 99) / 100;
  const std::string expected = std::to_string(all.size()) + ", " + std::to_string(paths.size()) +
                               ", " + std::to_string(elapsed[rank - 1]) + "\n";
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(exec(std::string("select count(*), count_distinct(Path), percentile(Elapsed, 95) "
                               "from stream") +
                   form),
              expected);
  }
}

TEST_F(ReductionQueries, SumAndExtremes) {
  const std::vector<Event> all = events();
  long sum = 0;
  int least = all[0].elapsed, most = all[0].elapsed;
  std::string greatest_path = all[0].path;
  for (const Event& e : all) {
    sum += e.elapsed;
    least = std::min(least, e.elapsed);
    most = std::max(most, e.elapsed);
    greatest_path = std::max(greatest_path, e.path);
  }
  const std::string expected = std::to_string(sum) + ", " + std::to_string(least) + ", " +
                               std::to_string(most) + ", \"" + greatest_path + "\"\n";
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(exec(std::string("select sum(Elapsed), min(Elapsed), max(Elapsed), max(Path) "
                               "from stream") +
                   form),
              expected);
    // Alone, each reduction runs in the reducer specialised to it.
    std::set<std::string> paths;
    for (const Event& e : all) paths.insert(e.path);
    EXPECT_EQ(exec(std::string("select count_distinct(Path) from stream") + form),
              std::to_string(paths.size()) + "\n");
  }
}

// The remaining kinds, each split over the partitions and run serially: the mean, `first` and
// `last` in the read's order (checked against the events first), `all`/`any` over comparisons
// and the flattening distinct count over plain texts.
TEST_F(ReductionQueries, EveryOtherKindSplitsAsItRunsSerially) {
  const std::vector<Event> all = events();
  std::vector<std::string> forwards, backwards;
  for (const Event& e : all) forwards.push_back(std::to_string(e.elapsed));
  backwards.assign(forwards.rbegin(), forwards.rend());
  std::vector<std::string> order;
  {
    std::istringstream lines(exec("select Elapsed from stream for immediate"));
    for (std::string line; std::getline(lines, line);) order.push_back(line);
  }
  ASSERT_TRUE(order == forwards || order == backwards);
  std::set<std::string> paths;
  bool all_below_100 = true, any_above_99 = false, any_above_100 = false;
  for (const Event& e : all) {
    paths.insert(e.path);
    all_below_100 &= e.elapsed < 100;
    any_above_99 |= e.elapsed > 99;
    any_above_100 |= e.elapsed > 100;
  }
  const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  const std::string expected = order.front() + ", " + order.back() + ", " + text(all_below_100) +
                               ", " + text(any_above_99) + ", " + text(any_above_100) + ", " +
                               std::to_string(paths.size()) + "\n";
  const std::string mean_by_division = exec("select sum(Elapsed) / count(*) from stream");
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(exec(std::string("select first(Elapsed), last(Elapsed), all(Elapsed < 100), "
                               "any(Elapsed > 99), any(Elapsed > 100), kiv_count_distinct(Path) "
                               "from stream") +
                   form),
              expected);
    EXPECT_EQ(exec(std::string("select mean(Elapsed) from stream") + form), mean_by_division);
  }
}

}  // namespace
}  // namespace oskel::tl
