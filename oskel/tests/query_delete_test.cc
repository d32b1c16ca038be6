// Delete statements over an assembled store, through the planner: the event stream's deleter
// driven by the delete's record test (by record, by id, without condition), refusals that leave
// the store unchanged, a delete that meets a running maintenance or a cancellation, and deletes
// of document collections by id and by member.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
// limit, by a consumer that stops after one step, by cancellation; from several threads at once.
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

}  // namespace
}  // namespace oskel::query
