// The metric series searches (dimension names, dimension values, definitions) over real column
// spans through the span partitions and their read contexts, against the naive answers computed
// record by record.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/read_complete.h"
#include "support/columnar_expressions.h"
#include "support/dimension_spans.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::TempDir;
using value::Value;

struct Services final : SeriesSearchServices {
  Result<void> search_buffer_dimension_names(runtime::TaskExecutionContext&, SeriesPartition&,
                                             const expr::Expression*, SearchRowSink&) override {
    return fail(Error::generic("no buffers here"));
  }
  Result<void> search_buffer_dimension_values(runtime::TaskExecutionContext&, SeriesPartition&,
                                              const expr::Expression*, const expr::Expression&,
                                              SearchRowSink&) override {
    return fail(Error::generic("no buffers here"));
  }
  Result<void> search_buffer_definitions(runtime::TaskExecutionContext&, SeriesPartition&,
                                         const expr::Expression*, const DefinitionReadPlan&,
                                         SearchRowSink&) override {
    return fail(Error::generic("no buffers here"));
  }
  Result<std::shared_ptr<const DefinitionReadPlan>> plan_definition_search(
      const expr::Expression*, std::span<const expr::Expression>,
      const expr::Expression*) override {
    return fail(Error::generic("no buffers here"));
  }
  Result<std::optional<ColumnSelector>> accessor_to_column_selector(
      const expr::Expression& accessor) override {
    std::vector<std::string> names;
    const expr::Expression* at = &accessor;
    while (const auto* a = at->get_if<expr::Expression::Accessor>()) {
      names.insert(names.begin(), a->name);
      at = &a->target;
    }
    return std::optional<ColumnSelector>(bytes::ColumnPath::user(std::move(names)));
  }
  Result<expr::Expression> definition_condition_block(const expr::Expression& predicate,
                                                      std::string_view) override {
    return predicate;
  }
  expr::Expression definition_condition_leaf(std::string_view name,
                                             std::string_view column) override {
    using E = expr::Expression;
    E d = E::accessor(E::variable(expr::Variable::this_()), "@d");
    return E::accessor(E::accessor(std::move(d), std::string(name)), std::string(column));
  }
};

const std::vector<std::string> kDocs = {
    R"({"host":"h1","region":"eu","cpu":{"load":0.5},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"load"}}})",
    R"({"host":"h2","cpu":{"load":0.7},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"cpu load"}}})",
    R"({"host":"h1","tags":{"zone":"a"},"mem":12,"@d":{"mem":{"kind":"sum","unit":"MB","description":"memory"}}})",
    R"({"region":"us","mem":3,"@d":{"mem":{"kind":"sum","unit":"MB","description":"memory"}}})",
    R"({"host":"h3","tags":{"zone":"b"},"cpu":{"load":0.1},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"load"}}})",
};

struct SpanWorld {
  TempDir dir;
  std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts;
  std::vector<bytes::ColumnSpanHandle> spans;
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();

  // Two spans: the first three records and the last two.
  SpanWorld() {
    std::vector<Record> first, second;
    for (std::size_t i = 0; i < kDocs.size(); ++i)
      (i < 3 ? first : second).push_back({i, 100 + i, kDocs[i]});
    spans.push_back(testing::write_records(dir.file("one"), first));
    spans.push_back(testing::write_records(dir.file("two"), second));
    for (const auto& s : spans)
      parts.push_back(testing::partition_of(s, nullptr, 0, kU128Max, 0, kU128Max));
  }
  SeriesSearchArguments arguments(std::optional<expr::Expression> condition) {
    SeriesSearchArguments a;
    a.reader = std::make_unique<ColumnSpanSeriesReader>(std::move(parts));
    a.task = std::make_unique<runtime::TaskExecutionContext>(runtime, runtime::TaskDescriptor{});
    a.limit = 1000;
    a.condition = std::move(condition);
    a.services = std::make_shared<Services>();
    return a;
  }
};

std::set<std::string> rows_of(SeriesSearchStream& stream) {
  testing::Sink sink;
  auto r = stream.run_to_completion(sink);
  EXPECT_TRUE(r) << r.error().full_message();
  return {sink.rows.begin(), sink.rows.end()};
}

const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  for (const value::Member& m : v.as_members())
    if (m.name.as_str() == name) return &m.value;
  return nullptr;
}

// The naive answers over the records of each span, by the row path's evaluation of the
// condition.
struct Naive {
  std::set<std::string> names, hosts, definitions;
};

void leaf_paths(const Value& v, std::string prefix, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const value::Member& m : v.as_members()) {
      std::string name(m.name.as_str());
      leaf_paths(m.value, prefix.empty() ? name : prefix + "." + name, out);
    }
    return;
  }
  out.insert(prefix);
}

Naive naive_answers(const char* condition) {
  std::optional<expr::CompiledExpression> test;
  if (condition) test.emplace(*expr::link_and_compile_optimized(expression(condition)));
  Naive out;
  for (std::size_t first : {std::size_t{0}, std::size_t{3}}) {
    const std::size_t last = first == 0 ? 3 : kDocs.size();
    std::set<std::string> metrics;
    std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> defs;
    std::set<std::string> paths;
    for (std::size_t i = first; i < last; ++i) {
      const Value doc = std::move(*value::parse_json_bytes(kDocs[i])).into_owned_tree();
      if (test) {
        value::ValueSlots slots;
        slots.push_missing(3);
        slots.set(1, doc.clone());
        const Value t = test->evaluate_with_slots(std::move(slots), std::nullopt, {});
        if (!(t.is_present() && t.is_bool() && t.as_bool())) continue;
      }
      if (const Value* d = member(doc, "@d")) {
        for (const value::Member& m : d->as_members()) {
          metrics.insert(std::string(m.name.as_str()));
          auto text = [&](const char* c) {
            const Value* v = member(m.value, c);
            return v ? std::string(v->as_str()) : std::string();
          };
          defs[std::string(m.name.as_str())][{text("kind"), text("unit")}] = text("description");
        }
      }
      for (const value::Member& m : doc.as_members()) {
        if (m.name.as_str() == "@d") continue;
        leaf_paths(m.value, std::string(m.name.as_str()), paths);
        if (m.name.as_str() == "host") out.hosts.insert("[" + std::string(m.value.as_str()) + "]");
      }
    }
    for (const std::string& p : paths)
      if (!metrics.contains(p)) out.names.insert("[" + p + "]");
    for (const auto& [name, groups] : defs)
      for (const auto& [key, description] : groups)
        out.definitions.insert("[" + name + "," + key.first + "," + key.second + "," +
                               description + "]");
  }
  return out;
}

TEST(SeriesSearchOverSpans, AnswersEqualTheNaivePerRecordAnswers) {
  for (const char* condition : {static_cast<const char*>(nullptr), "host = 'h1'", "mem > 5",
                                "isdefined(region)", "host = 'nobody'"}) {
    const Naive naive = naive_answers(condition);
    std::optional<expr::Expression> c;
    auto cond = [&]() -> std::optional<expr::Expression> {
      if (!condition) return std::nullopt;
      return expression(condition);
    };
    {
      SpanWorld w;
      DimensionSearchStream names(w.arguments(cond()));
      EXPECT_EQ(rows_of(names), naive.names) << (condition ? condition : "");
    }
    {
      SpanWorld w;
      DimensionValueSearchStream values(w.arguments(cond()), expression("host"));
      EXPECT_EQ(rows_of(values), naive.hosts) << (condition ? condition : "");
    }
    {
      SpanWorld w;
      DefinitionSearchStream defs(w.arguments(cond()), {}, std::nullopt);
      EXPECT_EQ(rows_of(defs), naive.definitions) << (condition ? condition : "");
    }
  }
}

TEST(SeriesSearchOverSpans, ACorruptSpanIsQuarantinedAndEndsTheSearch) {
  TempDir dir;
  testing::StoreKernel store;
  std::vector<Record> records;
  for (std::size_t i = 0; i < 4000; ++i)
    records.push_back({i, 100 + i, R"({"host":"h)" + std::to_string(i) + R"(-with-a-long-name"})"});
  std::uint64_t at = 0;
  {
    auto written = testing::write_records(dir.file("span"), records);
    auto d = testing::descriptor_of(written, ColumnPathBuf::user({"host"}));
    ASSERT_TRUE(d);
    const DataStreamId text = d->dictionary() ? d->dictionary()->text : d->direct()->text;
    at = text.offset + text.len / 2;
  }
  {
    std::fstream f(dir.file("span"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put('\x7f');
  }
  auto span = bytes::ColumnSpanHandle::open(dir.file("span"));
  ASSERT_TRUE(span);
  std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts;
  parts.push_back(testing::partition_of(*span, &store, 0, kU128Max, 0, kU128Max));
  const bytes::ColumnSpanModel file = parts[0]->file();
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  SeriesSearchArguments a;
  a.reader = std::make_unique<ColumnSpanSeriesReader>(std::move(parts));
  a.task = std::make_unique<runtime::TaskExecutionContext>(runtime, runtime::TaskDescriptor{});
  a.limit = 100000;
  a.services = std::make_shared<Services>();
  DimensionValueSearchStream values(std::move(a), expression("host"));
  testing::Sink sink;
  auto r = values.run_to_completion(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error evaluating the next record to read");
  EXPECT_EQ(store.live_set->column_span_failures(file), std::optional<std::uint8_t>(1));
}

}  // namespace
}  // namespace oskel::columns
