// A read's index predicate narrows the `stream` object's select through the stable spans' index
// sets: over a store whose spans were indexed, the rows of a select with the predicate equal the
// rows without it, while spans without a hit are skipped; a predicate whose leaf names no index
// id reads every span.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/procedures/index_procedures.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/write.h"
#include "procedure_store_fixture.h"

namespace oskel::tables {
namespace {

using bytes::StoreFeature;
using procedures::testing::call_procedure;
using queries::IndexPredicate;

expr::Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  return std::move(*e);
}

class Collect final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string s;
    for (const value::Value& v : row) {
      if (!s.empty()) s += ",";
      if (v.is_absent()) {
        s += "undefined";
      } else {
        value::write_json_value(v, s);
      }
    }
    rows.push_back(s);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

// Three ticks coalesced into stable spans, and two declared indexes whose sets every span has:
// 1a marks the events with a = 2 (the middle tick has none), 1b the events with a = 3.
struct IndexedStore : procedures::testing::ProcedureStore {
  runtime::ObjectHandle stream;

  IndexedStore() {
    auto created = store->create_document_collection("sys_indexes");
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    // Coalesced tick by tick, so that each tick becomes a span of its own.
    write(StoreFeature::Stream, {{500, R"({"a":1})"}, {600, R"({"a":2})"}});
    coalesce();
    write(StoreFeature::Stream, {{1500, R"({"a":3})"}});
    coalesce();
    write(StoreFeature::Stream, {{2500, R"({"a":2})"}, {2600, R"({"a":5})"}});
    coalesce();
    auto declare = procedures::make_sp_declare_index(store);
    EXPECT_TRUE(call_procedure(*declare, {"26", "'stream'", "'bitmap'", "'true'", "'a = 2'"}));
    EXPECT_TRUE(call_procedure(*declare, {"27", "'stream'", "'bitmap'", "'true'", "'a = 3'"}));
    auto update = procedures::make_sp_update_next_index(store);
    for (int i = 0; i < 20; ++i) {
      auto r = call_procedure(*update, {});
      EXPECT_TRUE(r) << r.error().full_message();
      if (!r || r->empty() || !(*r)[0][0].is_bool() || !(*r)[0][0].as_bool()) break;
    }
    stream = make_stream(store);
  }

  // How many stable spans there are, and how many have an index set.
  std::pair<std::size_t, std::size_t> spans_indexed() {
    auto read = store->kernel().read();
    EXPECT_TRUE(read);
    std::size_t spans = 0, indexed = 0;
    for (const auto& [range, span] : read->model().stream.spans().by_range()) {
      ++spans;
      indexed += span.index_set.has_value() ? 1 : 0;
    }
    read->complete();
    return {spans, indexed};
  }

  std::vector<std::string> select(std::optional<std::string> condition,
                                  std::optional<IndexPredicate> index) {
    queries::SelectRequest r;
    if (condition) r.condition = parse(*condition);
    r.projection.push_back(parse("a"));
    if (index) r.args.push_back(queries::IndexPlanDirective{std::move(*index)});
    auto taken = runtime::take_capability<runtime::SelectCapability>(*stream);
    EXPECT_TRUE(taken);
    if (!taken) return {"<no select>"};
    auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(taken->get());
    const queries::QueryRuntime rt{runtime::Namespace::create(),
                                   runtime::RuntimeExecutionContext::standalone(), std::nullopt};
    auto rows = conversion->convert(std::nullopt, runtime::TaskDescriptor{}, rt, {}, std::move(r));
    EXPECT_TRUE(rows) << rows.error().full_message();
    if (!rows) return {"<failed>"};
    Collect sink;
    auto ran = (*rows)->run_to_completion(sink);
    EXPECT_TRUE(ran) << ran.error().full_message();
    return sink.rows;
  }
};

std::uint64_t skips() { return bytes::StoreMetrics::get().stable_span_read_skip.get(); }

IndexPredicate leaf(const char* name) { return IndexPredicate::leaf(name); }
IndexPredicate join(IndexPredicate::Kind kind, IndexPredicate l, IndexPredicate r) {
  return IndexPredicate::join(kind, std::move(l), std::move(r));
}

// An `or` whose right operand is missing, as a damaged plan could carry it.
IndexPredicate broken() {
  IndexPredicate p = join(IndexPredicate::Kind::Or, leaf("1a"), leaf("1b"));
  p.right.reset();
  return p;
}

TEST(StreamIndexDirective, NarrowedReadsGiveTheRowsOfTheFullRead) {
  IndexedStore s;
  const auto [spans, indexed] = s.spans_indexed();
  ASSERT_EQ(spans, 3u);
  ASSERT_EQ(indexed, spans);
  using K = IndexPredicate::Kind;
  struct Case {
    const char* name;
    const char* condition;
    IndexPredicate index;
    // Whether the read skips at least one span.
    bool narrows;
  };
  // Index 1a has hits in the first and last span, 1b in the middle one.
  const std::vector<Case> cases = {
      {"one index", "a = 2", leaf("1a"), true},
      {"the other index", "a = 3", leaf("1b"), true},
      {"either index: every span has a hit", "a = 2 or a = 3", join(K::Or, leaf("1a"), leaf("1b")),
       false},
      {"both indexes: no span has both", "a = 2 and a = 3", join(K::And, leaf("1a"), leaf("1b")),
       true},
      {"an index the sets lack", "a = 2", leaf("ff"), false},
      {"a leaf that names no id", "a = 2", leaf("index"), false},
      {"an operator without its second operand", "a = 2", broken(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> full = s.select(c.condition, std::nullopt);
    const std::uint64_t before = skips();
    EXPECT_EQ(s.select(c.condition, c.index), full);
    EXPECT_EQ(skips() > before, c.narrows);
  }
  EXPECT_EQ(s.select("a = 2", std::nullopt), (std::vector<std::string>{"2", "2"}));
}

TEST(StreamIndexDirective, WithoutAConditionTheIndexAloneChoosesTheSpans) {
  IndexedStore s;
  EXPECT_EQ(s.select(std::nullopt, std::nullopt).size(), 5u);
  // Spans without an event with a = 2 are not read; each span here is one page.
  const std::vector<std::string> rows = s.select(std::nullopt, leaf("1a"));
  EXPECT_LT(rows.size(), 5u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "2"), 2);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "3"), 0);
}

}  // namespace
}  // namespace oskel::tables
