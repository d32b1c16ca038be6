// The pre-filters the optimizer gives reads of the event stream, end to end: the byte filter of a
// condition's text fragment and the index instruction of a declared index. Neither may change a
// query's rows: every query is run planned `for initial` (no pass runs) and planned in full, over
// events spread across several partitions whose texts JSON wrote with escapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::query {
namespace {

class QueryPrefilter : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  // The raw texts as events of tick `tick`, in order.
  void write(std::uint64_t tick, const std::vector<std::string>& texts) {
    test_support::write_stream_events(store_, tick, texts);
  }

  Result<std::vector<std::string>> run(std::string_view text) {
    return test_support::query_rows(store_, text);
  }

  std::vector<std::string> ok(std::string_view text) {
    auto rows = run(text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }

  // The single text of an explain answer (the sink keeps it as JSON).
  std::string explained(std::string_view query) {
    std::vector<std::string> rows = ok(query);
    if (rows.size() != 1) return "";
    auto text = value::parse_json_bytes(rows.front());
    return text && text->is_string() ? std::string(text->as_str()) : "";
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(QueryPrefilter, OptimizedReadsGiveTheRowsOfUnoptimizedOnes) {
  // Three partitions; every text a condition below looks for also occurs written with escapes.
  write(0, {R"({"n":1,"X":"a/bc","Name":"abc","a":1,"b":2})",
            // JSON may escape a slash: this text holds no "a/bc" and no \u escape.
            R"({"n":2,"X":"a\/bc","Path":"\/usr\/lib","a":1,"b":3})",
            R"({"n":12,"Name":"\u0061bc"})", R"({"n":3,"X":"abc","Name":"ABC","a":2,"b":2})"});
  write(4, {"{\"n\":4,\"Name\":\"\xE2\x84\xAA"
            "elvin\",\"a\":1,\"b\":2}",
            R"({"n":5,"Name":"\u212Aelvin","Other":"xABCx"})",
            "{\"n\":6,\"Name\":\"ma\xC5\xBF\xC5\xBF\",\"a\":[1],\"b\":2}"});
  write(9, {R"({"n":7,"Name":"quo\"te and more","a":"1"})",
            R"({"n":8,"Name":"tab\there","X":"a\u002fbc"})",
            R"({"n":9,"@mt":"User {U} logged in","U":"ann"})",
            R"({"n":10,"@m":"User ann logged\u0020in"})", R"({"n":11,"Name":"nothing to see"})"});
  // An index on `a`, so that the equalities on it get an instruction.
  ASSERT_TRUE(run("exec sp_declare_index(26, 'stream', 'hashmap4', 'murmur3', 'a')"));

  const std::vector<std::string_view> conditions = {
      "X = 'a/bc'",
      "contains(Path, '/usr/lib')",
      "Name = 'abc'",
      "contains_ci(Name, 'kelvin')",
      "contains_ci(Name, 'ss')",
      "startswith_ci(Name, 'KEL')",
      "Name = 'abc' or contains(Other, 'ABC')",
      "Name = 'quo\"te and more'",
      "Name = 'tab\there'",
      "contains(coalesce(@m, @mt), 'logged in')",
      "coalesce(@m, @mt) = 'User ann logged in'",
      "a = 1 and b = 2",
      "a = 1 or X = 'a/bc'",
      "n > 3 and Name = 'nothing to see'",
  };
  for (std::string_view c : conditions) {
    const std::string query = "select n from stream where " + std::string(c);
    std::vector<std::string> optimized = ok(query);
    std::vector<std::string> initial = ok(query + " for initial");
    std::sort(optimized.begin(), optimized.end());
    std::sort(initial.begin(), initial.end());
    EXPECT_EQ(optimized, initial) << query;
    EXPECT_FALSE(initial.empty()) << query;
    // Counting reads through the same filters.
    const std::string count = "select count(*) from stream where " + std::string(c);
    EXPECT_EQ(ok(count), ok(count + " for initial")) << count;
  }
  EXPECT_EQ(ok("select count(*) from stream where X = 'a/bc'"), std::vector<std::string>{"3"});
  EXPECT_EQ(ok("select n from stream where contains(Path, '/usr/lib')"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(ok("select count(*) from stream where contains_ci(Name, 'kelvin')"),
            std::vector<std::string>{"2"});

  // The filters are there: the plans name the fragment and the declared index (26 is 1a).
  const std::string fragments = explained("explain select n from stream where X = 'a/bc'");
  EXPECT_NE(fragments.find("fragments: [/a\\/bc/, /\\\\/]\n"), std::string::npos) << fragments;
  EXPECT_NE(fragments.find(" - create fragments\n"), std::string::npos) << fragments;
  const std::string index = explained("explain select n from stream where a = 1 and b = 2");
  EXPECT_NE(index.find("index: 1a["), std::string::npos) << index;
  EXPECT_NE(index.find(" - choose expression equality indexes\n"), std::string::npos) << index;
  EXPECT_EQ(explained("explain select n from stream where a = 1 for initial").find("index:"),
            std::string::npos);

  // A delete gets the same filter.
  EXPECT_NE(explained("explain delete from stream where X = 'a/bc'")
                .find("fragments: [/a\\/bc/, /\\\\/]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace oskel::query
