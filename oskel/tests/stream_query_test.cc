// Queries over the event stream of an assembled store, end to end: the planner's partitioned
// reads of `stream` through the store's snapshot, counted, filtered, limited and paged with
// bookmarks, against the serial read of the same events.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/write.h"

namespace oskel::query {
namespace {

namespace fs = std::filesystem;
using value::Value;

using TempDir = test_support::TempDir;

using Collect = test_support::CollectRows;

// PREPARE_INPUT_READ_PARTITION in the query metric table: one per partition read.
std::uint64_t partitions_planned() { return runtime::QueryMetrics::get().cells[11].load(); }
// ROWSET_CACHE_GET_HIT: one per partition whose rows were replayed from the rowset cache.
std::uint64_t cache_hits() { return runtime::QueryMetrics::get().cells[20].load(); }

class StreamQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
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

  // Events {"n": from..from+count-1, "m": "t{n % 3}"} in tick `tick`, through the stream's
  // "update" value.
  void write(std::uint64_t tick, int from, int count) {
    std::vector<std::string> texts;
    for (int n = from; n < from + count; ++n) {
      texts.push_back("{\"n\":" + std::to_string(n) + ",\"m\":\"t" + std::to_string(n % 3) + "\"}");
    }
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

  // The rows of the stream's serial "select" for `projection`, every record.
  Result<std::vector<std::string>> serial(std::vector<std::string_view> projection) {
    const runtime::ObjectId id = OSKEL_TRY(store_->resolve_name("stream"));
    auto select = OSKEL_TRY(store_->take_by_id<runtime::SelectCapability>(id));
    auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(select.get());
    if (conversion == nullptr) std::abort();
    queries::SelectRequest request;
    for (std::string_view p : projection) {
      auto parsed = expr::parse_expression(p);
      if (!parsed) std::abort();
      request.projection.push_back(OSKEL_TRY(expr::into_intermediate(std::move(*parsed))));
    }
    const queries::QueryRuntime runtime{store_, runtime::RuntimeExecutionContext::standalone(),
                                        std::nullopt};
    auto stream = OSKEL_TRY(conversion->convert(std::nullopt, runtime::TaskDescriptor{}, runtime,
                                                {}, std::move(request)));
    Collect sink;
    OSKEL_TRY(stream->run_to_completion(sink));
    return sink.rows;
  }

  // The status flag that the stream's serial "select" of ids merges into its task's statistics,
  // read with the index instruction `index` when one is given.
  std::optional<bool> serial_status(std::optional<std::string> index) {
    const runtime::ObjectId id = *store_->resolve_name("stream");
    auto select = store_->take_by_id<runtime::SelectCapability>(id);
    if (!select) return std::nullopt;
    auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(select->get());
    if (conversion == nullptr) std::abort();
    queries::SelectRequest request;
    request.projection.push_back(*expr::into_intermediate(*expr::parse_expression("id()")));
    if (index) {
      queries::IndexPredicate leaf;
      leaf.name = *index;
      request.args.push_back(queries::IndexPlanDirective{std::move(leaf)});
    }
    const queries::QueryRuntime runtime{store_, runtime::RuntimeExecutionContext::standalone(),
                                        std::nullopt};
    auto stream = conversion->convert(std::nullopt, runtime::TaskDescriptor{}, runtime, {},
                                      std::move(request));
    EXPECT_TRUE(stream);
    if (!stream) return std::nullopt;
    Collect sink;
    EXPECT_TRUE((*stream)->run_to_completion(sink));
    return runtime.context->task_stats(runtime::TaskId{}).status_flag;
  }

  TempDir dir_;
  runtime::NamespaceHandle store_;
  bool rowset_cache_ = false;
};

// The same store with a rowset cache.
class CachedStreamQuery : public StreamQuery {
 protected:
  CachedStreamQuery() { rowset_cache_ = true; }
};

TEST_F(StreamQuery, CountsOverNoneOneAndManyPartitions) {
  struct Case {
    std::string_view query;
    std::string count;
    // The fewest partitions the read was planned into.
    std::uint64_t partitions;
  };
  const auto check = [&](std::string_view stage, std::vector<Case> cases) {
    for (const Case& c : cases) {
      const std::uint64_t before = partitions_planned();
      EXPECT_EQ(ok(c.query), std::vector<std::string>{c.count}) << stage << ": " << c.query;
      EXPECT_GE(partitions_planned() - before, c.partitions) << stage << ": " << c.query;
    }
  };
  check("empty", {{"select count(*) from stream", "0", 0}});
  write(0, 1, 7);
  check("one tick", {{"select count(*) from stream", "7", 1}});
  for (std::uint64_t t = 1; t <= 4; ++t) write(t * 3, static_cast<int>(t) * 10 - 2, 10);
  // n runs 1..47 over five ticks, one partition each.
  check("five ticks", {{"select count(*) from stream", "47", 5},
                       {"select count(*) from stream where n > 40", "7", 5},
                       {"select count(*) from stream where m = 't0'", "15", 5},
                       {"select count(*) from stream where n > 1000", "0", 5}});
  auto coalesced = run("exec sp_force_coalesce_all()");
  ASSERT_TRUE(coalesced) << coalesced.error().full_message();
  check("coalesced", {{"select count(*) from stream", "47", 1},
                      {"select count(*) from stream where n <= 10", "10", 1}});
}

TEST_F(StreamQuery, PartitionedRowsAreTheSerialRows) {
  for (std::uint64_t t = 0; t < 4; ++t) write(t * 2, static_cast<int>(t) * 25 + 1, 25);
  // Without an order the partitions' rows interleave: a limit takes any three documents.
  const std::vector<std::string> three = ok("select this() from stream limit 3");
  EXPECT_EQ(three.size(), 3u);
  for (const std::string& doc : three) EXPECT_TRUE(doc.starts_with(R"({"m":"t)")) << doc;
  const std::uint64_t before = partitions_planned();
  std::vector<std::string> partitioned = ok("select id(), n from stream");
  // At least: the limit's query may still be winding its partitions down.
  EXPECT_GE(partitions_planned() - before, 4u);
  auto rows = serial({"id()", "this().n"});
  ASSERT_TRUE(rows) << rows.error().full_message();
  ASSERT_EQ(rows->size(), 100u);
  std::sort(partitioned.begin(), partitioned.end());
  std::sort(rows->begin(), rows->end());
  EXPECT_EQ(partitioned, *rows);
  // One tick's rows keep their order: they are one partition's.
  EXPECT_EQ(ok("select n from stream where n > 97"), (std::vector<std::string>{"98", "99", "100"}));
}

// One coalesced span of several MiB is read as several partitions, and every query answers
// what the serial read (`for immediate`) answers: counts, filters, id bounds that cut pages,
// orders with limits, and limits without an order.
TEST_F(StreamQuery, OneLargeSpanIsReadInPartitionsWithTheSerialAnswers) {
  // Payloads that no dictionary shortens, so that the span stays large.
  std::uint64_t h = 0x243F6A8885A308D3ull;
  constexpr int kEvents = 12000;
  int big = 0;
  for (int tx = 0; tx < kEvents / 1000; ++tx) {
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
      const int n = tx * 1000 + i;
      std::string pad;
      for (int k = 0; k < 20; ++k) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        static constexpr char kHex[] = "0123456789abcdef";
        for (int d = 0; d < 16; ++d) pad += kHex[(h >> (4 * d)) & 15];
      }
      const int code = (h % 5 == 0) ? 500 : 200;
      if (code >= 500) ++big;
      texts.push_back("{\"n\":" + std::to_string(n) + ",\"StatusCode\":" + std::to_string(code) +
                      ",\"pad\":\"" + pad + "\"}");
    }
    test_support::write_stream_events(store_, 0, texts);
  }
  ASSERT_TRUE(run("exec sp_force_coalesce_all()"));

  const std::uint64_t before = partitions_planned();
  EXPECT_EQ(ok("select count(*) from stream"), std::vector<std::string>{std::to_string(kEvents)});
  EXPECT_GE(partitions_planned() - before, 2u);
  EXPECT_EQ(ok("select count(*) from stream where StatusCode >= 500"),
            std::vector<std::string>{std::to_string(big)});

  std::vector<std::string> ids = ok("select id() from stream for immediate");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
  enum class Compare { Multiset, Sequence, Count };
  struct Case {
    std::string query;
    Compare compare;
  };
  const std::vector<Case> cases = {
      {"select id(), n from stream", Compare::Multiset},
      {"select n from stream where StatusCode >= 500", Compare::Multiset},
      {"select n from stream where id() >= " + ids[37] + " and id() < " + ids[kEvents - 41],
       Compare::Multiset},
      {"select count(*) from stream where id() > " + ids[5001] + " and id() <= " + ids[9999],
       Compare::Sequence},
      {"select n from stream order by id() limit 5", Compare::Sequence},
      {"select n from stream order by id() desc limit 3", Compare::Sequence},
      {"select n from stream where id() >= " + ids[6000] + " order by id() limit 4",
       Compare::Sequence},
      {"select this() from stream limit 7", Compare::Count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> partitioned = ok(c.query);
    std::vector<std::string> serial = ok(c.query + " for immediate");
    switch (c.compare) {
      case Compare::Multiset:
        std::sort(partitioned.begin(), partitioned.end());
        std::sort(serial.begin(), serial.end());
        EXPECT_EQ(partitioned, serial);
        break;
      case Compare::Sequence: EXPECT_EQ(partitioned, serial); break;
      case Compare::Count: EXPECT_EQ(partitioned.size(), serial.size()); break;
    }
  }
}

// An `index` directive narrows the read to the stable spans whose index set has a hit: with the
// condition that the index marks, the rows are those of the full read.
// A filled grouping per tick: a row for every window of the range, the empty ones counted 0,
// with the optimizer's streaming fill and without passes (the collecting fill) alike.
TEST_F(StreamQuery, AFilledGroupingHasARowForEveryWindowOfTheRange) {
  write(0, 0, 3);
  write(2, 3, 2);
  write(3, 5, 1);
  write(6, 6, 1);  // after the range: its window is kept, and the windows before it filled
  const std::string key =
      "interval(0, " + std::to_string(test_support::kStoreTick) + ", timestamp(id()))";
  const std::string query = "select " + key + ", count(*) from stream group by " + key +
                            " for fill(" + std::to_string(test_support::kStoreTick) + ", " +
                            std::to_string(6 * test_support::kStoreTick) + ", 0, " +
                            std::to_string(test_support::kStoreTick) + ")";
  std::vector<std::string> expected;
  for (auto [window, count] : std::vector<std::pair<uint64_t, int>>{
           {1, 3}, {2, 0}, {3, 2}, {4, 1}, {5, 0}, {6, 0}, {7, 1}}) {
    expected.push_back(std::to_string(window * test_support::kStoreTick) + " " +
                       std::to_string(count));
  }
  EXPECT_EQ(ok(query), expected);
  EXPECT_EQ(ok(query + ", initial"), expected);
  // Ordered by the window, descending: the streaming fill walks down.
  const std::string descending = "select " + key + ", count(*) from stream group by " + key +
                                 " order by " + key + " desc" + query.substr(query.find(" for "));
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(ok(descending), expected);
  EXPECT_EQ(ok(descending + ", initial"), expected);
}

TEST_F(StreamQuery, AnIndexDirectiveSkipsSpansWithoutAHit) {
  // Three spans of five events each: n 1..5, 6..10, 11..15.
  for (std::uint64_t t = 0; t < 3; ++t) {
    write(t * 3, static_cast<int>(t) * 5 + 1, 5);
    auto coalesced = run("exec sp_force_coalesce_all()");
    ASSERT_TRUE(coalesced) << coalesced.error().full_message();
  }
  ASSERT_TRUE(run("exec sp_declare_index(26, 'stream', 'bitmap', 'true', 'n = 7')"));
  for (int i = 0; i < 10; ++i) {
    auto updated = run("exec sp_update_next_index()");
    ASSERT_TRUE(updated) << updated.error().full_message();
    if (*updated != std::vector<std::string>{"true"}) break;
  }
  bytes::StoreCounter& skips = bytes::StoreMetrics::get().stable_span_read_skip;
  EXPECT_EQ(ok("select n from stream where n = 7"), std::vector<std::string>{"7"});
  const std::uint64_t before = skips.get();
  EXPECT_EQ(ok("select n from stream where n = 7 for index('1a')"), std::vector<std::string>{"7"});
  EXPECT_GE(skips.get() - before, 2u);
  // Without the condition only the span with a hit is read.
  EXPECT_EQ(ok("select count(*) from stream for index('1a')"), std::vector<std::string>{"5"});
  EXPECT_EQ(ok("select count(*) from stream"), std::vector<std::string>{"15"});
  // The finished read reports whether it went through index sets.
  EXPECT_EQ(serial_status("1a"), std::optional<bool>(true));
  EXPECT_EQ(serial_status(std::nullopt), std::optional<bool>(false));
}

// Counts over old partitions are cached per partition (the settled partitions' rows replay from
// the rowset cache), and the cached rows of one read are never another read's: two counts with
// different id bounds over one partition, each run twice, keep their own results.
TEST_F(CachedStreamQuery, CountsKeepTheirIdBounds) {
  for (std::uint64_t t = 0; t < 3; ++t) write(t * 2, static_cast<int>(t) * 20 + 1, 20);
  std::vector<std::string> ids = ok("select id() from stream where n <= 20");
  ASSERT_EQ(ids.size(), 20u);
  std::sort(ids.begin(), ids.end());  // one tick's ids have one length: text order is id order
  // A fixed current time far past every event: every partition is settled.
  const std::string settled = " for fixed_now(1000000000000)";
  const std::string narrow =
      "select count(*) from stream where id() >= " + ids[5] + " and id() < " + ids[15] + settled;
  const std::string wide =
      "select count(*) from stream where id() >= " + ids[0] + " and id() < " + ids[18] + settled;
  const std::string all = "select count(*) from stream" + settled;
  for (int round = 0; round < 4; ++round) {
    // Rounds 2 and 3 read one coalesced file, whose partition spans every read's bounds.
    if (round == 2) {
      ASSERT_TRUE(run("exec sp_force_coalesce_all()"));
    }
    const std::uint64_t hits = cache_hits();
    EXPECT_EQ(ok(narrow), std::vector<std::string>{"10"}) << round;
    EXPECT_EQ(ok(wide), std::vector<std::string>{"18"}) << round;
    EXPECT_EQ(ok(all), std::vector<std::string>{"60"}) << round;
    // The second round replays at least one partition of each of the three reads.
    if (round % 2 == 1) {
      EXPECT_GE(cache_hits() - hits, 3u) << round;
    }
  }
  // The counts went through the cache: one entry per read and partition, the bounds in the
  // computation of each.
  const std::vector<std::string> entries = ok("select computation from sys_rowset_cache");
  const auto holding = [&](const std::string& bound) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.find(bound) != std::string::npos; });
  };
  EXPECT_GE(holding("[" + ids[5] + ".." + ids[15] + ")"), 1) << entries.size();
  EXPECT_GE(holding("[" + ids[0] + ".." + ids[18] + ")"), 1) << entries.size();
  EXPECT_GE(holding("()..()"), 3) << entries.size();
}

}  // namespace
}  // namespace oskel::query
