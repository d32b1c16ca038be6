// Queries over the event stream of an assembled store, end to end: the planner's partitioned
// reads of `stream` through the store's snapshot, counted, filtered, limited and paged with
// bookmarks, against the serial read of the same events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/writer/stream_write_capability.h"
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

// The store's default tick: 30 seconds of 100-nanosecond ticks.
constexpr std::uint64_t kTick = 300'000'000;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-stream-query-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Collect final : value::RowSink {
  Result<value::RowAnswer> take_values(std::span<const Value> row) override {
    std::string line;
    for (const Value& v : row) {
      line += (line.empty() ? "" : " ") + (v.is_absent() ? std::string("-") : value::write_json_string(v));
    }
    rows.push_back(std::move(line));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> take_frame(value::DataFrameRow) override { return value::RowAnswer::Stop; }
  std::vector<std::string> rows;
};

// PARTITION_* in the query metric table: one per partition a read was planned into.
std::uint64_t partitions_planned() { return runtime::QueryMetrics::get().cells[11].load(); }

class StreamQuery : public ::testing::Test {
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

  // Events {"n": from..from+count-1, "m": "t{n % 3}"} in tick `tick`, through the stream's
  // "update" value.
  void write(std::uint64_t tick, int from, int count) {
    auto id = store_->resolve_name("stream");
    ASSERT_TRUE(id);
    auto taken = store_->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
    ASSERT_TRUE(taken) << taken.error().full_message();
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    runtime::WriteTransaction txn;
    for (int n = from; n < from + count; ++n) {
      const std::string text =
          "{\"n\":" + std::to_string(n) + ",\"m\":\"t" + std::to_string(n % 3) + "\"}";
      ASSERT_TRUE(w.write_validating(txn, text, make_u128((tick + 1) * kTick, 0)));
    }
    ASSERT_TRUE(txn.commit_enlistments());
  }

  Result<std::vector<std::string>> run(std::string_view text) {
    RunningQuery query = OSKEL_TRY(begin_query(store_, text, runtime::CancellationToken()));
    Collect sink;
    while (OSKEL_TRY(query.step(sink)) != value::StreamStep::Finished) {
    }
    return sink.rows;
  }

  std::vector<std::string> ok(std::string_view text) {
    auto rows = run(text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }

  TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(StreamQuery, Probe) {
  for (int t = 0; t < 5; ++t) write(t, t * 100 + 1, 100);
  for (auto q : {"select count(*) from stream", "select * from stream limit 3",
                 "select count(*) from stream where n > 250",
                 "select * from stream where n > 100000 order by id() for bookmark(100)",
                 "select id(), n from stream where n > 495"}) {
    const auto before = partitions_planned();
    auto rows = run(q);
    std::string out;
    if (rows) for (auto& r : *rows) out += r + "\n"; else out = rows.error().full_message();
    std::cerr << q << " [" << partitions_planned() - before << "]\n" << out << "\n";
  }
}

}  // namespace
}  // namespace oskel::query
