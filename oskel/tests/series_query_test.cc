// Queries over the `series` object: records written through its "update" value are selected
// from ingest buffers and, once coalesced, from column spans, with the same answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/abandon.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/platform/fault.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "query_test_support.h"

namespace oskel::tables {
namespace {

using test_support::kStoreTick;

// The store's column span files.
std::vector<std::filesystem::path> cols_files(const std::filesystem::path& dir);

class SeriesQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    o.rowset_cache = rowset_cache_;
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  bytes::StreamWriteCapability& writer() {
    if (!writer_) {
      auto id = store_->resolve_name("series");
      EXPECT_TRUE(id);
      auto taken = store_->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
      EXPECT_TRUE(taken) << taken.error().full_message();
      writer_ = std::move(*taken);
    }
    return dynamic_cast<bytes::StreamWriteCapability&>(*writer_);
  }

  // Records {"m": n, "k": "t{n % 3}"} for n in [from, from + count), in tick `tick`.
  // Three column spans of ten records each (ticks 0, 2 and 4, generation 1 held off), their
  // files in name order.
  std::vector<std::filesystem::path> three_spans() {
    EXPECT_TRUE(test_support::query_rows(
        store_, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 1000)"));
    for (std::uint64_t t : {0, 2, 4}) {
      write(t, static_cast<int>(t) * 10 + 1, 10);
      EXPECT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
    }
    std::vector<std::filesystem::path> spans = cols_files(dir_.path);
    std::sort(spans.begin(), spans.end());
    return spans;
  }
  void write(std::uint64_t tick, int from, int count) {
    runtime::WriteTransaction txn;
    for (int n = from; n < from + count; ++n) {
      const std::string text =
          "{\"m\":" + std::to_string(n) + ",\"k\":\"t" + std::to_string(n % 3) + "\"}";
      auto written = writer().write_validating(txn, text, make_u128((tick + 1) * kStoreTick, 0));
      ASSERT_TRUE(written) << written.error().full_message();
    }
    ASSERT_TRUE(txn.commit_enlistments());
  }

  // The rows of a query without an order, sorted: partitions may answer in any order.
  std::vector<std::string> sorted(std::string_view text) {
    std::vector<std::string> rows = ok(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> ok(std::string_view text) {
    auto rows = test_support::query_rows(store_, text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
  std::unique_ptr<runtime::WriteJsonRecordsOperations> writer_;
  bool rowset_cache_ = false;
};

// The same store with a rowset cache.
class CachedSeriesQuery : public SeriesQuery {
 protected:
  CachedSeriesQuery() { rowset_cache_ = true; }
};

std::uint64_t cache_hits() { return runtime::QueryMetrics::get().cells[20].load(); }

TEST_F(SeriesQuery, AnEmptySeriesCountsNothing) {
  EXPECT_EQ(ok("select count(*) from series"), std::vector<std::string>{"0"});
  EXPECT_EQ(ok("select this() from series"), std::vector<std::string>{});
}

// A crash in the middle of a series write leaves the buffer's last block without its end marker.
// Reopened, the store reads the buffer to its last whole block, through the partitions' file
// lists too, whose limit would otherwise be the file's size.
TEST_F(SeriesQuery, AReopenedBufferIsReadToItsLastWholeBlock) {
  write(0, 1, 5);
  writer_.reset();
  assembly::StoreNamespace::close(store_);
  std::vector<std::filesystem::path> ticks;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
    if (e.path().extension() == ".tick") ticks.push_back(e.path());
  }
  ASSERT_EQ(ticks.size(), 1u);
  // One record of an unfinished block: 0xEE, the key (low half, then high half), the payload's
  // length and the payload, all little-endian, and no end marker.
  std::string frame(1, '\xEE');
  const std::uint64_t halves[] = {9, kStoreTick};
  for (std::uint64_t half : halves) {
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>(half >> (8 * i)));
  }
  const std::string payload = "{\"m\":100}";
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(payload.size() >> (8 * i)));
  frame += payload;
  {
    std::ofstream out(ticks[0], std::ios::binary | std::ios::app);
    out << frame;
  }
  SetUp();
  EXPECT_EQ(ok("select count(*), sum(m) from series"), std::vector<std::string>{"5 15"});
  EXPECT_EQ(sorted("select m from series"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(ok("select m from series order by id() desc limit 1"), std::vector<std::string>{"5"});
}

TEST_F(SeriesQuery, ReductionsOverIngestBuffersEqualALoopOverTheSamples) {
  write(0, 1, 10);
  write(3, 11, 5);
  write(7, 16, 4);
  EXPECT_EQ(ok("select count(*), sum(m), min(m), max(m) from series"),
            std::vector<std::string>{"19 190 1 19"});
  EXPECT_EQ(sorted("select m from series where m > 16"),
            (std::vector<std::string>{"17", "18", "19"}));
}

// The store's column span files.
std::vector<std::filesystem::path> cols_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".cols") out.push_back(e.path());
  }
  return out;
}

TEST_F(SeriesQuery, CoalescingIntoAColumnSpanKeepsEveryAnswer) {
  write(0, 1, 10);
  write(3, 11, 5);
  write(7, 16, 4);
  write(9, 20, 1);
  const std::vector<std::string> queries = {
      "select count(*), sum(m), min(m), max(m), first(m), last(m) from series",
      "select count(m), sum(m) from series where k = 't1'",
      "select id(), this() from series",
      "select m, k from series where m >= 9 and m < 13",
      "select count(*) from series where m > 100",
  };
  bytes::StoreMetrics& metrics = bytes::StoreMetrics::get();
  const std::uint64_t begun = metrics.series_reader_begin.get();
  const std::uint64_t completed = metrics.series_reader_complete.get();
  std::vector<std::vector<std::string>> before;
  for (const std::string& q : queries) before.push_back(sorted(q));
  EXPECT_EQ(before[0], std::vector<std::string>{"20 210 1 20 1 20"});
  EXPECT_EQ(before[2].size(), 20u);
  ASSERT_TRUE(cols_files(dir_.path).empty());

  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(cols_files(dir_.path).size(), 1u);
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(sorted(queries[i]), before[i]) << queries[i];

  // The span's columns are listed, the buffers' records have none.
  const std::vector<std::string> names = sorted("select name from sys_columns");
  EXPECT_NE(std::find(names.begin(), names.end(), "\"m\""), names.end())
      << testing::PrintToString(names);
  EXPECT_EQ(ok("select count(*) from sys_columns where name = 'k'"), std::vector<std::string>{"1"});

  // The ticks table shows the span's bytes over the ticks it covers (a tick 0, 3, 7 and 9 apart
  // from the ticks between them), none in buffers.
  const std::vector<std::string> ticks =
      ok("select columnar_bytes > 0, column_buffer_bytes from sys_ticks");
  EXPECT_EQ(ticks.size(), 10u);
  for (const std::string& t : ticks) EXPECT_EQ(t, "true 0");

  // New samples land in buffers above the span: both kinds answer together.
  write(20, 21, 3);
  EXPECT_EQ(ok(queries[0]), std::vector<std::string>{"23 276 1 23 1 23"});
  EXPECT_EQ(sorted("select m from series where m >= 19"),
            (std::vector<std::string>{"19", "20", "21", "22", "23"}));
  EXPECT_EQ(ok("select m from series where m >= 19 order by id() desc limit 2"),
            (std::vector<std::string>{"23", "22"}));
  // Every series reader that began was closed.
  EXPECT_GT(metrics.series_reader_begin.get(), begun);
  EXPECT_EQ(metrics.series_reader_begin.get() - begun,
            metrics.series_reader_complete.get() - completed);
}

// A truncation range strictly inside one column span cannot shorten it at either end: it is an
// error value, and the series keeps every record.
// A column span hands on only the records at which a projected column has a value: a count of
// all records beside a reduction over a column that some records lack must still count them all,
// as it does over the ingest buffers, although the optimizer moves the count's constant out of
// the read.
TEST_F(SeriesQuery, ACountOfAllRecordsBesideAColumnSomeLackCountsThemAllInAColumnSpan) {
  for (const char* doc : {"{Flag: true}", "{User: 'x'}", "{Flag: false}", "{User: 'y'}"}) {
    ok(std::string("exec sp_ingest_json_record('series', make_id(638396640000000000, 0), ") + doc +
       ")");
  }
  const std::vector<std::string> queries = {
      "select count_distinct(Flag), count(*) from series",
      "select count(Flag), count(*), sum(1) from series",
      "select User, count(*) from series group by User",
      "select count(*) from series where Flag <> true",
  };
  const std::vector<std::vector<std::string>> expected = {
      {"2 4"}, {"2 4 4"}, {"\"x\" 1", "\"y\" 1", "- 2"}, {"1"}};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(sorted(queries[i]), expected[i]) << queries[i];
  }
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(cols_files(dir_.path).size(), 1u);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(sorted(queries[i]), expected[i]) << "coalesced: " << queries[i];
  }
}

TEST_F(SeriesQuery, ATruncationInsideAColumnSpanIsRefusedAndChangesNothing) {
  for (std::uint64_t t = 0; t < 10; ++t) write(t, static_cast<int>(t) * 2 + 1, 2);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(cols_files(dir_.path).size(), 1u);
  const auto id = [](std::uint64_t tick) { return format_u128(make_u128(tick * kStoreTick, 0)); };
  auto refused = test_support::query_rows(
      store_, "exec sp_reclaim_storage('series', " + id(4) + ", " + id(6) + ", null, null)");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_message().find("strictly inside a column span"), std::string::npos)
      << refused.error().full_message();
  EXPECT_EQ(ok("select count(*), sum(m) from series"), std::vector<std::string>{"20 210"});
  // Its head can go.
  EXPECT_TRUE(test_support::query_rows(
      store_, "exec sp_reclaim_storage('series', null, " + id(4) + ", null, null)"));
  EXPECT_EQ(ok("select count(*), min(m) from series"), std::vector<std::string>{"14 7"});
}

// A damaged column span is an error value of the query that reads it, never a crash: cut short at
// several lengths, or with bytes flipped across the file.
TEST_F(SeriesQuery, ADamagedColumnSpanFailsTheQueryWithAnError) {
  write(0, 1, 40);
  write(2, 41, 40);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  const std::vector<std::filesystem::path> spans = cols_files(dir_.path);
  ASSERT_EQ(spans.size(), 1u);
  std::string original;
  {
    std::ifstream in(spans[0], std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(original.size(), 64u);
  auto put = [&](const std::string& bytes) {
    std::ofstream out(spans[0], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  std::vector<std::string> damaged;
  for (std::size_t len :
       {std::size_t{0}, std::size_t{7}, std::size_t{8}, original.size() / 2, original.size() - 1})
    damaged.push_back(original.substr(0, len));
  for (std::size_t at = 8; at < original.size(); at += original.size() / 16 + 1) {
    std::string flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    damaged.push_back(std::move(flipped));
  }
  for (const std::string& bytes : damaged) {
    put(bytes);
    // Whatever the damage, the answer is an error, the true answer (where the damage missed what
    // the query reads) or, once the span failed often enough to be quarantined, nothing of it.
    for (std::string_view q :
         {"select count(*), sum(m) from series", "select this() from series"}) {
      auto rows = test_support::query_rows(store_, q);
      if (rows && q.starts_with("select count")) {
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_TRUE((*rows)[0] == "80 3240" || (*rows)[0].starts_with("0 ")) << (*rows)[0];
      }
    }
  }
  put(original);
}

// A failure at any create, write, sync or rename of the new column span fails the coalescing
// with an error value and leaves every record where it was: no record is lost or doubled, and a
// later coalescing succeeds.
TEST_F(SeriesQuery, AFailedColumnSpanWriteLosesAndDoublesNothing) {
  struct Fault {
    platform::FaultOp op;
    std::uint32_t nth;
    std::string_view filter;
  };
  // The span's file is synced once, before its rename, and its directory after it: the first two
  // syncs of all (the third is the store's commit, whose failure poisons the store).
  const Fault faults[] = {
      {platform::FaultOp::kOpen, 1, ".tmp"},    {platform::FaultOp::kWrite, 1, ".tmp"},
      {platform::FaultOp::kWrite, 2, ".tmp"},   {platform::FaultOp::kSync, 1, ".tmp"},
      {platform::FaultOp::kRename, 1, ".cols"}, {platform::FaultOp::kSync, 1, ""},
      {platform::FaultOp::kSync, 2, ""},
  };
  const std::string all = "select count(*), sum(m), min(m), max(m) from series";
  int written = 0;
  std::uint64_t tick = 0;
  int failures = 0;
  for (const Fault& f : faults) {
    // Fresh samples in a tick of their own, so that there is always something to coalesce.
    write(tick, written + 1, 30);
    written += 30;
    tick += 2;
    const std::vector<std::string> expected{std::to_string(written) + " " +
                                            std::to_string(written * (written + 1) / 2) + " 1 " +
                                            std::to_string(written)};
    platform::arm_fault(f.op, f.nth, EIO, f.filter);
    auto coalesced = test_support::query_rows(store_, "exec sp_force_coalesce_all()");
    platform::disarm_all_faults();
    if (!coalesced) ++failures;
    EXPECT_EQ(ok(all), expected) << static_cast<int>(f.op) << " " << f.nth;
  }
  EXPECT_GE(failures, 4);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(ok(all), (std::vector<std::string>{std::to_string(written) + " " +
                                               std::to_string(written * (written + 1) / 2) + " 1 " +
                                               std::to_string(written)}));
}

// A grouping of one-argument reductions is pushed into every partition: over a column span the
// column store groups the span's columns ("column store aggregation" once per span), over a tick
// the records are grouped as they are read, and the partial groups combine by their key. The
// answers equal a loop over the samples, with the samples in spans, in buffers and in both.
TEST_F(SeriesQuery, AGroupingIsComputedInEachPartitionWithTheSameAnswers) {
  // Samples m = 1 .. 40 labelled k = "t{m % 3}"; one more member only some samples carry.
  struct Group {
    std::uint64_t count = 0, sum = 0, min = 0, max = 0, first = 0, last = 0;
  };
  auto expected = [](int to) {
    std::map<std::string, Group> groups;
    for (int m = 1; m <= to; ++m) {
      Group& g = groups["t" + std::to_string(m % 3)];
      if (g.count == 0) g.min = g.first = m;
      ++g.count;
      g.sum += m;
      g.max = m;
      g.last = m;
    }
    std::vector<std::string> rows;
    for (const auto& [k, g] : groups)
      rows.push_back("\"" + k + "\" " + std::to_string(g.count) + " " + std::to_string(g.sum) +
                     " " + std::to_string(g.min) + " " + std::to_string(g.max) + " " +
                     std::to_string(g.first) + " " + std::to_string(g.last));
    return rows;
  };
  const std::string query =
      "select k, count(*), sum(m), min(m), max(m), first(m), last(m) from series group by k";
  auto spans_traced = [&](const std::string& text) {
    const std::vector<std::string> rows = ok("explain analyze " + text);
    std::size_t n = 0;
    for (const std::string& r : rows) {
      for (std::size_t at = r.find("column store aggregation"); at != std::string::npos;
           at = r.find("column store aggregation", at + 1))
        ++n;
    }
    return n;
  };
  write(0, 1, 10);
  write(3, 11, 10);
  EXPECT_EQ(sorted(query), expected(20));
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  write(5, 21, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(cols_files(dir_.path).size(), 2u);
  write(9, 31, 10);
  EXPECT_EQ(sorted(query), expected(40));
  EXPECT_EQ(spans_traced(query), 2u);
  // A restriction runs on the span's columns before the grouping.
  EXPECT_EQ(sorted("select k, count(*) from series where m > 35 group by k"),
            (std::vector<std::string>{"\"t0\" 2", "\"t1\" 2", "\"t2\" 1"}));
  // The reducer alone is pushed the same way.
  EXPECT_EQ(ok("select count(*), sum(m) from series"), std::vector<std::string>{"40 820"});
  EXPECT_EQ(spans_traced("select count(*), sum(m) from series"), 2u);

  // Switched off, the same answers come from rows reduced above the partitions.
  set_series_push_down(false);
  EXPECT_EQ(sorted(query), expected(40));
  EXPECT_EQ(spans_traced(query), 0u);
  set_series_push_down(true);
}

// Small adjacent column spans are merged into one by generation 1, once enough of them are due;
// the answers stay the same.
TEST_F(SeriesQuery, GenerationOneMergesSmallSpansWithTheSameAnswers) {
  ASSERT_TRUE(test_support::query_rows(
      store_, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 3)"));
  const std::vector<std::string> queries = {
      "select count(*), sum(m), min(m), max(m), first(m), last(m) from series",
      "select count(m), sum(m) from series where k = 't1'",
      "select id(), this() from series",
  };
  // Two spans are not yet due: they stay two.
  write(0, 1, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  write(2, 11, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(cols_files(dir_.path).size(), 2u);
  write(4, 21, 10);
  std::vector<std::vector<std::string>> before;
  for (const std::string& q : queries) before.push_back(sorted(q));
  // The third makes the run due: one span holds all thirty records.
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(ok("select count(*) from sys_columns where name = 'm'"), std::vector<std::string>{"1"});
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(sorted(queries[i]), before[i]) << queries[i];
  EXPECT_EQ(before[0], std::vector<std::string>{"30 465 1 30 1 30"});
}

// A span whose head was truncated is merged without the truncated records: generation 1 takes
// only the rows inside each span's logical range.
TEST_F(SeriesQuery, GenerationOneKeepsTruncatedRecordsRemoved) {
  ASSERT_TRUE(test_support::query_rows(
      store_, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 3)"));
  const auto id = [](std::uint64_t tick) { return format_u128(make_u128(tick * kStoreTick, 0)); };
  write(0, 1, 5);
  write(1, 6, 5);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(cols_files(dir_.path).size(), 1u);
  ASSERT_TRUE(test_support::query_rows(
      store_, "exec sp_reclaim_storage('series', null, " + id(2) + ", null, null)"));
  EXPECT_EQ(ok("select count(*), min(m) from series"), std::vector<std::string>{"5 6"});
  write(3, 11, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  write(5, 21, 10);
  const std::vector<std::string> expected{"25 450 6 30 6 30"};
  const std::string query = "select count(*), sum(m), min(m), max(m), first(m), last(m) from series";
  EXPECT_EQ(ok(query), expected);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(cols_files(dir_.path).size(), 1u);
  EXPECT_EQ(ok(query), expected);
  EXPECT_EQ(sorted("select k, count(*) from series group by k"),
            (std::vector<std::string>{"\"t0\" 9", "\"t1\" 8", "\"t2\" 8"}));
}

// A damaged span in a due run fails generation 1 with an error value: the run is abandoned
// (counted), every span stays, and the damage is never merged into a new span.
TEST_F(SeriesQuery, GenerationOneAbandonsARunWithADamagedSpan) {
  const std::vector<std::filesystem::path> spans = three_spans();
  ASSERT_EQ(spans.size(), 3u);
  std::string original;
  {
    std::ifstream in(spans[1], std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto put = [&](const std::string& bytes) {
    std::ofstream out(spans[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  ASSERT_TRUE(test_support::query_rows(
      store_, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 3)"));
  auto& abandons = bytes::StoreMetrics::get().series_coalesced_gen1_abandon;
  int failed = 0;
  for (std::size_t at = 8; at < original.size() && failed < 3; at += original.size() / 12 + 1) {
    std::string flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    put(flipped);
    const std::uint64_t before = abandons.get();
    auto merged = test_support::query_rows(store_, "exec sp_coalesce_next()");
    if (cols_files(dir_.path).size() != 3u) {
      // The flip missed what the merge reads: the records are all there.
      put(original);
      break;
    }
    if (!merged) {
      ++failed;
      EXPECT_EQ(abandons.get(), before + 1) << merged.error().full_message();
    }
  }
  EXPECT_GE(failed, 1);
}

// A span that keeps failing to read is quarantined; the next generation 1 replaces it unread: the
// new span holds the other spans' records, and the quarantined span is counted among the spans
// coalesced.
TEST_F(SeriesQuery, GenerationOneReplacesAQuarantinedSpanWithoutItsData) {
  const std::vector<std::filesystem::path> spans = three_spans();
  ASSERT_EQ(spans.size(), 3u);
  std::string damaged;
  {
    std::ifstream in(spans[1], std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A header the reader refuses whatever it reads first.
  for (std::size_t i = 0; i < 16 && i < damaged.size(); ++i) damaged[i] = '\x5a';
  {
    std::ofstream out(spans[1], std::ios::binary | std::ios::trunc);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  ASSERT_TRUE(test_support::query_rows(
      store_, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 3)"));
  auto& coalesced = bytes::StoreMetrics::get().series_coalesced_gen1_column_span;
  auto& abandons = bytes::StoreMetrics::get().series_coalesced_gen1_abandon;
  const std::uint64_t abandons_before = abandons.get();
  int failures = 0;
  for (; failures < 5; ++failures) {
    const std::uint64_t before = coalesced.get();
    auto merged = test_support::query_rows(store_, "exec sp_coalesce_next()");
    if (merged) {
      EXPECT_EQ(coalesced.get(), before + 3);
      break;
    }
  }
  // Three failed reads quarantine the span.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(abandons.get(), abandons_before + 3);
  EXPECT_EQ(cols_files(dir_.path).size(), 1u);
  EXPECT_EQ(ok("select count(*), sum(m), min(m), max(m) from series"),
            std::vector<std::string>{"20 510 1 50"});
}

// A buffer that cannot be read abandons the coalescing: it is counted, the buffers stay and every
// record is still there; the next coalescing succeeds.
TEST_F(SeriesQuery, AnUnreadableBufferAbandonsTheCoalescingAndKeepsTheBuffers) {
  write(0, 1, 20);
  write(3, 21, 20);
  const std::vector<std::string> expected{"40 820"};
  auto& abandons = bytes::series_coalesced_gen0_abandon_metric();
  int failed = 0;
  for (platform::FaultOp op :
       {platform::FaultOp::kMap, platform::FaultOp::kRead, platform::FaultOp::kOpen}) {
    const std::uint64_t before = abandons.load();
    platform::arm_fault(op, 1, EIO, ".tick");
    auto coalesced = test_support::query_rows(store_, "exec sp_force_coalesce_all()");
    platform::disarm_all_faults();
    if (!coalesced) {
      ++failed;
      EXPECT_EQ(abandons.load(), before + 1) << coalesced.error().full_message();
      EXPECT_TRUE(cols_files(dir_.path).empty());
    }
    EXPECT_EQ(ok("select count(*), sum(m) from series"), expected);
    if (coalesced) break;
  }
  EXPECT_GE(failed, 1);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(ok("select count(*), sum(m) from series"), expected);
}

// A forced coalescing of a series that holds only column spans leaves the range after them
// writable: later points are taken and coalesced in their turn.
TEST_F(SeriesQuery, ForcedCoalescingWithoutBuffersKeepsLaterPointsWritable) {
  write(0, 1, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  write(2, 11, 10);
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  write(4, 21, 10);
  EXPECT_EQ(ok("select count(*), sum(m) from series"), std::vector<std::string>{"30 465"});
  // The spans' own ticks stay closed.
  runtime::WriteTransaction txn;
  auto refused = writer().write_validating(txn, R"({"m":0})", make_u128(1 * kStoreTick, 0));
  EXPECT_FALSE(refused);
}

// What a forced coalescing counts by where it ends: a column write that fails abandons the
// job (the buffers stay), a completion or commit that fails counts nothing, and only a commit
// that succeeded counts the buffers it replaced.
TEST_F(SeriesQuery, CoalescingCountsItsOutcomeAfterItIsKnown) {
  write(0, 1, 20);
  write(3, 21, 20);
  const std::vector<std::string> expected{"40 820"};
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  struct Case {
    const char* what;
    platform::FaultOp op;
    const char* filter;
    int abandons;
  };
  const Case cases[] = {
      {"the span file cannot be created", platform::FaultOp::kOpen, ".tmp", 1},
      {"the finished span cannot be renamed", platform::FaultOp::kRename, ".cols", 0},
      {"the finished span cannot be synced", platform::FaultOp::kSync, ".tmp", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t abandons = m.series_coalesced_gen0_abandon.get();
    const std::uint64_t bufs = m.series_coalesced_gen0_ingest_buf.get();
    const std::uint64_t done = m.series_coalesced_gen0.get();
    const std::uint64_t fired = platform::fired_fault_count(c.op);
    platform::arm_fault(c.op, 1, EIO, c.filter);
    auto coalesced = test_support::query_rows(store_, "exec sp_force_coalesce_all()");
    platform::disarm_all_faults();
    ASSERT_EQ(platform::fired_fault_count(c.op), fired + 1);
    EXPECT_FALSE(coalesced);
    EXPECT_EQ(m.series_coalesced_gen0_abandon.get(), abandons + c.abandons);
    EXPECT_EQ(m.series_coalesced_gen0_ingest_buf.get(), bufs);
    EXPECT_EQ(m.series_coalesced_gen0.get(), done);
    EXPECT_TRUE(cols_files(dir_.path).empty());
    EXPECT_EQ(ok("select count(*), sum(m) from series"), expected);
  }
  const std::uint64_t bufs = m.series_coalesced_gen0_ingest_buf.get();
  const std::uint64_t abandons = m.series_coalesced_gen0_abandon.get();
  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_EQ(m.series_coalesced_gen0_ingest_buf.get(), bufs + 2);
  EXPECT_EQ(m.series_coalesced_gen0_abandon.get(), abandons);
  EXPECT_EQ(ok("select count(*), sum(m) from series"), expected);
}

TEST_F(SeriesQuery, RemovingThroughTheWriterIsRefused) {
  runtime::WriteTransaction txn;
  auto removed = writer().remove(txn, 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "use a `delete` statement to remove records from the metric series");
}

}  // namespace
}  // namespace oskel::tables

namespace oskel::tables {
namespace {

TEST(SeriesPartitionKey, NamesTheRangeAndEveryFileAsRead) {
  const SeriesPartitionData p{
      {make_u128(1, 0), make_u128(9, 0)},
      {SeriesPartitionFile{7, 120, std::nullopt},
       SeriesPartitionFile{3, std::nullopt, bytes::StreamRegionRange{make_u128(2, 0), 40}}}};
  // Files in id order, whatever the plan's order.
  EXPECT_EQ(series_partition_cache_key(p),
            "series 18446744073709551616..166020696663385964544 3[36893488147419103232..40) 7:120");
  // Another byte limit, id range or range is another key.
  SeriesPartitionData grown = p;
  grown.files[0].byte_limit = 121;
  SeriesPartitionData cut = p;
  cut.files[1].id_range->start += 1;
  SeriesPartitionData wider = p;
  wider.range.end += 1;
  for (const SeriesPartitionData* other : {&grown, &cut, &wider})
    EXPECT_NE(series_partition_cache_key(*other), series_partition_cache_key(p));

  // Only a partition below the horizon gets a key; no current time, or one of 0, caches nothing.
  const u128 margin = 3'000'000'000;
  SeriesPartitionData sized = p;
  sized.files[1].byte_limit = 64;
  EXPECT_EQ(settled_series_partition_key(sized, 10), series_partition_cache_key(sized));
  EXPECT_FALSE(settled_series_partition_key(sized, std::nullopt));
  EXPECT_FALSE(settled_series_partition_key(sized, 0));
  SeriesPartitionData at_horizon = sized;
  at_horizon.range.end = make_u128(10, 0) - margin;
  EXPECT_TRUE(settled_series_partition_key(at_horizon, 10));
  at_horizon.range.end += 1;
  EXPECT_FALSE(settled_series_partition_key(at_horizon, 10));

  // A file whose size could not be read is read to whatever end it has then: no key.
  SeriesPartitionData unsized = sized;
  unsized.files[0].byte_limit.reset();
  EXPECT_FALSE(settled_series_partition_key(unsized, 10));
}

// Settled partitions' reductions replay from the rowset cache, and a partition whose data changed
// (a record added to its buffer, its buffers coalesced, its spans merged) is computed again:
// every answer equals the one without the cache.
TEST_F(CachedSeriesQuery, SettledPartitionsReplayAndChangedOnesAreComputedAgain) {
  write(0, 1, 10);
  write(3, 11, 5);
  write(7, 16, 4);
  const std::string settled = " for fixed_now(1000000000000)";
  const std::string all = "select count(*), sum(m), min(m), max(m) from series" + settled;
  const std::string grouped = "select k, count(*), sum(m) from series group by k" + settled;
  auto expect = [&](int n, std::string_view stage) {
    int sum = n * (n + 1) / 2;
    EXPECT_EQ(ok(all), (std::vector<std::string>{std::to_string(n) + " " + std::to_string(sum) +
                                                 " 1 " + std::to_string(n)}))
        << stage;
    std::vector<std::string> groups;
    for (int k = 0; k < 3; ++k) {
      int count = 0, total = 0;
      for (int m = 1; m <= n; ++m)
        if (m % 3 == k) ++count, total += m;
      groups.push_back("\"t" + std::to_string(k) + "\" " + std::to_string(count) + " " +
                       std::to_string(total));
    }
    EXPECT_EQ(sorted(grouped), groups) << stage;
  };
  expect(19, "first");
  std::uint64_t hits = cache_hits();
  expect(19, "again");
  EXPECT_GE(cache_hits() - hits, 6u) << "three partitions of two queries replay";
  const std::vector<std::string> partitions = ok("select partition from sys_rowset_cache");
  EXPECT_GE(partitions.size(), 6u);

  // A record more in tick 3: its buffer is read further, so that partition is computed again.
  write(3, 20, 1);
  expect(20, "a record added");
  hits = cache_hits();
  expect(20, "a record added, again");
  EXPECT_GE(cache_hits() - hits, 6u);

  ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  expect(20, "coalesced");
  write(9, 21, 3);
  expect(23, "coalesced and more in buffers");
  hits = cache_hits();
  expect(23, "coalesced and more in buffers, again");
  EXPECT_GE(cache_hits() - hits, 4u);

  // With a current time of 0 nothing is settled: nothing replays.
  hits = cache_hits();
  EXPECT_EQ(ok("select count(*) from series for fixed_now(0)"), std::vector<std::string>{"23"});
  EXPECT_EQ(ok("select count(*) from series for fixed_now(0)"), std::vector<std::string>{"23"});
  EXPECT_EQ(cache_hits(), hits);
}

}  // namespace
}  // namespace oskel::tables
