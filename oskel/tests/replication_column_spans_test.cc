// A follower store reaching a leader whose metric series is coalesced into column spans, through
// the same pump as the store's own replication tests (every manifest and operation crossing as
// JSON text): a full sync carries the column spans, incremental exchanges carry new spans and the
// removal of spans merged away, and afterwards both stores answer `select count(*) from series`
// alike and hold the same files byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/series_coalesce.h"
#include "query_test_support.h"
#include "replication_pump_support.h"
#include "tick_store_test_support.h"

namespace oskel {
namespace {

namespace fs = std::filesystem;
using bytes::Store;
using bytes::pump::exchange;
using bytes::pump::ExchangeResult;

bytes::StoreParams params() {
  bytes::StoreParams p = bytes::tickstore::tick_params();
  // Two small column spans are already a run worth merging.
  p.series_coalesce_gen1_minimum_column_span_count = 2;
  p.series_coalesce_gen1_target_column_span_count = 2;
  return p;
}

std::shared_ptr<Store> open_store(const fs::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, params());
  if (!store) {
    ADD_FAILURE() << store.error().to_error().full_message();
    std::abort();
  }
  return std::move(*store);
}

// Samples {"m": n, "k": "t{n % 3}"} for n in [from, from + count), one per time unit from
// `time`, in one transaction; events of the stream beside them when `events`.
void write_samples(Store& store, std::uint64_t time, int from, int count, bool events = false) {
  auto w = bytes::TickWriter::create(store.kernel_handle());
  ASSERT_TRUE(w) << w.error().message();
  for (int n = from; n < from + count; ++n) {
    const std::string text =
        "{\"m\":" + std::to_string(n) + ",\"k\":\"t" + std::to_string(n % 3) + "\"}";
    const u128 id = make_u128(time + static_cast<std::uint64_t>(n - from), 0);
    ASSERT_TRUE((*w)->write_record(bytes::StoreFeature::Series, text, id));
    if (events) {
      ASSERT_TRUE((*w)->write_record(bytes::StoreFeature::Stream, text, id));
    }
  }
  ASSERT_TRUE((*w)->commit());
}

std::size_t count_kind(const std::map<std::string, std::string>& files, std::string_view kind) {
  std::size_t n = 0;
  for (const auto& [name, bytes] : files) n += name.starts_with(kind);
  return n;
}

// The answers of `statement` on the store in `dir`, opened the way the system opens it.
std::vector<std::string> rows_of(const fs::path& dir, std::string_view statement) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = 2;
  o.job_queue_timeout = std::chrono::seconds(3);
  o.store_path = dir / "s.oskel";
  auto ns = assembly::StoreNamespace::open(o);
  EXPECT_TRUE(ns) << ns.error().message();
  if (!ns) return {"<not opened>"};
  auto rows = test_support::query_rows(*ns, statement);
  EXPECT_TRUE(rows) << rows.error().full_message();
  assembly::StoreNamespace::close(*ns);
  return rows ? *rows : std::vector<std::string>{"<failed>"};
}

TEST(ReplicationColumnSpans, FullSyncAndIncrementalExchangesCarryColumnSpans) {
  test_support::TempDir leader_dir;
  test_support::TempDir follower_dir;
  auto leader = open_store(leader_dir.path, bytes::kOpenStandalone);
  auto follower = open_store(follower_dir.path, bytes::kOpenClustered);
  ASSERT_TRUE(follower->follow(leader->instance_id()));

  // Column spans from two ticks, a tick still in its ingest buffer, and events beside them.
  write_samples(*leader, 1000, 1, 40, true);
  write_samples(*leader, 2000, 41, 30);
  ASSERT_TRUE(procedures::coalesce_series_gen0(*leader, ~u128{0}, /*force=*/true).value());
  write_samples(*leader, 3000, 71, 20);
  auto files = bytes::pump::model_files(leader->kernel());
  ASSERT_GE(count_kind(files, "cols "), 1u);
  ASSERT_GE(count_kind(files, "buf "), 1u);

  bytes::pump::PumpOptions options;
  options.piece = 512;  // several pieces per column span
  ExchangeResult full = exchange(*leader, *follower, options);
  ASSERT_EQ(full.failure, "");
  EXPECT_TRUE(full.full_sync);
  EXPECT_EQ(bytes::pump::model_files(follower->kernel()), files);

  // The buffered tick becomes a second column span; more samples arrive in a new tick.
  ASSERT_TRUE(procedures::coalesce_series_gen0(*leader, ~u128{0}, /*force=*/true).value());
  write_samples(*leader, 4000, 91, 10);
  ExchangeResult second = exchange(*leader, *follower, options);
  ASSERT_EQ(second.failure, "");
  EXPECT_FALSE(second.full_sync);
  files = bytes::pump::model_files(leader->kernel());
  EXPECT_GE(count_kind(files, "cols "), 2u);
  EXPECT_EQ(bytes::pump::model_files(follower->kernel()), files);

  // Generation 1 merges the small spans: the follower deletes them and fetches the merged one.
  const std::size_t spans_before = count_kind(files, "cols ");
  ASSERT_TRUE(procedures::coalesce_series_gen1(*leader).value());
  files = bytes::pump::model_files(leader->kernel());
  ASSERT_LT(count_kind(files, "cols "), spans_before);
  bytes::pump::Transcript transcript;
  options.transcript = &transcript;
  ExchangeResult third = exchange(*leader, *follower, options);
  options.transcript = nullptr;
  ASSERT_EQ(third.failure, "");
  std::size_t deleted = 0;
  std::size_t written = 0;
  for (const std::string& t : transcript) {
    if (!t.starts_with("{\"kind\":{\"ColumnSpan\"")) continue;
    deleted += t.ends_with("\"action\":\"Delete\"}");
    written += t.find("\"action\":{\"Write\"") != std::string::npos;
  }
  EXPECT_EQ(deleted, spans_before);
  EXPECT_GT(written, 1u);
  EXPECT_FALSE(third.full_sync);
  EXPECT_EQ(bytes::pump::model_files(follower->kernel()), files);
  EXPECT_TRUE(exchange(*leader, *follower, options).up_to_date);

  // Every file of the follower's model is the leader's file with the same id, byte for byte.
  EXPECT_EQ(count_kind(bytes::pump::model_files(follower->kernel()), "cols "),
            count_kind(files, "cols "));
  leader.reset();
  follower.reset();
  EXPECT_EQ(rows_of(follower_dir.path, "select count(*) from series"),
            std::vector<std::string>{"100"});
  EXPECT_EQ(rows_of(follower_dir.path, "select count(*) from series"),
            rows_of(leader_dir.path, "select count(*) from series"));
  EXPECT_EQ(rows_of(follower_dir.path, "select count(*), sum(m) from series"),
            std::vector<std::string>{"100 5050"});
  EXPECT_EQ(rows_of(follower_dir.path, "select count(*) from stream"),
            std::vector<std::string>{"40"});
}

}  // namespace
}  // namespace oskel
