// What a query's memory budget holds back, through `exec --plain` over a store made by `ingest`
// and opened with a small budget: a scan may hand out any number of rows, as they leave for the
// output they no longer count against the query, with one worker thread and with two; and a
// grouped percentile beside another reduction keeps the values it ranks, not the rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/alloc.h"
#include "oskel/tl/console/exec_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::TempDir;

constexpr int kEvents = 45'000;
constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;  // 4 MiB
// Every event carries a text of its own this long.
constexpr std::size_t kTextBytes = 900;

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Output that is counted and dropped past its first few kilobytes: holding it would charge the
// query's account.
class CountingOutput final : public std::streambuf {
 public:
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::string kept;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) lines += s[i] == '\n';
    const std::size_t room = kept.size() < kKept ? kKept - kept.size() : 0;
    kept.append(s, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    bytes += static_cast<std::uint64_t>(n);
    return n;
  }

 private:
  static constexpr std::size_t kKept = 4096;
};

class QueryBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the utility does before it opens a store: the accounts' checks take effect.
    runtime::enable_memory_tracking();
    dir_ = new TempDir();
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    std::vector<std::string> parts(2);
    for (int i = 0; i < kEvents; ++i) {
      std::string text(kTextBytes, static_cast<char>('a' + i % 26));
      text.replace(0, std::to_string(i).size(), std::to_string(i));
      const int day = 1 + i * 3 / kEvents;
      const int second = i % 86400;
      parts[i * 2 / kEvents] += "{\"@t\":\"2026-03-0" + std::to_string(day) + "T" +
                                two(second / 3600) + ":" + two(second / 60 % 60) + ":" +
                                two(second % 60) + "." + std::to_string(1000 + i % 1000).substr(1) +
                                "Z\",\"@mt\":\"served\",\"Method\":\"" + methods[i % 4] +
                                "\",\"Elapsed\":" + std::to_string(i) + "." +
                                std::to_string(i % 7) + ",\"Text\":\"" + text + "\"}\n";
    }
    ASSERT_EQ(testing::ingest_in_parts(dir_->path(), parts), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs `statement` through the exec command over the store opened with the small budget and
  // `workers` worker threads: the command's outcome text ("" on success) and its output.
  static std::string exec(const std::string& statement, std::uint64_t workers,
                          CountingOutput& counted) {
    assembly::StoreNamespaceOptions options;
    options.worker_threads = workers;
    options.query_working_set_limit = kBudget;
    // The working set is checked every few rows, not only every few thousand.
    options.max_check_interval = 64;
    options.store_path = dir_->path() / "s.oskel";
    auto opened = assembly::StoreNamespace::open(options);
    if (!opened) return opened.error().full_message();
    runtime::NamespaceHandle store = std::move(*opened);
    std::string outcome;
    {
      std::ostream out(&counted);
      ExecOptions exec;
      exec.query = statement;
      exec.plain = true;
      auto ran = run_exec_command(store, exec, out);
      if (!ran) outcome = ran.error().action + ": " + ran.error().source.full_message();
    }
    assembly::StoreNamespace::close(store);
    return outcome;
  }

  static TempDir* dir_;
};

TempDir* QueryBudget::dir_ = nullptr;

TEST_F(QueryBudget, AScanHandsOutTenTimesItsBudgetWithOneOrTwoWorkers) {
  for (std::uint64_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    CountingOutput counted;
    EXPECT_EQ(exec("select this() from stream", workers, counted), "");
    EXPECT_EQ(counted.lines, static_cast<std::uint64_t>(kEvents));
    EXPECT_GE(counted.bytes, 10 * kBudget);
  }
}

TEST_F(QueryBudget, AGroupedPercentileBesideOtherReductionsKeepsValuesNotRows) {
  // Every Elapsed is distinct: the percentile ranks one value per event. A row of the scan is
  // about a kilobyte; only the values, some tens of bytes an event at most, fit the budget.
  const char* methods[] = {"DELETE", "GET", "POST", "PUT"};
  const int method_of[] = {3, 0, 1, 2};  // the events' i % 4 of each method, in name order
  std::string alone_form, counted_form, extremes_form;
  for (int m = 0; m < 4; ++m) {
    std::vector<int> values;
    for (int i = method_of[m]; i < kEvents; i += 4) values.push_back(i);
    const std::size_t rank = (99 * values.size() + 99) / 100;
    const auto shown = [](int v) {
      return std::to_string(v) + "." + std::to_string(v % 7);
    };
    const std::string name = "\"" + std::string(methods[m]) + "\", ";
    alone_form += name + shown(values[rank - 1]) + "\n";
    counted_form += name + std::to_string(values.size()) + ", " + shown(values[rank - 1]) + "\n";
    extremes_form += name + shown(values[rank - 1]) + ", " + shown(values.back()) + ", " +
                     std::to_string(values.size()) + "\n";
  }
  struct Case {
    const char* statement;
    const std::string& expected;
  };
  const Case cases[] = {
      {"select Method, percentile(Elapsed, 99) from stream group by Method order by Method",
       alone_form},
      {"select Method, count(*), percentile(Elapsed, 99) from stream group by Method "
       "order by Method",
       counted_form},
      {"select Method, percentile(Elapsed, 99), max(Elapsed), count(*) from stream "
       "group by Method order by Method",
       extremes_form},
  };
  for (const Case& c : cases) {
    for (std::uint64_t workers : {1, 2}) {
      SCOPED_TRACE(std::string(c.statement) + " with " + std::to_string(workers));
      CountingOutput counted;
      EXPECT_EQ(exec(c.statement, workers, counted), "");
      EXPECT_EQ(counted.kept, c.expected);
    }
  }
}

}  // namespace
}  // namespace oskel::tl
