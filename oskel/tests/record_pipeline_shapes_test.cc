// The first block of a stored read composed with its record producer or boxed over it: counts
// over the event stream through the stream's select, fused and boxed, agree with each other and
// with the events written, for each producer shape (sparse members, the whole record, the id
// alone, no condition); a document collection counts alike through the planner. A read whose
// block fails to compile is refused with its reader finished.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/collection_objects.h"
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
  Result<std::unique_ptr<value::RowStream>> linked(std::string_view text,
                                                   queries::FirstStage first,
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
    return tables::stream_source_rows(std::move(source), runtime::TaskDescriptor{}, rt,
                                      blocks ? *blocks : level.blocks, std::move(request), first);
  }

  // The rows of the `linked` read; `streams` is set to the number of streams the pipeline is
  // made of.
  Result<std::vector<std::string>> serial(std::string_view text, queries::FirstStage first,
                                          std::deque<queries::Block>* blocks = nullptr,
                                          std::size_t* streams = nullptr) {
    auto rows = OSKEL_TRY(linked(text, first, blocks));
    if (streams) {
      *streams = 0;
      for (value::RowStream* s = rows.get(); s; s = s->inner()) ++*streams;
    }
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
  // reduction over levels (a sum beside whether it met a number, a mean as sum and count, a
  // distinct count or percentile over a grouping, an expression over a result) and only the
  // innermost level is linked both ways.
  struct Case {
    std::string query;
    std::string row;
    bool level = true;
  };
  const Case cases[] = {
      // sparse members, condition and projection
      {"select sum(n) from stream where m = 't1'", "460", false},
      {"select mean(k) from stream where n >= 50", "27", false},
      {"select min(m), max(m) from stream where n > 10", "\"t0\" \"t2\""},
      {"select first(n) from stream where m = 't2'", "2"},
      {"select last(n) from stream where m = 't2'", "59"},
      {"select all(n < 40) from stream where k > 5", "false"},
      {"select any(n = 33) from stream where m = 't0'", "true"},
      {"select first(k), all(n < 100) from stream where n > 20", "11 true"},
      {"select count_distinct(m) from stream where k >= 0", "3", false},
      {"select percentile(n, 50) from stream where m = 't1'", "28", false},
      {"select count(*), sum(k), max(n) from stream where n < 10", "10 10 9", false},
      // no condition: the projection alone
      {"select max(k), count(m) from stream", "29 48"},
      {"select any(k = 100) from stream", "false"},
      // the whole record
      {"select sum(this().n) from stream where this().n >= 55", "285", false},
      {"select first(n) from stream where this().k = 20", "40"},
      // the id alone
      {"select count(*), min(id()) = " + ids[0] + from_30, "30 true", false},
      {"select last(id()) >= " + ids[0] + from_30, "true", false},
      // nothing selected
      {"select sum(n), first(n), count(*) from stream where n > 100", "- - 0", false},
  };
  for (const Case& c : cases) {
    auto fused = serial(c.query, queries::FirstStage::Fused);
    ASSERT_TRUE(fused) << c.query << ": " << fused.error().full_message();
    auto boxed = serial(c.query, queries::FirstStage::Boxed);
    ASSERT_TRUE(boxed) << c.query << ": " << boxed.error().full_message();
    if (c.level) {
      EXPECT_EQ(*fused, std::vector<std::string>{c.row}) << c.query;
    }
    EXPECT_EQ(*boxed, *fused) << c.query;
    EXPECT_EQ(query(c.query), std::vector<std::string>{c.row}) << c.query;
  }
}

// The events written in SetUp, for the expected rows of the row-stage cases.
struct ModelEvent {
  int n = 0;
  std::optional<std::string> m;
  std::optional<int> k;
};
std::vector<ModelEvent> model_events() {
  std::vector<ModelEvent> out;
  for (int n = 0; n < 60; ++n) {
    ModelEvent e{n, std::nullopt, std::nullopt};
    if (n % 5 != 0) e.m = "t" + std::to_string(n % 3);
    if (n % 2 == 0) e.k = n / 2;
    out.push_back(std::move(e));
  }
  return out;
}
std::string shown(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : "-";
}

queries::Expression block_expression(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  auto linked = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(linked) << text;
  return std::move(*linked);
}

// A first distinct (as planned), transform or reverse composed into the producer and boxed over
// it: the same rows, in the same order, as each other and as the rows worked out from the events
// written, for each producer shape; with a limit after the first block the read ends early.
TEST_F(RecordPipelineShapes, FusedAndBoxedRowStagesAgreeForEveryShape) {
  const std::vector<std::string> ids = query("select id() from stream where n = 30");
  ASSERT_EQ(ids.size(), 1u);
  const std::string& id30 = ids[0];
  enum class First { Planned, Transform, Reverse };
  struct Case {
    std::string query;
    First first;
    std::function<bool(const ModelEvent&)> selected;
    // The row of one selected event as the read and its first block hand it on.
    std::function<std::string(const ModelEvent&)> row;
    bool distinct = false;  // the planned first block is a distinct over the whole row
    std::optional<std::uint64_t> limit = std::nullopt;  // a limit block after the first block
  };
  const auto all = [](const ModelEvent&) { return true; };
  const auto m_of = [](const ModelEvent& e) { return shown(e.m); };
  // The transform's columns over a read of `n, m`: `m` and twice `n`.
  const auto swapped = [](const ModelEvent& e) {
    return shown(e.m) + " " + std::to_string(2 * e.n);
  };
  const auto n_m = [](const ModelEvent& e) { return std::to_string(e.n) + " " + shown(e.m); };
  const std::string from = " from stream";
  const Case cases[] = {
      // distinct: sparse members (no condition, both sides), the whole record, the id alone
      {"select distinct m" + from, First::Planned, all, m_of, true},
      {"select distinct m" + from + " where k > 10", First::Planned,
       [](const ModelEvent& e) { return e.k && *e.k > 10; }, m_of, true},
      {"select distinct m, k % 3" + from + " where n >= 40", First::Planned,
       [](const ModelEvent& e) { return e.n >= 40; },
       [](const ModelEvent& e) {
         return shown(e.m) + " " + (e.k ? std::to_string(*e.k % 3) : std::string("-"));
       },
       true},
      {"select distinct m" + from + " where this().n >= 50", First::Planned,
       [](const ModelEvent& e) { return e.n >= 50; }, m_of, true},
      {"select distinct m" + from + " where id() >= " + id30, First::Planned,
       [](const ModelEvent& e) { return e.n >= 30; }, m_of, true},
      {"select distinct id() >= " + id30 + from, First::Planned, all,
       [](const ModelEvent& e) { return std::string(e.n >= 30 ? "true" : "false"); }, true},
      {"select distinct m" + from + " where n > 100", First::Planned,
       [](const ModelEvent&) { return false; }, m_of, true},
      {"select distinct m" + from, First::Planned, all, m_of, true, 2},
      {"select distinct m" + from + " where k >= 0", First::Planned,
       [](const ModelEvent& e) { return e.k.has_value(); }, m_of, true, 1},
      // transform over reads of `n, m`
      {"select n, m" + from, First::Transform, all, swapped},
      {"select n, m" + from + " where k > 20", First::Transform,
       [](const ModelEvent& e) { return e.k && *e.k > 20; }, swapped},
      {"select n, m" + from + " where this().k < 3", First::Transform,
       [](const ModelEvent& e) { return e.k && *e.k < 3; }, swapped},
      {"select n, m" + from + " where id() < " + id30, First::Transform,
       [](const ModelEvent& e) { return e.n < 30; }, swapped, false, 4},
      {"select n, m" + from + " where n > 100", First::Transform,
       [](const ModelEvent&) { return false; }, swapped},
      // reverse over the same reads
      {"select n, m" + from, First::Reverse, all, n_m},
      {"select n, m" + from + " where m = 't2'", First::Reverse,
       [](const ModelEvent& e) { return e.m == "t2"; }, n_m},
      {"select n, m" + from + " where this().n % 7 = 0", First::Reverse,
       [](const ModelEvent& e) { return e.n % 7 == 0; }, n_m},
      {"select n, m" + from + " where id() >= " + id30, First::Reverse,
       [](const ModelEvent& e) { return e.n >= 30; }, n_m, false, 3},
      {"select n, m" + from + " where n > 100", First::Reverse,
       [](const ModelEvent&) { return false; }, n_m},
  };
  const std::vector<ModelEvent> events = model_events();
  for (const Case& c : cases) {
    std::deque<queries::Block> blocks = innermost(c.query).blocks;
    if (c.first == First::Planned) {
      ASSERT_FALSE(blocks.empty()) << c.query;
      ASSERT_TRUE(blocks.front().is<queries::DistinctBlock>()) << c.query;
    } else {
      ASSERT_TRUE(blocks.empty()) << c.query;
      if (c.first == First::Transform) {
        std::vector<queries::Expression> columns;
        columns.push_back(block_expression("col(1)"));
        columns.push_back(block_expression("col(0) * 2"));
        blocks.push_back(queries::TransformBlock{std::move(columns)});
      } else {
        blocks.push_back(queries::ReverseBlock{2});
      }
    }
    if (c.limit) blocks.push_back(queries::LimitBlock{2, *c.limit});

    std::vector<std::string> expected;
    for (const ModelEvent& e : events) {
      if (!c.selected(e)) continue;
      std::string row = c.row(e);
      if (c.distinct && std::find(expected.begin(), expected.end(), row) != expected.end()) {
        continue;
      }
      expected.push_back(std::move(row));
    }
    if (c.first == First::Reverse) std::reverse(expected.begin(), expected.end());
    if (c.limit && expected.size() > *c.limit) expected.resize(*c.limit);

    std::size_t fused_streams = 0;
    std::size_t boxed_streams = 0;
    auto fused = serial(c.query, queries::FirstStage::Fused, &blocks, &fused_streams);
    ASSERT_TRUE(fused) << c.query << ": " << fused.error().full_message();
    auto boxed = serial(c.query, queries::FirstStage::Boxed, &blocks, &boxed_streams);
    ASSERT_TRUE(boxed) << c.query << ": " << boxed.error().full_message();
    // The composed first block is no stream of its own.
    EXPECT_EQ(fused_streams + 1, boxed_streams) << c.query;
    EXPECT_EQ(*fused, expected) << c.query;
    EXPECT_EQ(*boxed, expected) << c.query;
    // The planned statement merges its partitions' distinct rows in no set order.
    if (c.first == First::Planned && !c.limit) {
      std::vector<std::string> planned = query(c.query);
      std::sort(planned.begin(), planned.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(planned, expected) << c.query;
    }
  }
}

// A limited sort over one projected member, composed with the producer (its other members read
// only for records the heap may take) and boxed over the read: the same rows in the same order,
// ties, absent keys and both directions included, with and without a condition. The tie-free
// cases are also checked against the rows worked out from the events written in SetUp.
TEST_F(RecordPipelineShapes, LazyAndBoxedLimitedSortsAgree) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;  // when no ties decide them
    bool composed = true;
  };
  const Case cases[] = {
      {"select k, n from stream order by k desc limit 3", {"29 58", "28 56", "27 54"}},
      {"select n, k from stream order by n limit 2", {"0 0", "1 -"}},
      {"select k, m from stream where n > 41 order by k desc limit 2", {"29 \"t1\"", "28 \"t2\""}},
      {"select n, k from stream order by n limit 0", {}},
      // ties and absent keys
      {"select n, m from stream order by m limit 9", {}},
      {"select m, n from stream order by m desc limit 13", {}},
      {"select n, m, k from stream order by k limit 40", {}},
      {"select m, k from stream order by k desc limit 45", {}},
      {"select m, n from stream where k > 3 order by m limit 5", {}},
      {"select m, n from stream order by m limit 100", {}},
      {"select m from stream order by m desc limit 7", {}},
      // a key that is no bare member (a column the read computes): the sort stays boxed
      {"select n, m from stream order by n * 2 desc limit 3",
       {"59 \"t2\" 118", "58 \"t1\" 116", "57 \"t0\" 114"},
       false},
  };
  for (const Case& c : cases) {
    std::size_t lazy_streams = 0;
    std::size_t boxed_streams = 0;
    auto lazy = serial(c.query, queries::FirstStage::Lazy, nullptr, &lazy_streams);
    ASSERT_TRUE(lazy) << c.query << ": " << lazy.error().full_message();
    auto boxed = serial(c.query, queries::FirstStage::Boxed, nullptr, &boxed_streams);
    ASSERT_TRUE(boxed) << c.query << ": " << boxed.error().full_message();
    EXPECT_EQ(lazy_streams + (c.composed ? 1 : 0), boxed_streams) << c.query;
    EXPECT_EQ(*lazy, *boxed) << c.query;
    if (!c.rows.empty() || c.query.ends_with("limit 0")) {
      EXPECT_EQ(*lazy, c.rows) << c.query;
    }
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

// The document instance: each first block with a composed form (reducers, distinct, transform,
// reverse), composed and boxed over the collection's own select, gives the rows worked out from
// the documents written, for each producer shape; so does the planned statement.
TEST_F(RecordPipelineShapes, FusedAndBoxedFirstBlocksAgreeOverADocumentCollection) {
  query("exec sp_create_document_collection('c')");
  // Documents 1..8: a = i % 3, b = 1 on the even ones.
  for (int i = 1; i <= 8; ++i) {
    query("exec sp_set_document_collection_value('c', " + std::to_string(i) +
          ", {a: " + std::to_string(i % 3) + (i % 2 == 0 ? ", b: 1" : "") + "})");
  }
  enum class First { Planned, Transform, Reverse };
  struct Case {
    std::string query;
    First first;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"select count(*) from c where a = 1", First::Planned, {"3"}},
      {"select sum(b), max(a) from c", First::Planned, {"4 2"}},
      {"select count(*) from c where this().a = 0", First::Planned, {"2"}},
      {"select first(a) from c where id() > 5", First::Planned, {"0"}},
      {"select distinct a from c", First::Planned, {"1", "2", "0"}},
      {"select distinct a from c where id() > 2", First::Planned, {"0", "1", "2"}},
      {"select distinct b from c where this().a > 0", First::Planned, {"-", "1"}},
      {"select distinct a from c where a > 5", First::Planned, {}},
      {"select a, b from c", First::Transform,
       {"- 2", "1 4", "- 0", "1 2", "- 4", "1 0", "- 2", "1 4"}},
      {"select a, b from c where id() <= 3", First::Transform, {"- 2", "1 4", "- 0"}},
      {"select a, b from c where a > 0", First::Reverse,
       {"2 1", "1 -", "2 -", "1 1", "2 1", "1 -"}},
      {"select a, b from c where this().b = 1", First::Reverse, {"2 1", "0 1", "1 1", "2 1"}},
  };
  const runtime::ObjectId id = *store_->resolve_name("c");
  const queries::QueryRuntime rt{store_, runtime::RuntimeExecutionContext::standalone(),
                                 std::nullopt};
  for (const Case& c : cases) {
    queries::QueryPlan level = innermost(c.query);
    std::deque<queries::Block> blocks = level.blocks;
    if (c.first == First::Transform) {
      std::vector<queries::Expression> columns;
      columns.push_back(block_expression("col(1)"));
      columns.push_back(block_expression("col(0) * 2"));
      blocks.push_front(queries::TransformBlock{std::move(columns)});
    } else if (c.first == First::Reverse) {
      blocks.push_front(queries::ReverseBlock{2});
    }
    std::vector<std::size_t> streams;
    for (queries::FirstStage first : {queries::FirstStage::Fused, queries::FirstStage::Boxed}) {
      auto select = store_->take_by_id<runtime::SelectCapability>(id);
      ASSERT_TRUE(select) << select.error().full_message();
      auto& collection = dynamic_cast<procedures::CollectionSelect&>(**select);
      collection.set_first_stage(first);
      auto rows =
          collection.convert(std::nullopt, runtime::TaskDescriptor{}, rt, blocks,
                             queries::select_request(std::get<queries::ReadInput>(level.input)));
      ASSERT_TRUE(rows) << c.query << ": " << rows.error().full_message();
      streams.push_back(0);
      for (value::RowStream* s = rows->get(); s; s = s->inner()) ++streams.back();
      Lines sink;
      ASSERT_TRUE((*rows)->run_to_completion(sink)) << c.query;
      EXPECT_EQ(sink.rows, c.rows)
          << c.query << (first == queries::FirstStage::Fused ? " fused" : " boxed");
    }
    // The composed first block is no stream of its own.
    EXPECT_EQ(streams[0] + 1, streams[1]) << c.query;
    if (c.first == First::Planned) {
      std::vector<std::string> planned = query(c.query);
      std::vector<std::string> expected = c.rows;
      std::sort(planned.begin(), planned.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(planned, expected) << c.query;
    }
  }
}

// A collection whose reader cannot open refuses the read with the reader's error before any block
// is compiled; over a collection that opens, the same blocks fail with the block's error and the
// reader opened for them is finished.
TEST_F(RecordPipelineShapes, ACollectionWhoseReaderCannotOpenFailsBeforeItsBlocks) {
  query("exec sp_create_document_collection('c')");
  query("exec sp_set_document_collection_value('c', 1, {a: 1})");
  queries::QueryPlan level = innermost("select count(*) from c");
  std::deque<queries::Block> broken = level.blocks;
  broken.push_front(queries::FilterBlock{1, block_expression("count(col(0)) > 1")});
  const queries::QueryRuntime rt{store_, runtime::RuntimeExecutionContext::standalone(),
                                 std::nullopt};
  const queries::SelectRequest request =
      queries::select_request(std::get<queries::ReadInput>(level.input));
  auto select = store_->take_by_id<runtime::SelectCapability>(*store_->resolve_name("c"));
  ASSERT_TRUE(select);
  auto& present = dynamic_cast<procedures::CollectionSelect&>(**select);
  procedures::CollectionSelect gone(procedures::CollectionHandle{
      std::make_shared<const std::string>("gone"), present.collection().store});

  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  const std::uint64_t begun = m.doccoll_read_begin.get();
  const std::uint64_t completed = m.doccoll_read_complete.get();
  auto unopened = gone.convert(std::nullopt, runtime::TaskDescriptor{}, rt, broken, request);
  ASSERT_FALSE(unopened);
  EXPECT_NE(unopened.error().full_message().find("there is no document collection for `gone`"),
            std::string::npos)
      << unopened.error().full_message();
  EXPECT_EQ(m.doccoll_read_begin.get() - begun, 0u);

  auto refused = present.convert(std::nullopt, runtime::TaskDescriptor{}, rt, broken, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message().find("document collection"), std::string::npos)
      << refused.error().full_message();
  EXPECT_EQ(m.doccoll_read_begin.get() - begun, 1u);
  EXPECT_EQ(m.doccoll_read_complete.get() - completed, 1u);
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

// A pipeline released before it ran, or after its first step (a reducer reads everything in it,
// the others one row), finishes its reader once, composed and boxed.
TEST_F(RecordPipelineShapes, APipelineReleasedEarlyFinishesItsReaderOnce) {
  bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  const char* const queries_[] = {"select count(*) from stream where m = 't1'",
                                  "select distinct m from stream where k > 3",
                                  "select n from stream where n > 3"};
  for (const char* text : queries_) {
    for (queries::FirstStage first : {queries::FirstStage::Fused, queries::FirstStage::Boxed}) {
      for (bool step : {false, true}) {
        const std::uint64_t begun = m.stream_reader_begin.get();
        const std::uint64_t completed = m.stream_reader_complete.get();
        {
          auto rows = linked(text, first);
          ASSERT_TRUE(rows) << text << ": " << rows.error().full_message();
          if (step) {
            Lines sink;
            ASSERT_TRUE((*rows)->run_step(sink)) << text;
          } else {
            EXPECT_EQ(m.stream_reader_complete.get() - completed, 0u) << text;
          }
        }
        EXPECT_EQ(m.stream_reader_begin.get() - begun, 1u) << text;
        EXPECT_EQ(m.stream_reader_complete.get() - completed, 1u) << text;
      }
    }
  }
}

}  // namespace
}  // namespace oskel::query
