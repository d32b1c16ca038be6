// A query's memory budget through the library's exports alone: a cursor hands out any number of
// rows within a small budget, with one worker thread and with two, since a row the host has
// moved past no longer counts against the query.

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "exports_library.h"
#include "oskel.h"

namespace oskel::c {
namespace {

using Library = ExportsLibrary;

constexpr int kEvents = 48'000;
constexpr std::uint32_t kBudget = 4u << 20;  // 4 MiB
constexpr std::size_t kTextBytes = 900;

class QueryBudgetExports : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // The events are written once, by the writer, and coalesced into column spans.
  static void SetUpTestSuite() {
    lib_ = new Library();
    ASSERT_NE(lib_->handle, nullptr) << dlerror();
    char dir[] = "/tmp/oskelc_query_budget_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = new std::string(dir);
    OskelStore* store = open(2, 0);
    ASSERT_NE(store, nullptr);
    OskelWriter* w = nullptr;
    for (int i = 0; i < kEvents; ++i) {
      if (w == nullptr) ASSERT_EQ(lib_->write_begin(store, &w), 0u) << lib_->last_message();
      std::string text(kTextBytes, static_cast<char>('a' + i % 26));
      text.replace(0, std::to_string(i).size(), std::to_string(i));
      const std::string e =
          "{\"@t\":\"2024-05-01T10:00:00Z\",\"@mt\":\"m\",\"Text\":\"" + text + "\"}";
      uint8_t key[16];
      // A second apart, over about half a day.
      const OskelId id{0, 0x08dc6a0000000000ull + static_cast<uint64_t>(i) * 10'000'000};
      ASSERT_EQ(
          lib_->write_put(w, Library::bytes("stream"), 6, id, Library::bytes(e), e.size(), key),
          0u)
          << lib_->last_message();
      if (i % 4000 == 3999 || i + 1 == kEvents) {
        ASSERT_EQ(lib_->write_commit(w), 0u) << lib_->last_message();
        ASSERT_EQ(lib_->write_end(w), 0u);
        w = nullptr;
      }
    }
    std::uint64_t rows = 0, bytes = 0;
    EXPECT_EQ(run(store, "exec sp_force_coalesce_all()", rows, bytes), "");
    EXPECT_EQ(lib_->store_close(store), 0u);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
    delete lib_;
    lib_ = nullptr;
  }

  // The store opened with `workers` worker threads and a query budget of `budget` bytes (0: the
  // default); null when it does not open.
  static OskelStore* open(std::uint32_t workers, std::uint32_t budget) {
    const std::string path = *dir_ + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = workers;
    limits.query_memory_budget = budget;
    OskelStore* store = nullptr;
    EXPECT_EQ(lib_->store_open(Library::bytes(path), path.size(), &limits, &store), 0u)
        << lib_->last_message();
    return store;
  }

  // Runs `text` to its end through a cursor, counting the rows and their bytes: "" or the
  // message that ended it.
  static std::string run(OskelStore* store, std::string_view text, std::uint64_t& rows,
                         std::uint64_t& bytes) {
    OskelCancellationToken* token = nullptr;
    EXPECT_EQ(lib_->cancellationtoken_create(&token), 0u);
    OskelQuery* q = nullptr;
    const OskelResult begun =
        lib_->query_begin(store, Library::bytes(text), text.size(), token, &q);
    EXPECT_EQ(lib_->cancellationtoken_release(token), 0u);
    if (begun != 0) return lib_->last_message();
    std::string failure;
    while (true) {
      const uint8_t* row = nullptr;
      size_t len = 0;
      const OskelResult r = lib_->query_next(q, &row, &len);
      if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
      if (r != 0) {
        failure = lib_->last_message();
        break;
      }
      ++rows;
      bytes += len;
    }
    lib_->query_end(q);
    return failure;
  }

  static Library* lib_;
  static std::string* dir_;
};

Library* QueryBudgetExports::lib_ = nullptr;
std::string* QueryBudgetExports::dir_ = nullptr;

TEST_P(QueryBudgetExports, ACursorHandsOutTenTimesItsBudget) {
  OskelStore* store = open(GetParam(), kBudget);
  ASSERT_NE(store, nullptr);
  std::uint64_t rows = 0, bytes = 0;
  EXPECT_EQ(run(store, "select this() from stream", rows, bytes), "");
  EXPECT_EQ(rows, static_cast<std::uint64_t>(kEvents));
  EXPECT_GE(bytes, std::uint64_t{10} * kBudget);
  EXPECT_EQ(lib_->store_close(store), 0u);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoWorkers, QueryBudgetExports, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace oskel::c
