// sys_metrics: every metric of the process in catalogue order, with kind texts, exact values and
// descriptions as written; the engine catalogue owns the partition counter the store counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/tables/sys_metrics.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/write.h"

namespace oskel::tables {
namespace {

using runtime::EngineMetric;
using runtime::EngineMetrics;
using runtime::MetricDescriptor;
using value::write_json_string;

// Goes around the query engine and takes the rows straight from the table's select, with no
// condition or projection. When the capability is missing it returns no rows, so the caller's size
// check fails too.
std::vector<SystemRow> select_all() {
  SysMetrics table;
  auto select = runtime::take_capability<runtime::SelectCapability>(table);
  EXPECT_TRUE(select);
  if (!select) return {};
  return static_cast<SystemRowsSelect&>(**select).convert();
}

// Takes any descriptor, so a test can pass one written by hand and need not depend on the live
// value of a metric.
std::string row_json(const MetricDescriptor& d) { return write_json_string(SysMetrics::row(d)); }

TEST(SysMetricsTest, ListsEveryMetricInCatalogueOrderBothWays) {
  const std::vector<SystemRow> rows = select_all();
  ASSERT_EQ(rows.size(), SysMetrics::kRowCount);
  const auto all = SysMetrics::descriptors();
  // The total is pinned, as are the positions below. Adding a metric means updating this count and
  // every index behind the place where it was inserted.
  ASSERT_EQ(all.size(), 285u);
  // A row's id is its zero-based place in the catalogue.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, i);

  struct Case {
    std::size_t row;
    std::string_view name;
  };
  // Samples spread over the list. An insertion or removal shifts every later entry, so the first
  // sample that fails narrows down where the order changed.
  const Case cases[] = {{0, "STABLE_SPAN_CREATE"},
                        {177, "PARAMS_WRITE_ABORT"},
                        {178, "JSON_DE_INVALID"},
                        {179, "QUERY_PARSER_EXPR_DEPTH_OVERFLOW"},
                        {181, "THREAD_POOL_THREAD_START"},
                        {192, "COLUMN_UNRECOGNIZED_PATH"},
                        {195, "MANAGED_THREAD_POOL_THREADS"},
                        {218, "ROWSET_CACHE_DISCARDED_WORK_BYTES"},
                        {219, "QUERY_EXECUTE_BEGIN"},
                        {229, "INDEXER_EXECUTE_PARALLEL_PARTITION"},
                        {261, "SNAPSHOTS_CLIENT_EXCHANGE_FIREHOSE"},
                        {262, "NET_INCOMING_SOCKET_NOT_ACCEPTED"},
                        {284, "NET_WS_POISON_RECV"}};
  for (const Case& c : cases) {
    EXPECT_EQ(all[c.row].name, c.name) << c.row;
    // The closing quote belongs to the searched text, so a longer name that merely starts with the
    // expected one does not match.
    EXPECT_NE(write_json_string(rows[c.row].row).find("\"name\":\"" + std::string(c.name) + "\""),
              std::string::npos)
        << c.row;
  }
  // Read backwards: the last row first, the first last.
  const auto back = rows.rbegin();
  // The last of 285 rows has id 284.
  EXPECT_EQ(back->id, 284u);
  EXPECT_NE(write_json_string(back->row).find("NET_WS_POISON_RECV"), std::string::npos);
  // The element just before rend() is the last one a backward walk reaches, which is the first
  // row.
  EXPECT_NE(write_json_string(rows.rend()[-1].row).find("STABLE_SPAN_CREATE"), std::string::npos);

  // Every name is listed once: the partition counter shared with the store is not listed twice.
  std::vector<std::string_view> names;
  for (const auto& d : all) names.push_back(d.name);
  // Sorting brings equal names together, so finding no equal neighbours proves that none repeats.
  // The sort works on a separate list of names and leaves the catalogue order alone.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(SysMetricsTest, KindsAsListed) {
  const auto all = SysMetrics::descriptors();
  // These lists name the exceptions. A metric found in neither, apart from the one maximum below,
  // is expected to be a counter, so a new metric of another kind has to be added here.
  const std::vector<std::string_view> points = {"INDEXER_INVALID_DEFINITIONS_LAST_UPDATE",
                                                "CLUSTER_IO_POOL_THREADS",
                                                "SNAPSHOTS_COMPRESSION_PERCENTAGE",
                                                "MEMORY_PLATFORM_LIMIT_BYTES",
                                                "MEMORY_PLATFORM_TOTAL_BYTES",
                                                "MANAGED_THREAD_POOL_THREADS",
                                                "JOB_PILE_ALLOWED_CONCURRENT_ACTIVE_JOBS",
                                                "ROWSET_CACHE_SIZE_BYTES",
                                                "ROWSET_CACHE_SIZE_ENTRIES"};
  const std::vector<std::string_view> gauges = {"NET_ACTIVE_INBOUND_TRANSPORT_CONNECTIONS",
                                                "NET_ACTIVE_OUTBOUND_TRANSPORT_CONNECTIONS"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& d = all[i];
    std::string_view want = "counter";
    if (std::find(points.begin(), points.end(), d.name) != points.end()) want = "point";
    if (std::find(gauges.begin(), gauges.end(), d.name) != gauges.end()) want = "gauge";
    if (d.name == "QUERY_PARSER_EXPR_DEPTH_MAX") want = "max";
    // Positions 0 to 177 hold counters only. This checks the expectation itself: a name from the
    // lists above turning up in that range fails, even if its descriptor agrees.
    if (i < 178) {
      EXPECT_EQ(want, "counter") << d.name;
    }
    EXPECT_EQ(runtime::metric_kind_name(d.kind), want) << d.name;
    // The kind must also reach the row document under the same text, not just the descriptor.
    EXPECT_NE(row_json(d).find("\"kind\":\"" + std::string(want) + "\""), std::string::npos);
  }
}

TEST(SysMetricsTest, RowDocumentIsExact) {
  // The full document of one row, written by hand, members in name order: the line break and its
  // four spaces are kept.
  const MetricDescriptor d = {"QUERY_EXECUTE_BEGIN", std::numeric_limits<std::uint64_t>::max(),
                              runtime::MetricKind::kCounter,
                              EngineMetrics::descriptors()[0].description};
  // JSON escapes the line feed as backslash and n, while the four spaces after it stay as they
  // are.
  EXPECT_EQ(row_json(d),
            "{\"description\":\"A query began execution. Every query that is begun will eventually "
            "contribute to\\n    one of the `QUERY_EXECUTE_END_*` metrics.\",\"kind\":\"counter\","
            "\"name\":\"QUERY_EXECUTE_BEGIN\",\"value\":18446744073709551615}");
  // Descriptions with line feeds and their indentation, as written.
  EXPECT_EQ(runtime::query_metric_catalogue()[4].description,
            "A job was completed - this could be a result of cancellation as well as full "
            "processing of\n           the job's vertexes.");
  EXPECT_EQ(runtime::query_metric_catalogue()[12].description.back(), '*');
}

TEST(SysMetricsTest, ColumnStoreMetricsAreDescribedAsWritten) {
  const auto all = SysMetrics::descriptors();
  EXPECT_EQ(all[192].name, "COLUMN_UNRECOGNIZED_PATH");
  // Descriptions are compared whole, wording and indentation included, so any edit to a catalogue
  // text has to be repeated here.
  EXPECT_EQ(all[192].description,
            "A column with prefix `usr` is present in the byte store, but its segments could not be"
            "\n        interpreted as a valid column path.");
  EXPECT_EQ(all[193].name, "COLUMNS_DEDUP_REUSED_BYTES");
  EXPECT_EQ(all[193].description,
            "Tracks the size of the of successful presence stream deduplications we perform.");
  EXPECT_EQ(all[194].name, "COLUMNS_DEDUP_FALSE_POSITIVE");
  EXPECT_EQ(all[194].description,
            "Tracks the number of expensive failed equality comparisons we perform in presence "
            "stream deduping.");
  for (std::size_t i = 192; i < 195; ++i) EXPECT_EQ(all[i].kind, runtime::MetricKind::kCounter);
  // The value is taken from the same listing as the row. The counter belongs to the whole process,
  // so a fixed number would depend on what ran earlier.
  EXPECT_EQ(
      row_json(all[193]),
      "{\"description\":\"Tracks the size of the of successful presence stream deduplications "
      "we perform.\",\"kind\":\"counter\",\"name\":\"COLUMNS_DEDUP_REUSED_BYTES\",\"value\":" +
          std::to_string(all[193].value) + "}");
}

TEST(SysMetricsTest, ValuesAreReadAtEachListing) {
  // The store counts its partitions into the engine's cell: one cell, seen from both sides.
  auto& store = bytes::StoreMetrics::get();
  runtime::MetricCell& engine = EngineMetrics::cell(EngineMetric::kIndexerExecuteParallelPartition);
  // Compares addresses, because two separate cells could hold equal values by chance.
  EXPECT_EQ(&store.indexer_execute_parallel_partition.cell, &engine);
  // Entry 10 of the engine's catalogue is row 229 of the table: QUERY_EXECUTE_BEGIN, entry 0,
  // stands at row 219.
  EXPECT_EQ(EngineMetrics::descriptors()[10].description,
            "The executor ran an indexing partition.");

  // This listing must keep the values it read. If it followed the cells, the difference of one
  // checked below would vanish.
  const auto first = SysMetrics::descriptors();
  store.indexer_execute_parallel_partition.add();
  // A point is overwritten, not added to, so the result is 7 whatever an earlier test left in the
  // cell.
  EngineMetrics::cell(EngineMetric::kClusterIoPoolThreads).store(7);
  const auto second = SysMetrics::descriptors();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, second[i].name);
    // Only counters are sure not to fall between two listings; a point or a gauge may go down.
    if (second[i].kind == runtime::MetricKind::kCounter) {
      EXPECT_GE(second[i].value, first[i].value);
    }
  }
  // The exact step of one holds only while nothing else in the process counts a partition between
  // the two listings.
  EXPECT_EQ(second[229].value, first[229].value + 1);
  EXPECT_EQ(second[239].name, "CLUSTER_IO_POOL_THREADS");
  EXPECT_EQ(second[239].value, 7u);
}

// A query's condition compares `value` with its own numbers: a point holding 7 equals 7, and
// one holding 0 is not above 0.
TEST(SysMetricsTest, ConditionsCompareValuesAsNumbers) {
  // `held` goes into the cell before the query runs. The name clause selects a single metric, so
  // the expected row count is 1 or 0.
  struct Case {
    std::uint64_t held;
    std::string_view condition;
    std::size_t rows;
  };
  // The sum only works if the value takes part as a number: 7 + 1 = 8. The pair for 0 shows that a
  // zero is a real value, equal to 0 and not above it, rather than an absent one.
  const Case cases[] = {
      {7, "value = 7", 1}, {7, "value + 1 = 8", 1}, {7, "value > 7", 0},
      {0, "value > 0", 0}, {0, "value = 0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    // The cell is shared by the whole process and keeps its value after the test, so each case
    // sets its own and none relies on the one before.
    EngineMetrics::cell(EngineMetric::kClusterIoPoolThreads).store(c.held);
    SysMetrics table;
    auto select = runtime::take_capability<runtime::SelectCapability>(table);
    ASSERT_TRUE(select);
    auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(select->get());
    ASSERT_NE(conversion, nullptr);
    queries::SelectRequest request;
    auto parse = [](std::string_view text) {
      return expr::into_intermediate(expr::parse_expression(text).value()).value();
    };
    // The comparison binds tighter than `and`, so the case's text can be appended without
    // parentheses, even where it contains a sum.
    request.condition = parse("name = 'CLUSTER_IO_POOL_THREADS' and " + std::string(c.condition));
    request.projection.push_back(parse("name"));
    queries::QueryRuntime rt{runtime::Namespace::create(),
                             runtime::RuntimeExecutionContext::standalone(), std::nullopt};
    auto stream =
        conversion->convert(std::nullopt, runtime::TaskDescriptor{}, rt, {}, std::move(request));
    ASSERT_TRUE(stream) << stream.error().full_message();
    // Counts plain rows only. An encoded row would stop the read uncounted, and a case expecting
    // one row would then fail.
    struct Rows final : value::RowSink {
      Result<value::RowAnswer> push_row(std::span<const value::Value>) override {
        ++rows;
        return value::RowAnswer::Continue;
      }
      Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
        return value::RowAnswer::Stop;
      }
      std::size_t rows = 0;
    } sink;
    ASSERT_TRUE((*stream)->run_to_completion(sink));
    EXPECT_EQ(sink.rows, c.rows);
  }
}

TEST(SysMetricsTest, AnswersListMembersSelectRequireImmediate) {
  SysMetrics table;
  std::vector<std::string> labels;
  // The labels are copied in the order the table reports them, so the comparison fixes that order
  // as well as the set.
  for (const auto& e : runtime::capability_labels(table)) labels.emplace_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"list members", "select", "require immediate"}));
  EXPECT_EQ(table.name(), "sys_metrics");
  EXPECT_EQ(runtime::describe(table), "sys_metrics");
  auto members = runtime::take_capability<runtime::ThisMembersMetadata>(table);
  ASSERT_TRUE(members);
  // This is the column order, which differs from the row document, where members are sorted by
  // name and "description" comes first.
  EXPECT_EQ(*members, (std::vector<std::string>{"name", "kind", "value", "description"}));
}

}  // namespace
}  // namespace oskel::tables
