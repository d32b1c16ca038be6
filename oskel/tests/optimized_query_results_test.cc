// The optimizer changes how a query runs, never what it answers: each query of a corpus runs over
// the events of an assembled store once as planned (`for initial`, no pass) and once optimized,
// and both give the same rows, in the same order where the query orders them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/writer/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"

namespace oskel::query {
namespace {

// The store's default tick: 30 seconds of 100-nanosecond ticks.
constexpr std::uint64_t kTick = 300'000'000;

class OptimizedQueryResults : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  // Events {"n": n, "m": "t{n % 3}", "xs": [n, n * 2]} for n in from..from+count-1, in `tick`.
  void write(std::uint64_t tick, int from, int count) {
    auto id = store_->resolve_name("stream");
    ASSERT_TRUE(id);
    auto taken = store_->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
    ASSERT_TRUE(taken) << taken.error().full_message();
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    runtime::WriteTransaction txn;
    for (int n = from; n < from + count; ++n) {
      const std::string text = "{\"n\":" + std::to_string(n) + ",\"m\":\"t" + std::to_string(n % 3) +
                               "\",\"xs\":[" + std::to_string(n) + "," + std::to_string(n * 2) + "]}";
      ASSERT_TRUE(w.write_validating(txn, text, make_u128((tick + 1) * kTick, 0)));
    }
    ASSERT_TRUE(txn.commit_enlistments());
  }

  Result<std::vector<std::string>> rows(const std::string& text) {
    RunningQuery query = OSKEL_TRY(begin_query(store_, text, runtime::CancellationToken()));
    test_support::CollectRows sink;
    while (OSKEL_TRY(query.step(sink)) != value::StreamStep::Finished) {
    }
    return sink.rows;
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(OptimizedQueryResults, ColumnPruningAndConstantColumnsKeepTheRows) {
  // n runs 1..60 over four ticks, one partition each.
  for (std::uint64_t t = 0; t < 4; ++t) write(t * 3, static_cast<int>(t) * 15 + 1, 15);
  struct Case {
    std::string_view query;
    bool ordered;  // compared as a sequence; otherwise as a multiset
  };
  const std::vector<Case> corpus = {
      // Constant read columns written into the reducers, filters and transforms above them.
      {"select count(*) from stream", true},
      {"select count(*) from stream having count(*) > 1", true},
      {"select sum(1) from stream where n > 10", true},
      {"select max(n), 'k' from stream", true},
      {"select first(n), 'k' from stream", true},
      {"select sum(n) + 1, 'k', count(*) from stream where m = 't1'", true},
      {"select count(*), min(n) from stream having max(n) > 3", true},
      // A narrowing transform in front of the limit.
      {"select min(n) from stream having count(*) > 1 limit 1", true},
      {"select min(n) from stream having count(*) > 1000 limit 1", true},
      // Blocks whose operators are still to come: skipped while the plan without passes cannot
      // run, compared as soon as it can.
      {"select 'x', count(*) from stream group by 'x', m", false},
      {"select percentile(n, 50) from stream group by m", false},
      {"select n, 'k' from stream order by n limit 3", true},
      {"select 'k', n from stream where n < 20 order by n", true},
      {"select m from stream group by m, n having count(*) > 0", false},
      {"select n from stream order by id() desc limit 5", true},
      {"select n from stream order by id() desc, m limit 5", true},
      {"select n from stream where n > 5 order by m, n limit 7", true},
      // Rows tie on `n`, so the order inside a tie is free.
      {"select unnest(xs), 'k', n from stream lateral unnest(xs) order by n limit 6", false},
  };
  size_t compared = 0;
  for (const Case& c : corpus) {
    const std::string q(c.query);
    auto initial = rows(q + " for initial");
    if (!initial && initial.error().full_message().find("the query engine cannot run") != std::string::npos) {
      continue;
    }
    ASSERT_TRUE(initial) << q << ": " << initial.error().full_message();
    auto optimized = rows(q);
    ASSERT_TRUE(optimized) << q << ": " << optimized.error().full_message();
    if (!c.ordered) {
      std::sort(initial->begin(), initial->end());
      std::sort(optimized->begin(), optimized->end());
    }
    EXPECT_EQ(*optimized, *initial) << q;
    ++compared;
  }
  EXPECT_GE(compared, 9u);
}

}  // namespace
}  // namespace oskel::query
