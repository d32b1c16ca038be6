// Delete statements over an assembled store, through the planner: the event stream's deleter
// driven by the delete's record test (by record, by id, without condition), refusals that leave
// the store unchanged, a delete that meets a running maintenance or a cancellation, and deletes
// of document collections by id and by member.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/runtime/capabilities/delete_json_records.h"

namespace oskel::query {
namespace {

using TempDir = test_support::TempDir;

using Lines = test_support::CollectRows;

class QueryDelete : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }
  void open() {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void reopen() {
    assembly::StoreNamespace::close(store_);
    store_ = {};
    open();
  }

  // Events {"n": from.., "m": "t{n % 3}"} in tick `tick`.
  void write(std::uint64_t tick, int from, int count) {
    std::vector<std::string> texts;
    for (int n = from; n < from + count; ++n) {
      texts.push_back("{\"n\":" + std::to_string(n) + ",\"m\":\"t" + std::to_string(n % 3) + "\"}");
    }
    test_support::write_stream_events(store_, tick, texts);
  }

  Result<std::vector<std::string>> run(std::string_view text,
                                       runtime::CancellationToken token = {}) {
    RunningQuery query = OSKEL_TRY(begin_query(store_, text, std::move(token)));
    Lines sink;
    while (OSKEL_TRY(query.run_step(sink)) != value::StreamStep::Finished) {}
    return sink.rows;
  }
  std::vector<std::string> ok(std::string_view text) {
    auto rows = run(text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }
  std::string count(std::string_view where = "") {
    std::string text = "select count(*) from stream";
    if (!where.empty()) text += std::string(" where ") + std::string(where);
    auto rows = ok(text);
    return rows.size() == 1 ? rows[0] : "<none>";
  }

  TempDir dir_;
  runtime::NamespaceHandle store_;
};

// Decimal texts in numeric order.
bool by_value(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}
std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::ranges::sort(rows);
  return rows;
}

// A consumer that takes one row and fails on the next.
struct FailingRows final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value>) override {
    if (rows++ == 0) return value::RowAnswer::Continue;
    return fail(Error::generic("the consumer failed"));
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("the consumer failed"));
  }
  int rows = 0;
};

std::uint64_t reader_begin() { return bytes::StoreMetrics::get().stream_reader_begin.get(); }
std::uint64_t reader_complete() { return bytes::StoreMetrics::get().stream_reader_complete.get(); }

// A condition on members removes exactly the matching events, by record; one on the id alone
// by key; none removes everything. Blocks over the delete see no row: the statement answers none.
TEST_F(QueryDelete, RemovesExactlyTheMatchingEvents) {
  write(0, 0, 30);
  write(2, 30, 30);
  ASSERT_EQ(count(), "60");
  EXPECT_EQ(ok("delete from stream where m = 't0'"), std::vector<std::string>{});
  EXPECT_EQ(count(), "40");
  EXPECT_EQ(count("m = 't0'"), "0");
  EXPECT_EQ(count("m = 't1'"), "20");
  // A second run over the same condition finds nothing more.
  EXPECT_TRUE(ok("delete from stream where m = 't0'").empty());
  EXPECT_EQ(count(), "40");

  // By id: everything below the id of the eleventh remaining event.
  std::vector<std::string> ids = ok("select id() from stream");
  ASSERT_EQ(ids.size(), 40u);
  std::ranges::sort(ids, by_value);
  EXPECT_TRUE(ok("delete from stream where id() < " + ids[10]).empty());
  EXPECT_EQ(count(), "30");
  std::vector<std::string> left = ok("select id() from stream");
  std::ranges::sort(left, by_value);
  EXPECT_EQ(left, std::vector<std::string>(ids.begin() + 10, ids.end()));

  // A condition over the whole record beside a member, and the same shapes in a select.
  EXPECT_TRUE(ok("delete from stream where this().n > 55 and m <> 't0'").empty());
  EXPECT_EQ(count(), "27");
  EXPECT_EQ(sorted(ok("select n from stream where n > 50 and this().m = 't2'")),
            (std::vector<std::string>{"53"}));
  EXPECT_EQ(sorted(ok("select n, this().m from stream where n > 51 and this().n < 54")),
            (std::vector<std::string>{"52 \"t1\"", "53 \"t2\""}));

  EXPECT_TRUE(ok("delete from stream").empty());
  EXPECT_EQ(count(), "0");
  reopen();
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(reader_begin(), reader_complete());
}

// A refused statement leaves the store unchanged and no maintenance behind.
TEST_F(QueryDelete, ARefusedConditionLeavesTheStoreUnchanged) {
  write(0, 0, 10);
  auto refused = run("delete from stream where n =~ /(/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(count(), "10");
  EXPECT_TRUE(ok("delete from stream where n < 3").empty());
  EXPECT_EQ(count(), "7");
}

// While another maintenance runs (here a deletion taken and not finished) a delete fails with
// its message; once that one is released, the delete runs.
TEST_F(QueryDelete, FailsWhileAnotherMaintenanceRuns) {
  write(0, 0, 10);
  auto id = store_->resolve_name("stream");
  ASSERT_TRUE(id);
  auto held = store_->take_by_id<runtime::DeleteJsonRecordsCapability>(
      *id, std::make_shared<const tables::StreamDeleteSpecification>(
               tables::StreamIdRange{}, std::vector<tables::ReadHint>{}));
  ASSERT_TRUE(held) << held.error().full_message();
  auto refused = run("delete from stream");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_message().find("maintenance"), std::string::npos)
      << refused.error().full_message();
  held->reset();
  EXPECT_EQ(count(), "10");
  EXPECT_TRUE(ok("delete from stream where n >= 5").empty());
  EXPECT_EQ(count(), "5");
}

// A delete stopped by its cancellation leaves, once the store is reopened, every event or none
// of the doomed ones: never a part.
TEST_F(QueryDelete, ACancelledDeleteIsWholeOrAbsent) {
  for (std::uint64_t t = 0; t < 4; ++t) write(t * 2, static_cast<int>(t) * 2000, 2000);
  runtime::CancellationToken token;
  token.cancel();
  auto ran = run("delete from stream where m = 't1'", token);
  if (!ran) {
    EXPECT_EQ(ran.error().message(), "an operation was canceled");
  }
  reopen();
  const std::string left = count();
  if (ran) {
    EXPECT_EQ(left, "5333");
  } else {
    EXPECT_TRUE(left == "8000" || left == "5333") << left;
  }
  EXPECT_EQ(reader_begin(), reader_complete());
}

// A cancellation that arrives while the delete walks a store of many files (as it begins, once
// its first file has been replaced) leaves, after a reopen, either every written event or exactly
// the ones the deletion keeps, compared by value with the events written.
TEST_F(QueryDelete, ACancellationDuringTheWalkLeavesTheDeletionWholeOrAbsent) {
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  struct Case {
    const char* name;
    const bytes::StoreCounter* trigger;
  };
  const Case cases[] = {
      {"as the deletion begins", &m.stream_deleter_begin},
      {"once a first file is replaced", &m.stream_deleter_exclude_record},
  };
  constexpr int kTicks = 8;
  constexpr int kPerTick = 3000;
  std::uint64_t first_tick = 0;
  int cancelled_runs = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(ok("delete from stream").empty()) << c.name;
    std::vector<std::string> all;
    std::vector<std::string> kept;
    for (int t = 0; t < kTicks; ++t) {
      write(first_tick + static_cast<std::uint64_t>(t) * 2, t * kPerTick, kPerTick);
      for (int n = t * kPerTick; n < (t + 1) * kPerTick; ++n) {
        all.push_back(std::to_string(n));
        if (n % 3 != 1) kept.push_back(std::to_string(n));
      }
    }
    first_tick += 2 * kTicks + 2;
    ASSERT_EQ(count(), std::to_string(all.size())) << c.name;

    runtime::CancellationToken token;
    const std::uint64_t abandoned = m.stream_deleter_abandon.get();
    const std::uint64_t completed = m.stream_deleter_complete.get();
    const std::uint64_t before = c.trigger->get();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load() && c.trigger->get() == before) std::this_thread::yield();
      token.cancel();
    });
    bool gave_up = false;
    auto ran = run("delete from stream where m = 't1'", token);
    done = true;
    watcher.join();
    if (!ran) {
      EXPECT_NE(ran.error().full_message().find("an operation was canceled"), std::string::npos)
          << c.name << ": " << ran.error().full_message();
      // The statement answers as soon as its task is cancelled; the deleter ends on the worker
      // that runs it, given up before its walk or carried to its end.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (m.stream_deleter_abandon.get() == abandoned &&
             m.stream_deleter_complete.get() == completed &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      gave_up = m.stream_deleter_abandon.get() - abandoned == 1;
      EXPECT_EQ((m.stream_deleter_abandon.get() - abandoned) +
                    (m.stream_deleter_complete.get() - completed),
                1u)
          << c.name;
      ++cancelled_runs;
    }

    reopen();
    std::vector<std::string> left = ok("select n from stream");
    std::ranges::sort(left, by_value);
    if (ran) {
      EXPECT_EQ(left.size(), kept.size()) << c.name;
      EXPECT_TRUE(left == kept) << c.name;
    } else {
      EXPECT_TRUE(gave_up ? left == all : left == kept)
          << c.name << ": " << left.size() << " events left of " << all.size() << ", "
          << kept.size() << " kept by the deletion, given up: " << gave_up;
    }
    EXPECT_EQ(count("m = 't1'"), left.size() == all.size() ? std::to_string(kTicks * kPerTick / 3)
                                                           : std::string("0"))
        << c.name;
  }
  // The cancellation did reach the walk at least once.
  EXPECT_GT(cancelled_runs, 0);
  EXPECT_EQ(reader_begin(), reader_complete());
}

// A cancelled delete answers only once its deletion has ended, given up or carried to its end:
// at the answer every deletion begun is completed or abandoned, the store's maintenance is free
// again, and a second delete issued at once runs. The cancellation comes before the statement,
// as the deletion begins, or once a first file is replaced.
TEST_F(QueryDelete, ACancelledDeleteHasEndedWhenItsStatementAnswers) {
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  struct Case {
    const char* name;
    // Null: the token is cancelled before the statement starts.
    const bytes::StoreCounter* trigger;
  };
  const Case cases[] = {
      {"before the statement", nullptr},
      {"as the deletion begins", &m.stream_deleter_begin},
      {"once a first file is replaced", &m.stream_deleter_exclude_record},
  };
  constexpr int kTicks = 6;
  constexpr int kPerTick = 2000;
  constexpr int kRounds = 2;
  std::uint64_t first_tick = 0;
  int cancelled_runs = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(ok("delete from stream").empty()) << c.name;
      std::size_t all = 0;
      std::size_t t1 = 0;
      std::size_t t2 = 0;
      for (int t = 0; t < kTicks; ++t) {
        write(first_tick + static_cast<std::uint64_t>(t) * 2, t * kPerTick, kPerTick);
        for (int n = t * kPerTick; n < (t + 1) * kPerTick; ++n) {
          ++all;
          t1 += n % 3 == 1 ? 1 : 0;
          t2 += n % 3 == 2 ? 1 : 0;
        }
      }
      first_tick += 2 * kTicks + 2;
      ASSERT_EQ(count(), std::to_string(all)) << c.name;

      runtime::CancellationToken token;
      const std::uint64_t begun = m.stream_deleter_begin.get();
      const std::uint64_t abandoned = m.stream_deleter_abandon.get();
      const std::uint64_t completed = m.stream_deleter_complete.get();
      std::atomic<bool> done{false};
      std::thread watcher;
      if (c.trigger == nullptr) {
        token.cancel();
      } else {
        const std::uint64_t before = c.trigger->get();
        watcher = std::thread([&, before] {
          while (!done.load() && c.trigger->get() == before) std::this_thread::yield();
          token.cancel();
        });
      }
      auto ran = run("delete from stream where m = 't1'", token);
      // Read at once: a deletion still running when the statement answered would end later.
      const std::uint64_t begun_now = m.stream_deleter_begin.get() - begun;
      const std::uint64_t abandoned_now = m.stream_deleter_abandon.get() - abandoned;
      const std::uint64_t completed_now = m.stream_deleter_complete.get() - completed;
      done = true;
      if (watcher.joinable()) watcher.join();
      EXPECT_EQ(abandoned_now + completed_now, begun_now) << c.name;
      EXPECT_LE(begun_now, 1u) << c.name;
      if (!ran) {
        ++cancelled_runs;
        EXPECT_NE(ran.error().full_message().find("an operation was canceled"), std::string::npos)
            << c.name << ": " << ran.error().full_message();
      } else {
        EXPECT_EQ(completed_now, 1u) << c.name;
      }
      const bool applied = completed_now == 1;

      auto second = run("delete from stream where m = 't2'");
      ASSERT_TRUE(second) << c.name << ": " << second.error().full_message();
      EXPECT_TRUE(second->empty()) << c.name;
      const std::string expected = std::to_string(all - t2 - (applied ? t1 : 0));
      EXPECT_EQ(count(), expected) << c.name << ", applied: " << applied;
      EXPECT_EQ(count("m = 't2'"), "0") << c.name;
      reopen();
      EXPECT_EQ(count(), expected) << c.name << " after a reopen";
    }
  }
  // Some cancellation did stop a statement.
  EXPECT_GT(cancelled_runs, 0);
  EXPECT_EQ(reader_begin(), reader_complete());
}

// A collection deletes by id without decoding its documents, and by member through its reader;
// the rest of the collection stays.
TEST_F(QueryDelete, DeletesFromADocumentCollection) {
  ASSERT_TRUE(run("exec sp_create_document_collection('c')"));
  for (int i = 1; i <= 6; ++i) {
    const std::string text = "exec sp_set_document_collection_value('c', " + std::to_string(i) +
                             ", {a: " + std::to_string(i % 2) + ", b: " + std::to_string(i) + "})";
    auto set = run(text);
    ASSERT_TRUE(set) << text << ": " << set.error().full_message();
  }
  EXPECT_EQ(ok("select count(*) from c"), std::vector<std::string>{"6"});
  EXPECT_TRUE(ok("delete from c where id() = 2").empty());
  EXPECT_EQ(ok("select b from c"), (std::vector<std::string>{"1", "3", "4", "5", "6"}));
  EXPECT_TRUE(ok("delete from c where a = 1").empty());
  EXPECT_EQ(ok("select b from c"), (std::vector<std::string>{"4", "6"}));
  EXPECT_TRUE(ok("delete from c where a = 7").empty());
  EXPECT_EQ(ok("select b from c"), (std::vector<std::string>{"4", "6"}));
  reopen();
  EXPECT_EQ(ok("select b from c"), (std::vector<std::string>{"4", "6"}));
  EXPECT_TRUE(ok("delete from c").empty());
  EXPECT_EQ(ok("select count(*) from c"), std::vector<std::string>{"0"});
}

// Every reader a query opens is completed once, however the query ends: by completion, by its
// limit, by a consumer that stops after one step, by cancellation, by a failure while rows flow;
// from several threads at once.
TEST_F(QueryDelete, ReaderCountersBalanceAfterEveryQuery) {
  for (std::uint64_t t = 0; t < 3; ++t) write(t * 2, static_cast<int>(t) * 300, 300);
  ASSERT_TRUE(run("exec sp_create_document_collection('c')"));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(run("exec sp_set_document_collection_value('c', " + std::to_string(i) +
                    ", {a: " + std::to_string(i) + "})"));
  }
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  const std::uint64_t stream_begin = m.stream_reader_begin.get();
  const std::uint64_t stream_complete = m.stream_reader_complete.get();
  const std::uint64_t doc_begin = m.doccoll_read_begin.get();
  const std::uint64_t doc_complete = m.doccoll_read_complete.get();
  auto worker = [&](int k) {
    for (int round = 0; round < 3; ++round) {
      (void)run("select n from stream where m = 't" + std::to_string(k % 3) + "'");
      (void)run("select n from stream limit 2");
      (void)run("select count(*) from stream where n > " + std::to_string(k * 10));
      (void)run("select a from c where a > 1 limit 1");
      (void)run("select count(*) from c");
      {
        // A consumer that stops after the first step.
        auto query = begin_query(store_, "select n from stream", runtime::CancellationToken());
        ASSERT_TRUE(query);
        Lines sink;
        (void)query->run_step(sink);
      }
      {
        auto query = begin_query(store_, "select a from c", runtime::CancellationToken());
        ASSERT_TRUE(query);
        Lines sink;
        (void)query->run_step(sink);
      }
      runtime::CancellationToken token;
      token.cancel();
      (void)run("select n from stream", token);
      (void)run("select a from c", token);
      // A failure while the rows flow: the consumer refuses the second row.
      for (const char* text : {"select n from stream", "select a from c where a > 0"}) {
        auto query = begin_query(store_, text, runtime::CancellationToken());
        ASSERT_TRUE(query) << text;
        FailingRows sink;
        Result<value::StreamStep> step = value::StreamStep::Continue;
        while (step && *step != value::StreamStep::Finished) step = query->run_step(sink);
        EXPECT_FALSE(step) << text;
        EXPECT_LE(sink.rows, 2) << text;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(worker, k);
  for (std::thread& t : threads) t.join();
  assembly::StoreNamespace::close(store_);
  store_ = {};
  EXPECT_GT(m.stream_reader_begin.get(), stream_begin);
  EXPECT_GT(m.doccoll_read_begin.get(), doc_begin);
  EXPECT_EQ(m.stream_reader_begin.get() - stream_begin,
            m.stream_reader_complete.get() - stream_complete);
  EXPECT_EQ(m.doccoll_read_begin.get() - doc_begin, m.doccoll_read_complete.get() - doc_complete);
}

// A stream file damaged while the store is open makes the scans that reach it fail part way;
// every reader those queries opened, from several threads, is completed once all the same.
TEST_F(QueryDelete, ReaderCountersBalanceWhenAStreamFileIsDamagedUnderAnOpenStore) {
  for (std::uint64_t t = 0; t < 3; ++t) write(t * 2, static_cast<int>(t) * 300, 300);
  ASSERT_EQ(count(), "900");
  // The event files beside the store's own file, its metadata and its collections, in tick
  // order (their names begin with their tick range).
  std::vector<std::filesystem::path> events;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && ext != ".oskel" && ext != ".metadata" && ext != ".docc") {
      events.push_back(entry.path());
    }
  }
  ASSERT_GE(events.size(), 2u);
  std::ranges::sort(events);
  {
    // Garbage over the middle of the last file's records.
    const std::uintmax_t size = std::filesystem::file_size(events.back());
    ASSERT_GT(size, 8192u);
    std::FILE* f = std::fopen(events.back().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string garbage(4096, '\xa5');
    ASSERT_EQ(std::fseek(f, static_cast<long>(size / 2), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
    ASSERT_EQ(std::fclose(f), 0);
  }

  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  const std::uint64_t stream_begin = m.stream_reader_begin.get();
  const std::uint64_t stream_complete = m.stream_reader_complete.get();
  std::atomic<int> failed{0};
  auto worker = [&](int k) {
    for (int round = 0; round < 3; ++round) {
      for (const std::string& text :
           {std::string("select n from stream"),
            "select count(*) from stream where n > " + std::to_string(k),
            std::string("select n from stream where m = 't1' limit 500")}) {
        if (!run(text)) ++failed;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) threads.emplace_back(worker, k);
  for (std::thread& t : threads) t.join();
  EXPECT_GT(failed.load(), 0);
  assembly::StoreNamespace::close(store_);
  store_ = {};
  EXPECT_GT(m.stream_reader_begin.get(), stream_begin);
  EXPECT_EQ(m.stream_reader_begin.get() - stream_begin,
            m.stream_reader_complete.get() - stream_complete);
}

}  // namespace
}  // namespace oskel::query
