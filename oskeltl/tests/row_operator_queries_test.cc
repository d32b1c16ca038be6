// Queries whose plans hold the row operators, through `exec --plain` over a store made by
// `ingest`: distinct values, the elements of an array member unnested into rows, and the last
// values of a member (read backwards, limited, then reversed), each against the answer computed
// from the events written into the file, in serial and partitioned reads.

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
  std::string method;
  std::vector<std::string> tags;  // none: the member is left out
  bool has_tags;
  int status;
};

// Events over three days, so that the store holds several partitions once ingested in two files.
std::vector<Event> events() {
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "GET", "GET", "PATCH"};
  const char* tags[] = {"db", "cache", "auth", "slow", "retry"};
  std::vector<Event> out;
  for (int i = 0; i < 60; ++i) {
    Event e;
    e.method = methods[(i * 5) % 7];
    e.has_tags = i % 6 != 5;
    if (e.has_tags) {
      for (int k = 0; k < i % 4; ++k) e.tags.push_back(tags[(i + k * 2) % 5]);
    }
    e.status = (i % 9 == 0) ? 503 : (i % 4 == 0 ? 404 : 200);
    out.push_back(std::move(e));
  }
  return out;
}

std::string clef_line(const Event& e, int i) {
  const int day = 1 + i / 20;
  const int hour = i % 20;
  std::string line = "{\"@t\":\"2026-02-0" + std::to_string(day) + "T" + (hour < 10 ? "0" : "") +
                     std::to_string(hour) + ":00:00Z\",\"@mt\":\"request {Method}\",\"Method\":\"" +
                     e.method + "\",\"StatusCode\":" + std::to_string(e.status);
  if (e.has_tags) {
    line += ",\"Tags\":[";
    for (std::size_t k = 0; k < e.tags.size(); ++k) {
      if (k > 0) line += ",";
      line += "\"" + e.tags[k] + "\"";
    }
    line += "]";
  }
  return line + "}\n";
}

class RowOperatorQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Event> all = events();
    std::vector<std::string> parts(2);
    for (int i = 0; i < 60; ++i) parts[i / 30] += clef_line(all[i], i);
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), parts), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::vector<std::string> exec(const std::string& statement) {
    const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir_->path());
    EXPECT_EQ(run.status, 0) << statement << "\n" << run.err;
    std::vector<std::string> rows;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  static TempDir* dir_;
};

TempDir* RowOperatorQueries::dir_ = nullptr;

constexpr const char* kReadForms[] = {"", " for immediate"};

TEST_F(RowOperatorQueries, DistinctMethods) {
  std::set<std::string> methods;
  for (const Event& e : events()) methods.insert(quoted(e.method));
  const std::vector<std::string> expected(methods.begin(), methods.end());
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(sorted(exec(std::string("select distinct Method from stream") + form)), expected);
  }
  // The first event of each method comes first in a serial read.
  std::vector<std::string> first_seen;
  for (const Event& e : events()) {
    if (std::find(first_seen.begin(), first_seen.end(), quoted(e.method)) == first_seen.end())
      first_seen.push_back(quoted(e.method));
  }
  EXPECT_EQ(exec("select distinct Method from stream for immediate"), first_seen);
}

TEST_F(RowOperatorQueries, UnnestedTags) {
  std::vector<std::string> expected;
  for (const Event& e : events()) {
    for (const std::string& t : e.tags) expected.push_back(quoted(t));
  }
  for (const char* form : kReadForms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(
        sorted(exec(std::string("select unnest(Tags) from stream lateral unnest(Tags)") + form)),
        sorted(expected));
  }
  // In a serial read the elements come in event order, each event's in array order.
  EXPECT_EQ(exec("select unnest(Tags) from stream lateral unnest(Tags) for immediate"), expected);
}

TEST_F(RowOperatorQueries, TheLastValuesAreReadBackwardsAndReversed) {
  const std::string query = "select bottom(StatusCode, 4) from stream";
  const auto explained =
      run_utility({"exec", "s.oskel", "--plain", "-q", "explain " + query}, {}, dir_->path());
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.out.find("(reverse)"), std::string::npos) << explained.out;
  EXPECT_NE(explained.out.find("scan direction: backwards"), std::string::npos) << explained.out;
  const std::vector<Event> all = events();
  std::vector<std::string> expected;
  for (std::size_t i = all.size() - 4; i < all.size(); ++i)
    expected.push_back(std::to_string(all[i].status));
  EXPECT_EQ(exec(query), expected);
  // The first values need no reversal.
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 3; ++i) first.push_back(std::to_string(all[i].status));
  EXPECT_EQ(exec("select top(StatusCode, 3) from stream"), first);
}

}  // namespace
}  // namespace oskel::tl
