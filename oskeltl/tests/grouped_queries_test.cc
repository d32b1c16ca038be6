// Grouped and ordered queries through `exec --plain` over a store made by `ingest` in two files:
// a count per level, a count per minute by `group by interval(..)` and the ten greatest elapsed
// times, each against the answer computed from the events written into the files, in the
// partitioned and the serial read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

struct Event {
  int minute;  // minutes after 2026-03-01T10:00:00Z
  int second;
  std::string level;
  int elapsed;  // distinct
};

std::vector<Event> events() {
  const char* levels[] = {"Information", "Warning", "Error", "Debug", "Information"};
  std::vector<Event> out;
  for (int i = 0; i < 150; ++i) {
    // Minutes 0 to 24 with gaps, several events in most of them, in time order.
    const int minute = (i / 7) + (i / 35) * 2;
    out.push_back({minute, (i * 13) % 60, levels[(i * 3) % 5], (i * 37) % 1009});
  }
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return a.minute != b.minute ? a.minute < b.minute : a.second < b.second;
  });
  return out;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string clef_line(const Event& e) {
  const int hour = 10 + e.minute / 60;
  return "{\"@t\":\"2026-03-01T" + two(hour) + ":" + two(e.minute % 60) + ":" + two(e.second) +
         "Z\",\"@mt\":\"served in {Elapsed}\",\"@l\":\"" + e.level +
         "\",\"Elapsed\":" + std::to_string(e.elapsed) + "}\n";
}

// The event's time in 100 ns ticks since 0001-01-01, the unit of `timestamp(id())`.
int64_t ticks_of(const Event& e) {
  using namespace std::chrono;
  const sys_seconds t =
      sys_days(year(2026) / 3 / 1) + hours(10) + minutes(e.minute) + seconds(e.second);
  return t.time_since_epoch().count() * 10'000'000 + 621'355'968'000'000'000;
}

constexpr int64_t kMinute = 600'000'000;

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class GroupedQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Event> all = events();
    // The two files meet inside a minute, so that one window's events lie in both files and a
    // windowed partition must take both.
    std::size_t half = all.size() / 2;
    while (half < all.size() && all[half].minute != all[half - 1].minute) ++half;
    ASSERT_LT(half, all.size());
    std::vector<std::string> parts(2);
    for (std::size_t i = 0; i < all.size(); ++i) parts[i < half ? 0 : 1] += clef_line(all[i]);
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), parts), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::vector<std::string> exec(const std::string& statement) {
    const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir_->path());
    EXPECT_EQ(run.status, 0) << statement << "\n" << run.err;
    return lines(run.out);
  }

  static TempDir* dir_;
};

TempDir* GroupedQueries::dir_ = nullptr;

constexpr const char* kReadForms[] = {"", " for immediate"};

TEST_F(GroupedQueries, CountPerLevel) {
  std::map<std::string, int> per_level;
  for (const Event& e : events()) ++per_level[e.level];
  std::vector<std::string> counts;
  std::vector<std::string> keyed;
  for (const auto& [level, n] : per_level) {
    counts.push_back(std::to_string(n));
    keyed.push_back("\"" + level + "\", " + std::to_string(n));
  }
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(sorted(exec(std::string("select count(*) from stream group by @l") + form)),
              sorted(counts));
    EXPECT_EQ(sorted(exec(std::string("select @l, count(*) from stream group by @l") + form)),
              sorted(keyed));
  }
}

TEST_F(GroupedQueries, CountPerMinute) {
  std::map<int64_t, int> per_minute;
  for (const Event& e : events()) ++per_minute[ticks_of(e) / kMinute * kMinute];
  std::vector<std::string> expected;
  for (const auto& [bucket, n] : per_minute) {
    expected.push_back(std::to_string(bucket) + ", " + std::to_string(n));
  }
  const std::string interval = "interval(0, " + std::to_string(kMinute) + ", timestamp(id()))";
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(
        sorted(exec("select " + interval + ", count(*) from stream group by " + interval + form)),
        sorted(expected));
  }
}

TEST_F(GroupedQueries, TenGreatestElapsed) {
  std::vector<int> elapsed;
  for (const Event& e : events()) elapsed.push_back(e.elapsed);
  std::sort(elapsed.rbegin(), elapsed.rend());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(std::to_string(elapsed[i]));
  std::vector<std::string> all;
  for (int v : elapsed) all.push_back(std::to_string(v));
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(exec(std::string("select Elapsed from stream order by Elapsed desc limit 10") + form),
              expected);
    EXPECT_EQ(exec(std::string("select Elapsed from stream order by Elapsed desc") + form), all);
  }
}

}  // namespace
}  // namespace oskel::tl
