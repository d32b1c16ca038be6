// Query and filter texts through the library's exports alone, as a host hands them over: texts
// that planning cannot take come back as a validation or syntax error with a message, never as a
// panic; the case-insensitive and iteration tests that the optimizer rewrites answer alike in a
// query and in a predicate; a predicate of about a megabyte compiles and tests.

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "exports_library.h"
#include "oskel.h"

namespace oskel::c {
namespace {

using Library = ExportsLibrary;

class QueryTextExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    char dir[] = "/tmp/oskelc_query_text_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string path = dir_ + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 2;
    ASSERT_EQ(lib_.store_open(Library::bytes(path), path.size(), &limits, &store_), 0u)
        << lib_.last_message();
    // Six events: a level in two cases or none, a number or nothing.
    OskelWriter* w = nullptr;
    ASSERT_EQ(lib_.write_begin(store_, &w), 0u);
    for (int i = 0; i < 6; ++i) {
      std::string e = "{\"@t\":\"2024-05-01T10:00:0" + std::to_string(i) + "Z\",\"@mt\":\"m\"";
      if (i % 3 == 0) e += ",\"@l\":\"ERROR\"";
      if (i % 3 == 1) e += ",\"@l\":\"warning\"";
      if (i % 2 == 0) e += ",\"n\":" + std::to_string(i);
      e += "}";
      events_.push_back(e);
      uint8_t key[16];
      const OskelId id{0, 0x08dc6a0000000001ull + static_cast<uint64_t>(i)};
      ASSERT_EQ(
          lib_.write_put(w, Library::bytes("stream"), 6, id, Library::bytes(e), e.size(), key), 0u)
          << lib_.last_message();
    }
    ASSERT_EQ(lib_.write_commit(w), 0u) << lib_.last_message();
    ASSERT_EQ(lib_.write_end(w), 0u);
  }
  void TearDown() override {
    if (store_ != nullptr) EXPECT_EQ(lib_.store_close(store_), 0u);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The result kind of running `text` to its end, with the first column of every row after
  // "ok", or the message after the error's kind.
  // A query's token is cancelled when the query ends: each query has its own.
  std::string run(std::string_view text) {
    OskelCancellationToken* token = nullptr;
    EXPECT_EQ(lib_.cancellationtoken_create(&token), 0u);
    OskelQuery* q = nullptr;
    OskelResult r = lib_.query_begin(store_, Library::bytes(text), text.size(), token, &q);
    const std::string failure =
        r != 0 ? std::to_string(OSKEL_RESULT_KIND(r)) + ": " + lib_.last_message() : "";
    EXPECT_EQ(lib_.cancellationtoken_release(token), 0u);  // the query holds its own reference
    if (r != 0) return failure;
    std::string out = "ok";
    while (true) {
      const uint8_t* row = nullptr;
      size_t len = 0;
      r = lib_.query_next(q, &row, &len);
      if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
      if (r != 0) {
        out = std::to_string(OSKEL_RESULT_KIND(r)) + ": " + lib_.last_message();
        break;
      }
      if (len >= 5 && row[0] == 3)
        out += " " + std::string(reinterpret_cast<const char*>(row) + 5, len - 5);
    }
    lib_.query_end(q);
    return out;
  }

  // How many events the predicate of `filter` matches, or the error's kind and message.
  std::string matches(std::string_view filter) {
    OskelPredicate* p = nullptr;
    OskelResult r = lib_.predicate_create(store_, Library::bytes(filter), filter.size(), &p);
    if (r != 0) return std::to_string(OSKEL_RESULT_KIND(r)) + ": " + lib_.last_message();
    int n = 0;
    for (const std::string& e : events_) {
      uint8_t is_match = 0;
      EXPECT_EQ(lib_.predicate_test_anonymous(p, Library::bytes(e), e.size(), &is_match), 0u);
      n += is_match;
    }
    EXPECT_EQ(lib_.predicate_release(p), 0u);
    return std::to_string(n);
  }

  Library lib_;
  std::string dir_;
  OskelStore* store_ = nullptr;
  std::vector<std::string> events_;
};

TEST_F(QueryTextExports, TextsPlanningCannotTakeAreValidationErrors) {
  const std::string validation = std::to_string(OSKEL_VALIDATION_ERROR) + ": ";
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"select 1 for index('1a')",
       validation + "`for index` may only be used on queries that read from a source"},
      {"select for index('1')",
       validation + "`for index` may only be used on queries that read from a source"},
      {"select top(@mt, 1.5) from stream",
       validation +
           "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select top(@mt, -1) from stream",
       validation +
           "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select top(@mt, 99999999999999999999) from stream",
       validation +
           "second argument to function `top` must be a whole number representable in 64 bits"},
      {"select n, bottom(@mt, 18446744073709551616) from stream group by n",
       validation +
           "second argument to function `bottom` must be a whole number representable in 64 bits"},
      {"select count(*) from stream for index('1'), index('2')",
       validation + "`for index` may only be given once"},
      {"select top(n, 2) from stream", "ok"},
  };
  for (const Case& c : cases) {
    const std::string got = run(c.text);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text << "\n" << got;
  }
}

TEST_F(QueryTextExports, RewrittenTestsAnswerAlikeInQueriesAndPredicates) {
  struct Case {
    std::string_view filter;
    std::string_view count;
  };
  const Case cases[] = {
      {"ne_ci(@l, 'error')", "4"},  // two warnings and two events without a level
      {"eq_ci(@l, 'Error')", "2"}, {"ne_ci(n, 'x')", "6"},  // a number or nothing: never the text
      {"every([1], |x| n)", "0"},  {"some([1, 2], |x| n)", "0"}, {"every([1, 2], |x| n >= 0)", "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.filter), c.count) << c.filter;
    EXPECT_EQ(run("select count(*) from stream where " + std::string(c.filter)),
              "ok " + std::string(c.count))
        << c.filter;
  }
}

TEST_F(QueryTextExports, APredicateOfAMegabyteCompiles) {
  std::string elements;
  for (int i = 0; i < 180000; ++i) elements += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(matches("some([" + elements + "], |x| x = n)"), "3");
  EXPECT_EQ(run("select count(*) from stream where some([" + elements + "], |x| x = n)"), "ok 3");
}

// A delete runs through the same exports: it answers no row, and later queries see exactly the
// events it left; a delete the planner refuses changes nothing.
TEST_F(QueryTextExports, DeletesRunThroughTheExports) {
  EXPECT_EQ(run("delete from stream where @l = 'ERROR'"), "ok");
  EXPECT_EQ(run("select count(*) from stream"), "ok 4");
  EXPECT_EQ(run("select count(*) from stream where @l = 'ERROR'"), "ok 0");
  EXPECT_NE(run("delete from stream where"), "ok");
  EXPECT_EQ(run("select count(*) from stream"), "ok 4");
  EXPECT_EQ(run("delete from stream where n >= 4"), "ok");
  EXPECT_EQ(run("select count(*) from stream"), "ok 3");
  EXPECT_EQ(run("delete from stream"), "ok");
  EXPECT_EQ(run("select count(*) from stream"), "ok 0");
}

}  // namespace
}  // namespace oskel::c
