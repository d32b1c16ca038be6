// Query text against a store: the tests that the optimizer rewrites (case-insensitive comparisons
// against a constant, some/every over constant arrays) answer alike in the store's queries and in
// its filter predicates, as their rewrites define, over events that have the member, lack it or
// hold another kind; a predicate over a very long constant array; and generated query texts that
// end in rows or an error, never a stop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/query_text_generator.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/compile_predicate.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value_slots.h"
#include "query_test_support.h"

namespace oskel::query {
namespace {

class QueryOutsideInput : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    // A level in two cases, or none; a number, or a string, or nothing.
    for (int i = 0; i < 90; ++i) {
      std::string e = "{\"i\":" + std::to_string(i);
      if (i % 3 == 0) e += ",\"@l\":\"Error\"";
      if (i % 3 == 1) e += ",\"@l\":\"information\"";
      if (i % 5 == 0) e += ",\"@l2\":5";
      if (i % 2 == 0) e += ",\"n\":" + std::to_string(i);
      if (i % 4 == 1) e += ",\"n\":\"x\"";
      events_.push_back(e + "}");
    }
    test_support::write_stream_events(store_, 0, {events_.begin(), events_.begin() + 45});
    test_support::write_stream_events(store_, 3, {events_.begin() + 45, events_.end()});
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  // How many events the filter predicate of `filter` matches.
  std::string predicate_count(std::string_view filter) {
    auto predicate = compile_predicate(store_, filter);
    EXPECT_TRUE(predicate) << filter << ": " << (predicate ? "" : predicate.error().full_message());
    if (!predicate) return "<failed>";
    int matched = 0;
    for (const std::string& e : events_) {
      if ((*predicate)->test(std::nullopt, e)) ++matched;
    }
    return std::to_string(matched);
  }

  std::string query_count(std::string_view where, std::string_view directives = "") {
    const std::string text =
        "select count(*) from stream where " + std::string(where) + std::string(directives);
    auto rows = test_support::query_rows(store_, text);
    EXPECT_TRUE(rows) << text.substr(0, 80) << ": " << (rows ? "" : rows.error().full_message());
    if (!rows || rows->size() != 1) return "<failed>";
    return rows->front();
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
  std::vector<std::string> events_;
};

TEST_F(QueryOutsideInput, RewrittenTestsAnswerAlikeInQueriesAndPredicates) {
  struct Case {
    std::string where;
    std::string count;
  };
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += (i ? "," : "") + std::to_string(i);
  const std::vector<Case> cases = {
      // 30 events say Error in some case; the other 60 say something else or nothing.
      {"ne_ci(@l, 'error')", "60"},
      {"ne_ci('ERROR', @l)", "60"},
      {"not eq_ci(@l, 'error')", "60"},
      {"eq_ci(@l, 'ERROR')", "30"},
      {"eq_ci(@l, 'informatioN') or ne_ci(@l2, '5')", "90"},  // @l2 is a number or missing
      // An unrolled every or some is a chain of and / or over the body: a body that gives no
      // boolean is not true, and over one element the call is the body itself.
      {"every([1], |x| n)", "0"},
      {"every([1, 2], |x| n)", "0"},
      {"some([1], |x| n)", "0"},
      {"some([1, 2, 3], |x| n)", "0"},
      {"every([1], |x| i > 40)", "49"},
      {"some([4, 5, 6], |x| x = n)", "2"},
      {"every([1, 2], |x| x < i)", "87"},
      {"some([" + thousand + "], |x| x = n)", "45"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predicate_count(c.where), c.count) << c.where.substr(0, 60);
    EXPECT_EQ(query_count(c.where), c.count) << c.where.substr(0, 60);
    EXPECT_EQ(query_count(c.where, " for no_cache, immediate"), c.count) << c.where.substr(0, 60);
  }
}

// A predicate and a query of about a megabyte: a some over 180,000 constants.
TEST_F(QueryOutsideInput, AVeryLongConstantArrayUnrollsWithinTheStack) {
  std::string elements;
  for (int i = 0; i < 180000; ++i) elements += (i ? "," : "") + std::to_string(i);
  const std::string where = "some([" + elements + "], |x| x = i)";
  EXPECT_EQ(predicate_count(where), "90");
  EXPECT_EQ(query_count(where), "90");
}

// Generated texts run to their end or fail with an error; none stops the query's thread.
TEST_F(QueryOutsideInput, GeneratedQueriesEndInRowsOrAnError) {
  queries::testing::QueryTextGenerator generator(391);
  int answered = 0;
  for (int i = 0; i < 700; ++i) {
    const std::string text = generator.next();
    try {
      auto rows = test_support::query_rows(store_, text);
      if (rows) {
        ++answered;
      } else {
        EXPECT_FALSE(rows.error().is(kPanicDomain)) << text << "\n" << rows.error().full_message();
      }
    } catch (const Panic& p) {
      ADD_FAILURE() << text << "\nstopped: " << p.message();
    }
  }
  EXPECT_GT(answered, 40);
}

}  // namespace
}  // namespace oskel::query
