// The grouped queries a user runs over a store of generated CLEF events, through `exec --plain`,
// each answer against the one a plain loop over the same events computes: counts per level and
// per minute, the filled minutes, top-N, percentiles, distinct values, unnested tags and a delete.
// Every query runs as written and `for initial` (without rewrites) over three stores of the same
// file: as `ingest` leaves it, coalesced once more by `exec sp_force_coalesce_all()`, and kept in
// the ingest buffers of many ticks (a partitioned read over buffers).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clef_events.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/tl/clef/clef_ingest.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
namespace ce = oskel::clef_events;
using testing::run_utility;
using testing::TempDir;

constexpr std::uint64_t kEvents = 20'000;
constexpr std::uint64_t kSeed = 47;

// Three stores of the same events, each "s.oskel" in a folder of its own.
struct Stores {
  std::vector<ce::Event> events;
  std::vector<std::pair<std::string, fs::path>> folders;  // name, folder
};

std::string line_feed_joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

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

std::size_t files_ending(const fs::path& dir, const std::string& ending) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().ends_with(ending);
  return n;
}

// Makes the three stores under `root` from `file`; the first failure, empty when all worked.
std::string make_stores(const fs::path& root, const fs::path& file, Stores& s) {
  for (const char* name : {"ingested", "coalesced", "buffered"}) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    s.folders.emplace_back(name, folder);
    const auto init = run_utility({"init", "s.oskel"}, {}, folder);
    if (init.status != 0) return std::string(name) + " init: " + init.err;
  }
  for (int k = 0; k < 2; ++k) {
    const auto ingested =
        run_utility({"ingest", "s.oskel", "-i", file.string()}, {}, s.folders[k].second);
    if (ingested.status != 0) return s.folders[k].first + " ingest: " + ingested.err;
  }
  const auto coalesced =
      run_utility({"exec", "s.oskel", "--plain", "-q", "exec sp_force_coalesce_all()"}, {},
                  s.folders[1].second);
  if (coalesced.status != 0) return "coalesce: " + coalesced.err;
  // The third keeps every batch in its ingest buffers: the ingest's coalescing does nothing.
  assembly::StoreNamespaceOptions options;
  options.worker_threads = 2;
  options.store_path = s.folders[2].second / "s.oskel";
  auto store = assembly::StoreNamespace::open(options);
  if (!store) return "open: " + store.error().full_message();
  std::ostringstream progress;
  auto ingested =
      ingest_clef_file(*store, "stream", file, progress, []() -> Result<void> { return {}; });
  assembly::StoreNamespace::close(*store);
  store->release();
  if (!ingested) return "buffered ingest: " + ingested.error().full_message();
  return {};
}

struct Ran {
  int status = -1;
  std::vector<std::string> rows;
  std::string err;
};

Ran exec_in(const fs::path& folder, const std::string& statement) {
  const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, folder);
  return {run.status, lines(run.out), run.err};
}

// `query` with the directive `extra` joined to its own.
std::string with_directive(const std::string& query, const std::string& extra) {
  return query.find(" for ") == std::string::npos ? query + " for " + extra : query + ", " + extra;
}

// Whether `err` is the engine's refusal of a gap-filling block it cannot run yet.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// `Elapsed` as the engine prints the decimal: trailing zeros of the fraction dropped.
std::string elapsed_text(std::uint64_t us) {
  std::string s = std::to_string(us / 1000);
  if (us % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%03u", static_cast<unsigned>(us % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

std::string level_text(const ce::Event& e) { return e.level ? quoted(e.level) : ""; }

// Nearest rank: the smallest value with at least `p`% of the values at or below it.
std::uint64_t nearest_rank(std::vector<std::uint64_t> v, unsigned p) {
  std::sort(v.begin(), v.end());
  const std::size_t rank = (p * v.size() + 99) / 100;
  return v[std::max<std::size_t>(rank, 1) - 1];
}

const std::string kMinute = "interval(0, 600000000, timestamp(id()))";
const std::string kPerLevel = "select @l, count(*) from stream group by @l";
const std::string kPerMinute = "select " + kMinute + ", count(*) from stream group by " + kMinute;

std::vector<std::string> per_level(const std::vector<ce::Event>& events) {
  std::map<std::string, int> n;
  for (const ce::Event& e : events) ++n[level_text(e)];
  std::vector<std::string> out;
  for (const auto& [level, count] : n) out.push_back(level + ", " + std::to_string(count));
  return out;
}

std::map<std::int64_t, int> minute_counts(const std::vector<ce::Event>& events) {
  std::map<std::int64_t, int> n;
  for (const ce::Event& e : events) ++n[e.id_ticks() / ce::kMinuteTicks * ce::kMinuteTicks];
  return n;
}

std::vector<std::string> per_minute(const std::vector<ce::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [minute, count] : minute_counts(events)) {
    out.push_back(std::to_string(minute) + ", " + std::to_string(count));
  }
  return out;
}

class GeneratedEventQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    stores_ = new Stores();
    std::string text;
    stores_->events = ce::generate(kEvents, kSeed, text);
    std::ofstream(dir_->path() / "events.clef", std::ios::binary) << text;
    const std::string made = make_stores(dir_->path(), dir_->path() / "events.clef", *stores_);
    ASSERT_EQ(made, "");
  }
  static void TearDownTestSuite() {
    delete stores_;
    stores_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Runs `query` as written and `for initial` over every store; each answer goes to `check`.
  template <typename Check>
  static void each_form(const Stores& s, const std::string& query, Check check) {
    for (const auto& [name, folder] : s.folders) {
      for (const std::string& q : {query, with_directive(query, "initial")}) {
        SCOPED_TRACE(name + ": " + q);
        const Ran ran = exec_in(folder, q);
        ASSERT_EQ(ran.status, 0) << ran.err;
        check(ran.rows);
      }
    }
  }
  static void multiset(const Stores& s, const std::string& query,
                       const std::vector<std::string>& expected) {
    each_form(s, query, [&](const std::vector<std::string>& rows) {
      EXPECT_EQ(sorted(rows), sorted(expected));
    });
  }

  static const std::vector<ce::Event>& events() { return stores_->events; }

  static inline TempDir* dir_ = nullptr;
  static inline Stores* stores_ = nullptr;
};

TEST_F(GeneratedEventQueries, TheStoresHoldTheEventsAsSpansAndAsBuffersOfManyTicks) {
  const auto& f = stores_->folders;
  EXPECT_GE(files_ending(f[0].second, ".span"), 1u);
  EXPECT_GE(files_ending(f[1].second, ".span"), 1u);
  EXPECT_EQ(files_ending(f[2].second, ".span"), 0u);
  EXPECT_GE(files_ending(f[2].second, ".tick"), 10u);
  multiset(*stores_, "select count(*) from stream", {std::to_string(kEvents)});
}

TEST_F(GeneratedEventQueries, CountsPerLevelAndPerMinute) {
  // Events without `@l` are one group, printed with an empty key.
  const std::vector<std::string> levels = per_level(events());
  ASSERT_EQ(levels.size(), 3u);
  multiset(*stores_, kPerLevel, levels);
  multiset(*stores_, kPerMinute, per_minute(events()));
}

TEST_F(GeneratedEventQueries, FilledMinutesCountZeroInEveryEmptyMinute) {
  const std::map<std::int64_t, int> counts = minute_counts(events());
  const std::int64_t first = counts.begin()->first;
  const std::int64_t last = counts.rbegin()->first;
  std::vector<std::string> expected;
  int empty = 0;
  for (std::int64_t m = first; m <= last; m += ce::kMinuteTicks) {
    const auto at = counts.find(m);
    empty += at == counts.end();
    expected.push_back(std::to_string(m) + ", " +
                       std::to_string(at == counts.end() ? 0 : at->second));
  }
  // The generator leaves some minutes without events.
  ASSERT_GT(empty, 0);
  const std::string query = kPerMinute + " for fill(" + std::to_string(first) + ", " +
                            std::to_string(last) + ", 0, " + std::to_string(ce::kMinuteTicks) + ")";
  each_form(*stores_, query, [&](const std::vector<std::string>& rows) {
    EXPECT_EQ(line_feed_joined(rows), line_feed_joined(expected));
  });
}

TEST_F(GeneratedEventQueries, TenGreatestElapsed) {
  std::vector<std::pair<std::uint64_t, std::string>> all;
  std::multiset<std::string> rows_of_events;
  for (const ce::Event& e : events()) {
    all.emplace_back(e.elapsed_us, e.path);
    rows_of_events.insert(elapsed_text(e.elapsed_us) + ", " + quoted(e.path));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> elapsed;
  for (int i = 0; i < 10; ++i) elapsed.push_back(elapsed_text(all[i].first));
  each_form(*stores_, "select Elapsed, Path from stream order by Elapsed desc limit 10",
            [&](const std::vector<std::string>& rows) {
              ASSERT_EQ(rows.size(), 10u);
              // Ties may go either way: the elapsed times as a sequence, and each row an event's.
              std::vector<std::string> got;
              for (const std::string& r : rows) {
                got.push_back(r.substr(0, r.find(',')));
                EXPECT_TRUE(rows_of_events.contains(r)) << r;
              }
              EXPECT_EQ(got, elapsed);
            });
}

TEST_F(GeneratedEventQueries, PercentilesOverallAndPerLevel) {
  std::vector<std::uint64_t> all;
  std::map<std::string, std::vector<std::uint64_t>> by_level;
  for (const ce::Event& e : events()) {
    all.push_back(e.elapsed_us);
    by_level[level_text(e)].push_back(e.elapsed_us);
  }
  multiset(*stores_, "select percentile(Elapsed, 95) from stream",
           {elapsed_text(nearest_rank(all, 95))});
  std::vector<std::string> per;
  for (const auto& [level, v] : by_level) {
    per.push_back(level + ", " + elapsed_text(nearest_rank(v, 99)));
  }
  multiset(*stores_, "select @l, percentile(Elapsed, 99) from stream group by @l", per);
}

TEST_F(GeneratedEventQueries, FiveMostFrequentPaths) {
  std::map<std::string, int> n;
  for (const ce::Event& e : events()) ++n[e.path];
  std::vector<int> counts;
  for (const auto& [path, c] : n) counts.push_back(c);
  std::sort(counts.rbegin(), counts.rend());
  counts.resize(5);
  each_form(*stores_,
            "select Path, count(*) from stream group by Path order by count(*) desc limit 5",
            [&](const std::vector<std::string>& rows) {
              ASSERT_EQ(rows.size(), 5u);
              // Paths of equal counts may come in any order: the counts as a sequence, each
              // path's own count, and no path twice.
              std::vector<int> got;
              std::set<std::string> paths;
              for (const std::string& r : rows) {
                const std::size_t comma = r.rfind(", ");
                ASSERT_NE(comma, std::string::npos) << r;
                const std::string path = r.substr(1, comma - 2);
                got.push_back(std::stoi(r.substr(comma + 2)));
                EXPECT_EQ(n[path], got.back()) << r;
                EXPECT_TRUE(paths.insert(path).second) << r;
              }
              EXPECT_EQ(got, counts);
            });
}

TEST_F(GeneratedEventQueries, DistinctMethodsAndPaths) {
  std::set<std::string> methods, paths;
  for (const ce::Event& e : events()) {
    methods.insert(quoted(e.method));
    paths.insert(e.path);
  }
  multiset(*stores_, "select distinct Method from stream", {methods.begin(), methods.end()});
  multiset(*stores_, "select count_distinct(Path) from stream", {std::to_string(paths.size())});
}

TEST_F(GeneratedEventQueries, UnnestedTagCounts) {
  std::map<std::string, int> n;
  for (const ce::Event& e : events()) {
    for (const std::string& t : e.tags) ++n[quoted(t)];
  }
  std::vector<std::string> expected;
  for (const auto& [tag, c] : n) expected.push_back(tag + ", " + std::to_string(c));
  multiset(*stores_,
           "select unnest(Tags), count(*) from stream lateral unnest(Tags) group by unnest(Tags)",
           expected);
}

// Filling from the first step of the epoch in steps of 6 ms makes about 10^13 rows before the
// first event; sorted by a second key, every one of them is held until the upstream's step ends.
// The vertex's working-set limit ends such a query, not the machine's memory.
TEST_F(GeneratedEventQueries, AQueryThatOutgrowsTheWorkingSetFailsWithTheLimit) {
  const std::string step = "interval(0, 60000, timestamp(id()))";
  const std::string query = "select " + step + ", count(*) from stream group by " + step +
                            " order by " + step + ", " + step + " for fill(0, null, 0, 60000)";
  for (const auto& [name, folder] : stores_->folders) {
    SCOPED_TRACE(name);
    const Ran ran = exec_in(folder, query);
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.err.find("exceeded working_set limit of"), std::string::npos) << ran.err;
  }
}

// A set function over a group key is one value per element, not per group: refused, where it
// once stopped the planner.
TEST_F(GeneratedEventQueries, AnUnnestedValueOutsideTheGroupKeysIsRefused) {
  for (const auto& [name, folder] : stores_->folders) {
    SCOPED_TRACE(name);
    const Ran ran = exec_in(
        folder, "select unnest(Tags), count(*) from stream lateral unnest(Tags) group by Tags");
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.err.find("in aggregate queries, `select` columns can only refer to group keys"),
              std::string::npos)
        << ran.err;
  }
}

TEST(GeneratedEventDelete, CountsAfterDeletingServerErrors) {
  // Stores of their own: the suite's stay whole for its other queries.
  TempDir dir;
  Stores s;
  std::string text;
  s.events = ce::generate(kEvents, kSeed, text);
  std::ofstream(dir.path() / "events.clef", std::ios::binary) << text;
  ASSERT_EQ(make_stores(dir.path(), dir.path() / "events.clef", s), "");
  std::vector<ce::Event> kept;
  for (const ce::Event& e : s.events) {
    if (e.status < 500) kept.push_back(e);
  }
  ASSERT_LT(kept.size(), s.events.size());
  for (const auto& [name, folder] : s.folders) {
    const Ran deleted = exec_in(folder, "delete from stream where StatusCode >= 500");
    ASSERT_EQ(deleted.status, 0) << name << ": " << deleted.err;
  }
  for (const auto& [query, expected] :
       {std::pair{kPerLevel, per_level(kept)}, std::pair{kPerMinute, per_minute(kept)}}) {
    for (const auto& [name, folder] : s.folders) {
      for (const std::string& q : {query, with_directive(query, "initial")}) {
        SCOPED_TRACE(name + ": " + q);
        const Ran ran = exec_in(folder, q);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(sorted(ran.rows), sorted(expected));
      }
    }
  }
}

}  // namespace
}  // namespace oskel::tl
