// Member paths below the top level of stored events: a store made by `ingest`, queried with the
// statements of `exec` (its plain row form), answers every path as `filter` answers it over the
// same lines, whether the read takes its members as source columns (optimized, partition by
// partition or `for immediate` in one serial read) or reads whole documents (`for initial`).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/tl/console/run_statement.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/members.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

// Two files of events over four days, so that the store holds several coalesced partitions.
// Member "row" numbers the events; the others nest objects and arrays, repeat names at other
// depths, and use names with spaces, quotation marks, backslashes, tabs, dots and non-ASCII
// letters (escaped in the text, so that the stored payloads escape them in their own way).
const char* const kFirstFile =
    R"({"@t":"2026-01-01T00:00:00Z","row":1,"a":{"b":1},"x y":2,"c":[{"d":3}]})"
    "\n"
    R"({"@t":"2026-01-01T09:00:00Z","row":2,"a":{"b":2,"e":{"f":"deep"}},"x y":3,"c":[{"d":4},{"d":3}]})"
    "\n"
    R"({"@t":"2026-01-01T18:00:00Z","row":3,"a":[{"b":1}],"q\"uote":{"k":5},"\u00e9":{"n":6}})"
    "\n"
    R"({"@t":"2026-01-02T03:00:00Z","row":4,"a":1,"Request":{"Host":"example.com","Path":"/x"}})"
    "\n"
    R"({"@t":"2026-01-02T12:00:00Z","row":5,"a":{"b":{"c":true},"e":{"f":"deep"}},"tab\tname":{"v":1},"x y":{"z":2}})"
    "\n";
const char* const kSecondFile =
    R"({"@t":"2026-01-02T21:00:00Z","row":6,"a":{"e":{"f":"other"},"b":1},"Request":{"Host":"other.org"},"a\\b":{"c":7}})"
    "\n"
    R"({"@t":"2026-01-03T06:00:00Z","row":7,"b":{"a":{"b":1}},"a.b":1})"
    "\n"
    R"({"@t":"2026-01-03T15:00:00Z","row":8,"a":{"b":null},"c":[]})"
    "\n"
    R"({"@t":"2026-01-04T00:00:00Z","row":9,"a":{"b":1,"bb":{"b":2}},"x y":2,"c":{"d":3}})"
    "\n"
    R"({"@t":"2026-01-04T09:00:00Z","row":10,"a":{"x":{"b":5},"b":3},"Request":{"Host":"example.com"}})"
    "\n";

class QueryMemberPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir_->path()).status, 0);
    int n = 0;
    for (const char* text : {kFirstFile, kSecondFile}) {
      const std::string name = "events" + std::to_string(n++) + ".clef";
      std::ofstream(dir_->path() / name, std::ios::binary) << text;
      const auto ingested = run_utility({"ingest", "s.oskel", "-i", name}, {}, dir_->path());
      ASSERT_EQ(ingested.status, 0) << ingested.err;
    }
    assembly::StoreNamespaceOptions options;
    options.worker_threads = 2;
    options.store_path = dir_->path() / "s.oskel";
    auto opened = assembly::StoreNamespace::open(options);
    ASSERT_TRUE(opened) << opened.error().full_message();
    store_ = new runtime::NamespaceHandle(std::move(*opened));
  }
  static void TearDownTestSuite() {
    if (store_ != nullptr) {
      assembly::StoreNamespace::close(*store_);
      store_->release();
      delete store_;
      store_ = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }

  // The rows of a statement in the plain form of `exec`, one text per row.
  static std::vector<std::string> exec(const std::string& statement) {
    std::ostringstream out;
    auto ran = run_statement(*store_, statement, /*rich=*/false, /*colour=*/false, out);
    EXPECT_TRUE(ran) << statement << "\n" << ran.error().full_message();
    std::vector<std::string> rows;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  // The "row" numbers of the lines that `filter` passes, in ascending order.
  static std::vector<std::string> filtered(const std::string& predicate) {
    const auto run =
        run_utility({"filter", "-q", predicate}, std::string(kFirstFile) + kSecondFile);
    EXPECT_EQ(run.status, 0) << predicate << "\n" << run.err;
    std::vector<int> rows;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      auto doc = value::parse_json_bytes(line);
      EXPECT_TRUE(doc) << line;
      if (!doc) continue;
      const value::Value* row = value::member_value(doc->as_members(), "row");
      EXPECT_TRUE(row != nullptr && row->is_decimal()) << line;
      if (row != nullptr && row->is_decimal())
        rows.push_back(static_cast<int>(row->as_decimal().coefficient()));
    }
    return sorted(rows);
  }

  static std::vector<std::string> sorted(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (int r : rows) out.push_back(std::to_string(r));
    return out;
  }
  static std::vector<std::string> sorted_rows(const std::vector<std::string>& texts) {
    std::vector<int> rows;
    for (const std::string& t : texts) rows.push_back(std::stoi(t));
    return sorted(rows);
  }

  static TempDir* dir_;
  static runtime::NamespaceHandle* store_;
};

TempDir* QueryMemberPaths::dir_ = nullptr;
runtime::NamespaceHandle* QueryMemberPaths::store_ = nullptr;

// How a read takes its members: source columns partition by partition, source columns in one
// serial read, whole documents.
constexpr const char* kReadForms[] = {"", " for immediate", " for initial"};

// Every predicate selects the same events as the filter, through the source-column read and the
// whole-document read, as rows and as a count.
TEST_F(QueryMemberPaths, PredicatesOverNestedMembersAgreeWithTheFilter) {
  struct Case {
    std::string predicate;
    std::vector<std::string> rows;  // what the filter answers, checked by hand
  };
  const Case cases[] = {
      // A path whose parent is not read itself.
      {"a.b = 1", {"1", "6", "9"}},
      {"a['b'] = 1", {"1", "6", "9"}},
      {"a.b = 3", {"10"}},
      {"a.x.b = 5", {"10"}},
      {"a.bb.b = 2", {"9"}},
      {"a.b.c = true", {"5"}},
      {"a.e.f = 'deep'", {"2", "5"}},
      {"b.a.b = 1", {"7"}},
      {"Request.Host = 'example.com'", {"4", "10"}},
      {"nosuch.b = 1", {}},
      // Quoted names: spaces, quotation marks, dots, non-ASCII letters, tabs, backslashes.
      {"this()['x y'] = 2", {"1", "9"}},
      {"this()['x y'].z = 2", {"5"}},
      {"this()['q\"uote'].k = 5", {"3"}},
      {"this()['a.b'] = 1", {"7"}},
      {"this()['\xc3\xa9'].n = 6", {"3"}},
      {"this()['tab\tname'].v = 1", {"5"}},
      // Query texts take a backslash as it stands.
      {"this()['a\\b'].c = 7", {"6"}},
      // Arrays end a path: an index into the member, or a member access on an array.
      {"c[0].d = 3", {"1"}},
      {"c[1].d = 3", {"2"}},
      {"c.d = 3", {"9"}},
      // Paths whose parent is read too, in the same expression.
      {"a.b = 1 and a.e.f = 'other'", {"6"}},
      {"a = 1 or a.b = 1", {"1", "4", "6", "9"}},
      {"a.b = 1 or this()['a.b'] = 1 or b.a.b = 1", {"1", "6", "7", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    const std::vector<std::string> expected = filtered(c.predicate);
    ASSERT_EQ(expected, c.rows);
    const std::string count = std::to_string(expected.size());
    for (const char* directive : kReadForms) {
      SCOPED_TRACE(directive);
      const std::string where = " from stream where " + c.predicate + directive;
      EXPECT_EQ(sorted_rows(exec("select row" + where)), expected);
      EXPECT_EQ(exec("select count(*)" + where), std::vector<std::string>{count});
    }
  }
}

// Projected paths read the values a whole-document read gives, alone or beside their parents,
// and beside a condition over other members.
TEST_F(QueryMemberPaths, ProjectedNestedMembersAreRead) {
  EXPECT_EQ(exec("select a.b from stream where row = 1"), std::vector<std::string>{"1"});
  EXPECT_EQ(exec("select a, a.b, this()['x y'], c[0].d from stream where row = 1"),
            std::vector<std::string>{"{\"b\":1}, 1, 2, 3"});
  EXPECT_EQ(exec("select this()['q\"uote'].k, this()['\xc3\xa9'].n from stream where row = 3"),
            std::vector<std::string>{"5, 6"});
  EXPECT_EQ(exec("select Request.Host from stream where Request.Path = '/x'"),
            std::vector<std::string>{"\"example.com\""});

  const char* const projections[] = {
      "a.b",
      "a['b']",
      "this()['x y']",
      "this()['x y'].z",
      "c[0].d",
      "a.e.f",
      "a.b.c",
      "this()['q\"uote'].k",
      "Request.Host",
      "b.a.b",
      "this()['a.b']",
      "this()['tab\tname'].v",
      "this()['a\\b'].c",
      // With the parent read too.
      "a, a.b",
      "a.e, a.e.f, a.b",
      "Request, Request.Host",
      "c, c[0].d",
  };
  const char* const conditions[] = {"", " where row > 0", " where a.b = 1", " where a.e.f = 'deep'",
                                    " where Request.Host <> null or this()['x y'] = 2"};
  for (const char* projection : projections) {
    for (const char* condition : conditions) {
      const std::string statement =
          std::string("select row, ") + projection + " from stream" + condition;
      SCOPED_TRACE(statement);
      std::vector<std::string> whole = exec(statement + " for initial");
      std::sort(whole.begin(), whole.end());
      for (const char* directive : {"", " for immediate"}) {
        std::vector<std::string> optimized = exec(statement + directive);
        std::sort(optimized.begin(), optimized.end());
        EXPECT_EQ(optimized, whole) << directive;
      }
    }
  }
}

// The reported case through the utility itself: one event ingested, each statement run by
// `exec`, each answer checked against `filter` over the same line.
TEST(QueryMemberPathsProgram, OneIngestedEventAnswersItsNestedMembers) {
  TempDir t;
  const std::string line = R"({"@t":"2026-01-01T00:00:00Z","a":{"b":1},"x y":2,"c":[{"d":3}]})"
                           "\n";
  std::ofstream(t.path() / "event.clef", std::ios::binary) << line;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const auto ingested = run_utility({"ingest", "s.oskel", "-i", "event.clef"}, {}, t.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  auto exec = [&](const std::string& statement) {
    const auto run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, t.path());
    EXPECT_EQ(run.status, 0) << statement << "\n" << run.err;
    return run.out;
  };
  for (const char* predicate : {"a.b = 1", "a['b'] = 1", "this()['x y'] = 2", "c[0].d = 3"}) {
    SCOPED_TRACE(predicate);
    EXPECT_EQ(run_utility({"filter", "-q", predicate}, line).out.size(), line.size());
    EXPECT_EQ(exec(std::string("select count(*) from stream where ") + predicate), "1\n");
  }
  EXPECT_EQ(exec("select a.b from stream"), "1\n");
  EXPECT_EQ(exec("select a, a.b from stream"), "{\"b\":1}, 1\n");
}

}  // namespace
}  // namespace oskel::tl
