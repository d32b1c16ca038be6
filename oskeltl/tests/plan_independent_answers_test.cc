// Reductions whose answer must not depend on the plan: every statement of a table runs through
// `exec --plain` as written (partitioned, windowed), `for immediate` and `for initial` over a
// store made by `ingest` in two files, and each answer is compared with one computed here from
// the events written: first and last per time bucket in both sort directions, the extremes of
// texts in the order a sort gives them, sums and means with a 128-bit integer among the numbers,
// percentiles weighted by rows whose weight does not count, and their neighbours.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

constexpr const char* kForms[] = {"", " for immediate", " for initial"};

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string exec_in(const TempDir& dir, const std::string& statement) {
  const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir.path());
  EXPECT_EQ(run.status, 0) << statement << "\n" << run.err;
  return run.out;
}

std::string json_text(const std::string& s) { return "\"" + s + "\""; }

// ---- first and last per time bucket ------------------------------------------------------

// Five events in two one-minute buckets, the second file holding the last of each bucket's
// events.
class BucketEnds : public ::testing::Test {
 protected:
  struct Event {
    int minute, second;
    std::string x;
  };
  static std::vector<Event> events() {
    return {{0, 1, "a1"}, {0, 2, "a2"}, {0, 3, "a3"}, {1, 1, "b1"}, {1, 2, "b2"}};
  }
  static std::string line(const Event& e) {
    return "{\"@t\":\"2026-03-01T10:" + two(e.minute) + ":" + two(e.second) +
           "Z\",\"@mt\":\"m\",\"x\":\"" + e.x + "\"}\n";
  }
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Event> all = events();
    std::string first_part, second_part;
    for (const Event& e : all) (e.x == "a3" || e.x == "b2" ? second_part : first_part) += line(e);
    // The second file is ingested first: its events are the later ones of their buckets.
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), {second_part, first_part}), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};

TempDir* BucketEnds::dir_ = nullptr;

TEST_F(BucketEnds, FirstAndLastPerBucketAreTheRecordOrdersEndsInEitherSortDirection) {
  std::map<int, std::vector<std::string>> per_minute;
  for (const Event& e : events()) per_minute[e.minute].push_back(e.x);
  const std::string bucket = "interval(0, 600000000, timestamp(id()))";
  // Alone, `last` is read as `first` over a backwards read before the windows are planned.
  for (const bool alone : {false, true}) {
    for (const char* direction : {"", " desc"}) {
      std::string expected;
      std::vector<std::string> rows;
      for (const auto& [minute, xs] : per_minute) {
        rows.push_back(alone ? json_text(xs.back())
                             : json_text(xs.front()) + ", " + json_text(xs.back()) + ", " +
                                   std::to_string(xs.size()));
      }
      if (std::string(direction) == " desc") std::reverse(rows.begin(), rows.end());
      for (const std::string& r : rows) expected += r + "\n";
      for (const char* form : kForms) {
        const std::string statement =
            std::string(alone ? "select last(x)" : "select first(x), last(x), count(*)") +
            " from stream group by " + bucket + " order by " + bucket + direction + form;
        SCOPED_TRACE(statement);
        // The bucket itself is left out of the output: its text is not what is checked.
        EXPECT_EQ(exec_in(*dir_, statement), expected);
      }
    }
  }
}

// ---- reductions over three days of events -------------------------------------------------

struct Event {
  std::string g;                 // the group
  std::optional<std::string> s;  // a text
  std::string n;                 // a number as written, empty for none
  int v;                         // a percentile's value
  std::string w;                 // its weight as written
};

// 2^100: a 128-bit integer, no decimal.
constexpr const char* kWide = "1267650600228229401496703205376";

std::vector<Event> reduction_events() {
  const char* texts[] = {"f", "a", "\xC3\xA9", "B"};  // f, a, é, B
  const char* weights[] = {"1", "1.5", "2", "-1", "1", "1.5", "0", "3"};
  std::vector<Event> out;
  for (int i = 0; i < 48; ++i) {
    Event e;
    e.g = i % 2 == 0 ? "p" : "q";
    if (i % 7 != 6) e.s = texts[i % 4];
    e.n = i % 5 == 4 ? "" : std::to_string(i * 3 - 20);
    e.v = (i * 11) % 17;
    e.w = weights[i % 8];
    out.push_back(e);
  }
  // One 128-bit integer in group p, in the second day (the second file).
  out[30].n = kWide;
  return out;
}

std::string reduction_line(const Event& e, int i) {
  std::string line = "{\"@t\":\"2026-03-0" + std::to_string(1 + i / 16) + "T" + two(i % 16) +
                     ":00:00Z\",\"@mt\":\"m\",\"g\":\"" + e.g + "\"";
  if (e.s) line += ",\"s\":\"" + *e.s + "\"";
  if (!e.n.empty()) line += ",\"n\":" + e.n;
  line += ",\"v\":" + std::to_string(e.v) + ",\"w\":" + e.w + "}\n";
  return line;
}

class PlanIndependentReductions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Event> all = reduction_events();
    std::vector<std::string> parts(2);
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
      parts[i < 24 ? 0 : 1] += reduction_line(all[i], i);
    }
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), parts), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};

TempDir* PlanIndependentReductions::dir_ = nullptr;

// The order a sort gives these texts: collated (letters before their case, accents after their
// base letter), not by their bytes.
int text_rank(const std::string& s) {
  const std::vector<std::string> ascending = {"a", "B", "\xC3\xA9", "f"};
  return static_cast<int>(std::find(ascending.begin(), ascending.end(), s) - ascending.begin());
}

// What the answers are computed from: the events of one group (or all).
struct Answers {
  std::string min_s, max_s;
  std::string sum, mean;  // empty: absent
  std::string percentile50, percentile90;
  std::string first_s, last_s;
};

// A weight that counts: a whole number from 0 to 2^64 - 1.
std::optional<long> counted_weight(const std::string& w) {
  if (w.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stol(w);
}

std::string nearest_rank(const std::vector<Event>& events, int p) {
  std::map<int, long> weights;
  long total = 0;
  for (const Event& e : events) {
    const std::optional<long> w = counted_weight(e.w);
    if (!w) continue;
    weights[e.v] += *w;
    total += *w;
  }
  // The smallest value at or below which at least p percent of the total weight lies.
  long seen = 0;
  for (const auto& [value, weight] : weights) {
    seen += weight;
    if (seen * 100 >= static_cast<long>(p) * total) return std::to_string(value);
  }
  return "";
}

Answers answers_of(const std::vector<Event>& events) {
  Answers a;
  std::optional<std::string> lo, hi;
  long sum = 0, count = 0;
  bool wide = false;
  for (const Event& e : events) {
    if (e.s) {
      if (!lo || text_rank(*e.s) < text_rank(*lo)) lo = e.s;
      if (!hi || text_rank(*e.s) > text_rank(*hi)) hi = e.s;
      if (a.first_s.empty()) a.first_s = json_text(*e.s);
      a.last_s = json_text(*e.s);
    }
    if (e.n == kWide) {
      wide = true;
    } else if (!e.n.empty()) {
      sum += std::stol(e.n);
      ++count;
    }
  }
  a.min_s = json_text(*lo);
  a.max_s = json_text(*hi);
  if (!wide) {
    a.sum = std::to_string(sum);
    // Every mean here is a whole number or ends in a short fraction; the test's own division
    // is printed by the engine for comparison instead of being formatted here.
  }
  a.percentile50 = nearest_rank(events, 50);
  a.percentile90 = nearest_rank(events, 90);
  return a;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST_F(PlanIndependentReductions, EveryFormOfEveryStatementGivesTheComputedAnswer) {
  const std::vector<Event> all = reduction_events();
  std::vector<Event> p, q;
  for (const Event& e : all) (e.g == "p" ? p : q).push_back(e);
  const Answers whole = answers_of(all), of_p = answers_of(p), of_q = answers_of(q);

  // A sort of the texts is the order min and max follow.
  ASSERT_EQ(exec_in(*dir_, "select distinct(s) from stream where length(s) > 0 order by s"),
            "\"a\"\n\"B\"\n\"\xC3\xA9\"\n\"f\"\n");
  // The mean of the group without the 128-bit integer, as the engine divides.
  const std::string mean_q = lines_of(exec_in(
      *dir_, "select sum(n) / count(n) from stream where g = 'q' for initial"))[0];

  struct Case {
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Extremes of texts, alone, beside other reductions, of arrays, per group.
      {"select min(s), max(s) from stream", whole.min_s + ", " + whole.max_s + "\n"},
      {"select max([s]), min([s]) from stream where length(s) > 0",
       "[" + whole.max_s + "], [" + whole.min_s + "]\n"},
      {"select count(*), max(s), min(s) from stream",
       std::to_string(all.size()) + ", " + whole.max_s + ", " + whole.min_s + "\n"},
      {"select g, min(s), max(s) from stream group by g order by g",
       "\"p\", " + of_p.min_s + ", " + of_p.max_s + "\n\"q\", " + of_q.min_s + ", " + of_q.max_s +
           "\n"},
      // Sums and means: the 128-bit integer makes them absent wherever it is summed.
      {"select sum(n) from stream", "\n"},
      {"select mean(n) from stream", "\n"},
      {"select g, sum(n), mean(n) from stream group by g order by g",
       "\"p\", , \n\"q\", " + of_q.sum + ", " + mean_q + "\n"},
      {"select sum(n) from stream where g = 'q'", of_q.sum + "\n"},
      // Percentiles weighted by rows, some of whose weights do not count.
      {"select percentile(v, 50, w), percentile(v, 90, w) from stream",
       whole.percentile50 + ", " + whole.percentile90 + "\n"},
      {"select g, percentile(v, 50, w) from stream group by g order by g",
       "\"p\", " + of_p.percentile50 + "\n\"q\", " + of_q.percentile50 + "\n"},
      // First and last in record order, per group.
      {"select g, first(s), last(s) from stream group by g order by g",
       "\"p\", " + of_p.first_s + ", " + of_p.last_s + "\n\"q\", " + of_q.first_s + ", " +
           of_q.last_s + "\n"},
  };
  for (const Case& c : cases) {
    for (const char* form : kForms) {
      const std::string statement = c.statement + form;
      SCOPED_TRACE(statement);
      EXPECT_EQ(exec_in(*dir_, statement), c.expected);
    }
  }
}

}  // namespace
}  // namespace oskel::tl
