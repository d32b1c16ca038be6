// The first block of a stored read composed with its record producer or boxed over it: counts
// over the event stream through the stream's select, fused and boxed, agree with each other and
// with the events written, for each producer shape (sparse members, the whole record, the id
// alone, no condition); a document collection counts alike through the planner. A read whose
// block fails to compile is refused with its reader finished.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/write.h"

namespace oskel::query {
namespace {

using Lines = test_support::CollectRows;

class RecordPipelineShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    // n = 0..59, "m" on every event but each fifth, "k" on each even one.
    std::vector<std::string> texts;
    for (int n = 0; n < 60; ++n) {
      std::string t = "{\"n\":" + std::to_string(n);
      if (n % 5 != 0) t += ",\"m\":\"t" + std::to_string(n % 3) + "\"";
      if (n % 2 == 0) t += ",\"k\":" + std::to_string(n / 2);
      texts.push_back(t + "}");
    }
    test_support::write_stream_events(store_, 0, texts);
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  std::vector<std::string> query(std::string_view text) {
    auto q = begin_query(store_, text, runtime::CancellationToken());
    EXPECT_TRUE(q) << text << ": " << q.error().full_message();
    if (!q) return {"<failed>"};
    Lines sink;
    for (;;) {
      auto step = q->run_step(sink);
      EXPECT_TRUE(step) << text << ": " << step.error().full_message();
      if (!step || *step == value::StreamStep::Finished) break;
    }
    return sink.rows;
  }

  // The innermost level of the planned statement.
  queries::QueryPlan innermost(std::string_view text) {
    auto parsed = queries::parse_query(text);
    EXPECT_TRUE(parsed);
    auto planned = queries::plan(std::move(*parsed), store_);
    EXPECT_TRUE(planned) << planned.error().full_message();
    queries::QueryPlan level = std::move(planned->plan);
    while (auto* layer = std::get_if<queries::LayerInput>(&level.input)) {
      queries::QueryPlan inner = std::move(*layer->plan);
      level = std::move(inner);
    }
    return level;
  }

  // The innermost read of `text` over the whole stream, its blocks linked as `first` says.
  Result<std::vector<std::string>> serial(std::string_view text, queries::FirstStage first,
                                          std::deque<queries::Block>* blocks = nullptr) {
    queries::QueryPlan level = innermost(text);
    auto& read = std::get<queries::ReadInput>(level.input);
    const runtime::ObjectId id = OSKEL_TRY(store_->resolve_name("stream"));
    auto select = OSKEL_TRY(store_->take_by_id<runtime::SelectCapability>(id));
    auto& stream = dynamic_cast<tables::StreamSelect&>(*select);
    queries::SelectRequest request = queries::select_request(read);
    auto source = OSKEL_TRY(stream.convert(std::nullopt, tables::StreamQueryArguments{},
                                           tables::stream_read_request(request)));
    const queries::QueryRuntime rt{store_, runtime::RuntimeExecutionContext::standalone(),
                                   std::nullopt};
    auto rows = OSKEL_TRY(tables::stream_source_rows(std::move(source), runtime::TaskDescriptor{},
                                                     rt, blocks ? *blocks : level.blocks,
                                                     std::move(request), first));
    Lines sink;
    OSKEL_TRY(rows->run_to_completion(sink));
    return sink.rows;
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(RecordPipelineShapes, FusedAndBoxedCountsAgreeForEveryShape) {
  const std::vector<std::string> ids = query("select id() from stream where n = 30");
  ASSERT_EQ(ids.size(), 1u);
  struct Case {
    std::string query;
    std::string count;
  };
  const Case cases[] = {
      {"select count(*) from stream", "60"},
      {"select count(*) from stream where m = 't1'", "16"},
      {"select count(*) from stream where m = 't1' and k > 10", "6"},
      {"select count(k) from stream where n < 20", "10"},
      {"select count(m) from stream where k > 20", "8"},
      {"select count(*) from stream where this().n >= 50", "10"},
      {"select count(this().m) from stream where n >= 50", "8"},
      {"select count(*) from stream where id() >= " + ids[0], "30"},
      {"select count(*) from stream where n > 100", "0"},
  };
  for (const Case& c : cases) {
    auto fused = serial(c.query, queries::FirstStage::Fused);
    ASSERT_TRUE(fused) << c.query << ": " << fused.error().full_message();
    auto boxed = serial(c.query, queries::FirstStage::Boxed);
    ASSERT_TRUE(boxed) << c.query << ": " << boxed.error().full_message();
    EXPECT_EQ(*fused, std::vector<std::string>{c.count}) << c.query;
    EXPECT_EQ(*boxed, *fused) << c.query;
    EXPECT_EQ(query(c.query), std::vector<std::string>{c.count}) << c.query;
  }
}

// Every reduction kind, alone and in lists, general and short-circuiting, composed into the
// producer and boxed over it: the same row as each other and as the planned query, for each
// producer shape. The expected rows follow from the events written in SetUp.
TEST_F(RecordPipelineShapes, FusedAndBoxedReducersAgreeForEveryShape) {
  const std::vector<std::string> ids = query("select id() from stream where n = 30");
  ASSERT_EQ(ids.size(), 1u);
  const std::string from_30 = " from stream where id() >= " + ids[0];
  // `level`: the innermost level is the whole statement; otherwise the planner splits the
  // reduction over levels (a mean as sum and count, a distinct count or percentile over a
  // grouping, an expression over a result) and only the innermost level is linked both ways.
  struct Case {
    std::string query;
    std::string row;
    bool level = true;
  };
  const Case cases[] = {
      // sparse members, condition and projection
      {"select sum(n) from stream where m = 't1'", "460"},
      {"select mean(k) from stream where n >= 50", "27", false},
      {"select min(m), max(m) from stream where n > 10", "\"t0\" \"t2\""},
      {"select first(n) from stream where m = 't2'", "2"},
      {"select last(n) from stream where m = 't2'", "59"},
      {"select all(n < 40) from stream where k > 5", "false"},
      {"select any(n = 33) from stream where m = 't0'", "true"},
      {"select first(k), all(n < 100) from stream where n > 20", "11 true"},
      {"select count_distinct(m) from stream where k >= 0", "3", false},
      {"select percentile(n, 50) from stream where m = 't1'", "28", false},
      {"select count(*), sum(k), max(n) from stream where n < 10", "10 10 9"},
      // no condition: the projection alone
      {"select max(k), count(m) from stream", "29 48"},
      {"select any(k = 100) from stream", "false"},
      // the whole record
      {"select sum(this().n) from stream where this().n >= 55", "285"},
      {"select first(n) from stream where this().k = 20", "40"},
      // the id alone
      {"select count(*), min(id()) = " + ids[0] + from_30, "30 true", false},
      {"select last(id()) >= " + ids[0] + from_30, "true", false},
      // nothing selected
      {"select sum(n), first(n), count(*) from stream where n > 100", "- - 0"},
  };
  for (const Case& c : cases) {
    auto fused = serial(c.query, queries::FirstStage::Fused);
    ASSERT_TRUE(fused) << c.query << ": " << fused.error().full_message();
    auto boxed = serial(c.query, queries::FirstStage::Boxed);
    ASSERT_TRUE(boxed) << c.query << ": " << boxed.error().full_message();
    if (c.level) EXPECT_EQ(*fused, std::vector<std::string>{c.row}) << c.query;
    EXPECT_EQ(*boxed, *fused) << c.query;
    EXPECT_EQ(query(c.query), std::vector<std::string>{c.row}) << c.query;
  }
}

TEST_F(RecordPipelineShapes, ADocumentCollectionCountsThroughTheSameShapes) {
  query("exec sp_create_document_collection('c')");
  for (int i = 1; i <= 8; ++i) {
    query("exec sp_set_document_collection_value('c', " + std::to_string(i) +
          ", {a: " + std::to_string(i % 3) + (i % 2 == 0 ? ", b: 1" : "") + "})");
  }
  EXPECT_EQ(query("select count(*) from c"), std::vector<std::string>{"8"});
  EXPECT_EQ(query("select count(*) from c where a = 1"), std::vector<std::string>{"3"});
  EXPECT_EQ(query("select count(b) from c where a > 0"), std::vector<std::string>{"3"});
  EXPECT_EQ(query("select count(*) from c where this().a = 0"), std::vector<std::string>{"2"});
  EXPECT_EQ(query("select count(*) from c where id() > 5"), std::vector<std::string>{"3"});
  EXPECT_EQ(query("select a from c where id() = 4"), std::vector<std::string>{"1"});
}

// A block that fails to compile refuses the read before a record is read, and the reader that
// was opened for it is finished.
TEST_F(RecordPipelineShapes, ABlockThatFailsToCompileFinishesTheReader) {
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  const std::uint64_t begun = m.stream_reader_begin.get();
  const std::uint64_t completed = m.stream_reader_complete.get();
  // A second block whose condition is an aggregate, which a block's row expression cannot be.
  std::deque<queries::Block> broken = innermost("select count(*) from stream").blocks;
  auto parsed = expr::parse_expression("count(col(0)) > 1");
  ASSERT_TRUE(parsed);
  auto condition = expr::into_intermediate(std::move(*parsed));
  ASSERT_TRUE(condition);
  broken.push_back(queries::FilterBlock{1, std::move(*condition)});
  auto refused = serial("select count(*) from stream", queries::FirstStage::Fused, &broken);
  EXPECT_FALSE(refused);
  EXPECT_EQ(m.stream_reader_begin.get() - begun, 1u);
  EXPECT_EQ(m.stream_reader_complete.get() - completed, 1u);
}

}  // namespace
}  // namespace oskel::query
