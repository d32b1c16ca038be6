// The optimizer must never change what a query answers. Every query of a corpus runs twice over
// one small store whose events span several partitions: once `for initial`, which plans it
// without rewriting, and once as written, through every rewrite. Rows are compared as sequences
// where the query orders them and as multisets otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"

namespace oskel::query {
namespace {

enum class Compare {
  Multiset,  // rows in any order
  Sequence,  // the query orders its rows
  Count,     // a limit without an order: any rows, but as many
};

struct Case {
  std::string query;
  Compare compare = Compare::Multiset;
};

class OptimizerDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
    o.job_queue_timeout = std::chrono::seconds(5);
    o.store_path = dir_->path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = new runtime::NamespaceHandle(std::move(*store));
    // Six ticks apart from each other, so the read plans one partition each; the documents mix
    // levels, integers and decimals, arrays, missing members and escaped strings.
    int n = 0;
    for (std::uint64_t tick : {0, 2, 5, 9, 14, 20}) {
      std::vector<std::string> docs;
      for (int i = 0; i < 12; ++i, ++n) {
        static constexpr std::string_view kLevels[] = {"info", "warning", "error", "debug"};
        std::string doc =
            "{\"Level\":\"" + std::string(kLevels[n % 4]) + "\",\"n\":" + std::to_string(n);
        if (n % 5 != 0) doc += ",\"x\":" + std::to_string(n % 7) + "." + std::to_string(n % 3);
        if (n % 3 == 0) doc += ",\"arr\":[" + std::to_string(n) + ",\"a\",null]";
        // Escaped forms of the same texts: "a/bc" written with an escaped solidus, "abc" with a
        // \u escape, and a name holding the Kelvin sign.
        if (n % 4 == 1) doc += R"(,"s":"a\/bc")";
        if (n % 4 == 2) doc += R"(,"s":"a/bc")";
        if (n % 6 == 0) doc += R"(,"Name":"\u0061bc")";
        if (n % 6 == 3) doc += R"(,"Name":"abc")";
        if (n % 11 == 0 && n % 3 != 0) doc += R"(,"Name":"\u212Aelvin")";
        doc += "}";
        docs.push_back(std::move(doc));
      }
      write(tick, docs);
    }
  }

  static void TearDownTestSuite() {
    if (store_ != nullptr && *store_) assembly::StoreNamespace::close(*store_);
    delete store_;
    store_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static void write(std::uint64_t tick, const std::vector<std::string>& docs) {
    test_support::write_stream_events(*store_, tick, docs);
  }

  static Result<std::vector<std::string>> run(std::string_view text) {
    return test_support::query_rows(*store_, text);
  }

  static std::vector<std::string> ok(std::string_view text) {
    auto rows = run(text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{};
  }

  // `query` with its directives joined to `extra` (either may be empty).
  static std::string with_directive(const std::string& query, std::string_view extra) {
    const std::size_t at = query.find(" for ");
    if (at == std::string::npos) return query + " for " + std::string(extra);
    return query + ", " + std::string(extra);
  }

  static void compare(const Case& c) {
    SCOPED_TRACE(c.query);
    auto plain = run(with_directive(c.query, "initial"));
    auto optimized = run(c.query);
    ASSERT_TRUE(plain) << "for initial: " << plain.error().full_message();
    ASSERT_TRUE(optimized) << optimized.error().full_message();
    std::vector<std::string> a = *plain;
    std::vector<std::string> b = *optimized;
    switch (c.compare) {
      case Compare::Multiset:
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
        break;
      case Compare::Sequence: EXPECT_EQ(a, b); break;
      case Compare::Count: EXPECT_EQ(a.size(), b.size()); break;
    }
  }

  // The id of the `k`th event in id order, as query text.
  static std::string id_at(std::size_t k) {
    std::vector<std::string> ids = ok("select id() from stream");
    std::sort(ids.begin(), ids.end(), [](const std::string& x, const std::string& y) {
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return k < ids.size() ? ids[k] : "0";
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline runtime::NamespaceHandle* store_ = nullptr;
};

TEST_F(OptimizerDifferential, ReductionsAndFilters) {
  const std::vector<Case> cases = {
      {"select count(*) from stream"},
      {"select count(*), sum(n), min(n), max(n), mean(x) from stream"},
      {"select count(*) from stream where Level = 'error'"},
      {"select count(*) from stream where Level = 'error' and n = 2"},
      {"select count(*) from stream where Level = 'error' and n = 3"},
      {"select n, Level from stream where n > 10 and Level <> 'info'"},
      {"select n, x from stream where x > 2"},
      {"select last(n), count(*) from stream"},
      {"select first(n) from stream"},
      {"select last(x) from stream"},
      {"select any(n > 70), all(n >= 0), any(n > 71) from stream"},
      {"select n + 1, 'c', Level from stream where n < 8"},
      {"select arr from stream where n > 30"},
      {"select n from stream limit 5", Compare::Count},
      {"select count(*) from stream where n > 1000"},
  };
  for (const Case& c : cases) compare(c);
}

TEST_F(OptimizerDifferential, OrderingsAndMixedReducers) {
  // Timestamps are not unique, nor are they with the level: a sort on them keeps a last key that
  // decides every tie (the order among tied rows is free), and compares as a multiset without it.
  const std::vector<Case> cases = {
      {"select n, Level from stream order by timestamp(id()), Level, n", Compare::Sequence},
      {"select n, Level from stream order by timestamp(id()), Level"},
      {"select n from stream order by id() limit 5", Compare::Sequence},
      {"select n from stream order by id() desc limit 3", Compare::Sequence},
      {"select n from stream order by n desc limit 10", Compare::Sequence},
      {"select last(x), percentile(n, 50, 1) from stream"},
      {"select Level, count(*) from stream group by Level"},
      {"select Level from stream group by Level"},
  };
  for (const Case& c : cases) compare(c);
  // And the orders are the ones asked for, with or without the rewrites.
  const std::vector<std::pair<std::string, std::vector<std::string>>> ordered = {
      {"select n from stream order by id() limit 5", {"0", "1", "2", "3", "4"}},
      {"select n from stream order by id() desc limit 3", {"71", "70", "69"}},
      {"select n from stream order by n desc limit 4", {"71", "70", "69", "68"}},
  };
  for (const auto& [query, rows] : ordered) {
    EXPECT_EQ(ok(query), rows) << query;
    EXPECT_EQ(ok(with_directive(query, "initial")), rows) << query;
  }
  // Twelve events per level.
  EXPECT_EQ(
      ok("select Level, count(*) from stream group by Level order by Level"),
      (std::vector<std::string>{"\"debug\" 18", "\"error\" 18", "\"info\" 18", "\"warning\" 18"}));
}

TEST_F(OptimizerDifferential, ColumnPruningAndConstantColumns) {
  const std::vector<Case> cases = {
      // Constant read columns written into the reducers, filters and transforms above them.
      {"select count(*) from stream having count(*) > 1"},
      {"select sum(1) from stream where n > 10"},
      {"select max(n), 'k' from stream"},
      {"select first(n), 'k' from stream"},
      {"select sum(n) + 1, 'k', count(*) from stream where Level = 'warning'"},
      {"select count(*), min(n) from stream having max(n) > 3"},
      // A narrowing transform in front of the limit.
      {"select min(n) from stream having count(*) > 1 limit 1"},
      {"select min(n) from stream having count(*) > 1000 limit 1"},
      {"select 'x', count(*) from stream group by 'x', Level"},
      {"select percentile(n, 50) from stream group by Level"},
      {"select n, 'k' from stream order by n limit 3", Compare::Sequence},
      {"select 'k', n from stream where n < 20 order by n", Compare::Sequence},
      {"select Level from stream group by Level, n having count(*) > 0"},
      {"select n from stream order by id() desc, Level limit 5", Compare::Sequence},
      {"select n from stream where n > 5 order by Level, n limit 7", Compare::Sequence},
      // Rows tie on `n`, so the order inside a tie is free.
      {"select unnest(arr), 'k', n from stream lateral unnest(arr) order by n limit 6"},
  };
  for (const Case& c : cases) compare(c);
}

TEST_F(OptimizerDifferential, GapFilledWindows) {
  // The events lie in minutes 0, 1, 3, 5, 7 and 10 of the first twelve; every other minute of the
  // filled range answers a zero count, with the rewrites (a streaming fill) and without.
  const std::string minute = "interval(0, 600000000, timestamp(id()))";
  const std::string grouped = "select " + minute + ", count(*) from stream";
  const std::string fill = " for fill(0, 7200000000, 0, 600000000)";
  const std::vector<Case> cases = {
      {grouped + " group by " + minute + fill, Compare::Sequence},
      {grouped + " where Level = 'error' group by " + minute + fill, Compare::Sequence},
      {grouped + " where n > 1000 group by " + minute + fill, Compare::Sequence},
  };
  for (const Case& c : cases) compare(c);
  std::vector<std::string> filled;
  for (int m = 0; m < 12; ++m) {
    const bool held = m == 0 || m == 1 || m == 3 || m == 5 || m == 7 || m == 10;
    filled.push_back(std::to_string(m * 600000000ll) + (held ? " 12" : " 0"));
  }
  EXPECT_EQ(ok(cases[0].query), filled);
  EXPECT_EQ(ok(with_directive(cases[0].query, "initial")), filled);
}

TEST_F(OptimizerDifferential, EscapedStringsAndFragments) {
  // A fragment may reject only records that cannot match: escaped forms must still be found.
  const std::vector<Case> cases = {
      {"select n from stream where s = 'a/bc'"},
      {"select n from stream where this().Name = 'abc'"},
      {"select n from stream where Name = 'abc'"},
      {"select n from stream where contains_ci(Name, 'kelvin')"},
      {"select count(*) from stream where s = 'a/bc' and Level = 'warning'"},
  };
  for (const Case& c : cases) compare(c);
  // And the rows are the ones written, not only the same both ways.
  EXPECT_EQ(ok("select count(*) from stream where s = 'a/bc'"), std::vector<std::string>{"36"});
  EXPECT_EQ(ok("select count(*) from stream where Name = 'abc'"), std::vector<std::string>{"24"});
}

TEST_F(OptimizerDifferential, IdBoundsAcrossPartitions) {
  const std::string lo = id_at(10);
  const std::string hi = id_at(50);
  const std::vector<Case> cases = {
      {"select n from stream where id() >= " + lo + " and id() < " + hi},
      {"select n from stream where id() = " + lo},
      {"select n from stream where id() > " + hi + " and id() < " + lo},
      {"select count(*) from stream where id() < " + hi},
  };
  for (const Case& c : cases) compare(c);
  EXPECT_EQ(ok("select count(*) from stream where id() >= " + lo + " and id() < " + hi),
            std::vector<std::string>{"40"});
}

TEST_F(OptimizerDifferential, DifferentlyBoundedCachedCounts) {
  // With a fixed clock old partitions are cacheable; two counts bounded differently over the same
  // partitions must not answer from one another's entries.
  const std::string a = id_at(5);
  const std::string b = id_at(30);
  const std::string now = " for fixed_now(638397614451234567)";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ok("select count(*) from stream where id() >= " + a + now),
              std::vector<std::string>{"67"});
    EXPECT_EQ(ok("select count(*) from stream where id() >= " + b + now),
              std::vector<std::string>{"42"});
  }
  compare({"select count(*) from stream where id() >= " + a + now});
  compare({"select count(*) from stream where id() >= " + b + now});
}

TEST_F(OptimizerDifferential, SystemTablesWithIdFilters) {
  std::vector<std::string> ids = ok("select id() from sys_files");
  ASSERT_FALSE(ids.empty());
  const std::vector<Case> cases = {
      {"select id() from sys_files"},
      {"select id() from sys_files where id() = " + ids.front()},
      {"select count(*) from sys_files where id() > " + ids.front()},
  };
  for (const Case& c : cases) compare(c);
  EXPECT_EQ(ok("select id() from sys_files where id() = " + ids.front()),
            std::vector<std::string>{ids.front()});
}

}  // namespace
}  // namespace oskel::query
