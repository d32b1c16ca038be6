// The metric series searches (dimension names, dimension values, definitions) over real column
// spans through the span partitions and their read contexts, against the naive answers computed
// record by record.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/columns/read/dimension/dimension_name_scan.h"
#include "oskel/columns/read/dimension/dimension_value_scan.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "support/columnar_expressions.h"
#include "support/dimension_spans.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::TempDir;
using value::Value;

// Lets a stream run over spans alone. The buffer searches and their planning return an error, so a
// search that took that path would fail loudly and not just come back with fewer rows. The last
// three methods do real work because the span path needs them.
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
    // The chain is walked from its outermost step inwards, so each name goes in at the front:
    // tags.zone is met as zone, then tags, and ends as {tags, zone}. An expression that is no
    // accessor gives an empty path.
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
    // The name is added as one accessor step, so cpu.load stays a single key below @d, as the
    // records store it, and is not split at its dot.
    E d = E::accessor(E::variable(expr::Variable::this_()), "@d");
    return E::accessor(E::accessor(std::move(d), std::string(name)), std::string(column));
  }
};

// Records 0, 1 and 4 define cpu.load with the same kind and unit but not the same description,
// which makes the choice of the last description visible: the first span ends with "cpu load", the
// second with "load".
const std::vector<std::string> kDocs = {
    R"({"host":"h1","region":"eu","cpu":{"load":0.5},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"load"}}})",
    R"({"host":"h2","cpu":{"load":0.7},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"cpu load"}}})",
    R"({"host":"h1","tags":{"zone":"a"},"mem":12,"@d":{"mem":{"kind":"sum","unit":"MB","description":"memory"}}})",
    R"({"region":"us","mem":3,"@d":{"mem":{"kind":"sum","unit":"MB","description":"memory"}}})",
    R"({"host":"h3","tags":{"zone":"b"},"cpu":{"load":0.1},"@d":{"cpu.load":{"kind":"gauge","unit":"%","description":"load"}}})",
};

// Holds what one search needs. The directory is declared first and so destroyed last, after the
// handles to the files in it.
struct SpanWorld {
  TempDir dir;
  std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts;
  std::vector<bytes::ColumnSpanHandle> spans;
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();

  // Two spans: the first three records and the last two.
  SpanWorld() {
    std::vector<Record> first, second;
    // Numbering runs on across the split, so the second span starts with 3 and 103. The boundary
    // at 3 has to match the one in naive_answers.
    for (std::size_t i = 0; i < kDocs.size(); ++i)
      (i < 3 ? first : second).push_back({i, 100 + i, kDocs[i]});
    spans.push_back(testing::write_records(dir.file("one"), first));
    spans.push_back(testing::write_records(dir.file("two"), second));
    // The bounds are left as wide as they go because the naive answers apply no range. No store is
    // passed, as these spans are expected to read without failures.
    for (const auto& s : spans)
      parts.push_back(testing::partition_of(s, nullptr, 0, kU128Max, 0, kU128Max));
  }
  SeriesSearchArguments arguments(std::optional<expr::Expression> condition) {
    SeriesSearchArguments a;
    // The partitions move into the reader, so a world serves one search; a second call would build
    // a reader with no partitions.
    a.reader = std::make_unique<ColumnSpanSeriesReader>(std::move(parts));
    a.task = std::make_unique<runtime::TaskExecutionContext>(runtime, runtime::TaskDescriptor{});
    // Far above the few rows five records can give, so the limit does not shape the answer.
    a.limit = 1000;
    a.condition = std::move(condition);
    a.services = std::make_shared<Services>();
    return a;
  }
};

// Collecting into a set drops order and repeats. That is needed because the streams answer span by
// span: host is a name in both spans and would be delivered twice.
std::set<std::string> rows_of(SeriesSearchStream& stream) {
  testing::Sink sink;
  auto r = stream.run_to_completion(sink);
  EXPECT_TRUE(r) << r.error().full_message();
  return {sink.rows.begin(), sink.rows.end()};
}

// The result points into v and is valid only while v lives. It is null both for a value that is no
// object and for a name that is absent.
const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  for (const value::Member& m : v.as_members())
    if (m.name.as_str() == name) return &m.value;
  return nullptr;
}

// The naive answers over the records of each span, by the row path's evaluation of the
// condition.
struct Naive {
  // Entries are written in the bracketed text that the sink produces, such as [host], so the sets
  // can be compared directly.
  std::set<std::string> names, hosts, definitions;
};

// Objects are descended into and everything else is a leaf: {"load":0.5} under the prefix cpu
// gives cpu.load. An empty object adds no path.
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
  // With a null condition the test stays empty and each record counts as selected.
  if (condition) test.emplace(*expr::link_and_compile_optimized(expression(condition)));
  Naive out;
  // The spans are answered one at a time because metric names and last descriptions are settled
  // within a span; one pass over all five records would lose the description "load" of cpu.load.
  for (std::size_t first : {std::size_t{0}, std::size_t{3}}) {
    const std::size_t last = first == 0 ? 3 : kDocs.size();
    std::set<std::string> metrics;
    std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> defs;
    std::set<std::string> paths;
    for (std::size_t i = first; i < last; ++i) {
      const Value doc = std::move(*value::parse_json_bytes(kDocs[i])).into_owned_tree();
      if (test) {
        value::ValueSlots slots;
        // The compiled condition reads the record from slot 1; the other two slots stay missing.
        slots.push_missing(3);
        slots.set(1, doc.clone());
        const Value t = test->evaluate_with_slots(std::move(slots), std::nullopt, {});
        // Only a present boolean true selects the record. A missing, null or other result leaves
        // it out.
        if (!(t.is_present() && t.is_bool() && t.as_bool())) continue;
      }
      if (const Value* d = member(doc, "@d")) {
        for (const value::Member& m : d->as_members()) {
          metrics.insert(std::string(m.name.as_str()));
          auto text = [&](const char* c) {
            const Value* v = member(m.value, c);
            return v ? std::string(v->as_str()) : std::string();
          };
          // Assignment overwrites, so for one name, kind and unit the last selected record of the
          // span supplies the description.
          defs[std::string(m.name.as_str())][{text("kind"), text("unit")}] = text("description");
        }
      }
      for (const value::Member& m : doc.as_members()) {
        if (m.name.as_str() == "@d") continue;
        leaf_paths(m.value, std::string(m.name.as_str()), paths);
        if (m.name.as_str() == "host") out.hosts.insert("[" + std::string(m.value.as_str()) + "]");
      }
    }
    // A path that is itself a defined metric is no dimension. With no condition the first span has
    // the paths host, region, cpu.load, tags.zone and mem, of which cpu.load and mem drop out.
    // Metrics come from selected records only, so the condition also affects what is hidden.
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
  // The conditions select all records, records 0 and 2, record 2, records 0 and 3, and none. The
  // cast gives the braced list one element type, which a bare nullptr beside string literals would
  // prevent.
  for (const char* condition : {static_cast<const char*>(nullptr), "host = 'h1'", "mem > 5",
                                "isdefined(region)", "host = 'nobody'"}) {
    const Naive naive = naive_answers(condition);
    std::optional<expr::Expression> c;
    // Builds a new expression for each search, since the arguments take theirs over.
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
      // Without extra group keys a row is just name, kind, unit and description, the order in
      // which naive_answers joins them.
      DefinitionSearchStream defs(w.arguments(cond()), {}, std::nullopt);
      EXPECT_EQ(rows_of(defs), naive.definitions) << (condition ? condition : "");
    }
  }
}

// The values each row of a record span hands over, as JSON, one row at a time.
class JsonRows final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string out;
    // Each value is followed by a space, the last one too, so expected strings must end in a
    // space. JSON text keeps the string "1" and the number 1 apart, which matters for the mixed
    // column.
    for (const Value& v : row) out += value::write_json_string(v) + " ";
    rows.push_back(out);
    return RowAnswer::Continue;
  }
  // Encoded rows would bypass the text above, so one arriving here is an error and not a silently
  // lost row.
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("unexpected frame"));
  }
};

// The value at a dotted path of a document; null when some step is missing.
const Value* at_path(const Value& doc, const std::vector<std::string>& path) {
  // An empty path yields the document itself. A step into a value that is no object also ends in
  // null, because member returns null there.
  const Value* v = &doc;
  for (const std::string& name : path)
    if (!(v = member(*v, name))) return nullptr;
  return v;
}

// Dimension names and values of one span written by the record column builder, read through
// the span's own read context (the dimension span of the search), against answers computed row
// by row from the documents: dictionary and direct strings, plain and delta numbers, decimals,
// booleans, objects and a column of mixed kinds, under conditions that select every row, some
// rows and none.
TEST(DimensionScansOverSpans, NamesAndValuesOfRecordSpansEqualTheNaivePerRowAnswers) {
  // The fixed seed repeats the same documents on each run with one standard library; the
  // distribution's mapping may differ between libraries.
  std::mt19937_64 rng(0xd1a5);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  std::vector<Record> records;
  std::vector<Value> docs;
  // host has ten possible values, code about a million, and seq climbs in steps of 3 from 1000 to
  // 3097. Most other fields are left out at random, so columns have gaps as well.
  for (std::uint64_t i = 0; i < 700; ++i) {
    std::string d = "{\"host\":\"h" + std::to_string(pick(0, 9)) + "\"";
    if (pick(0, 3) != 0) d += ",\"n\":" + std::to_string(pick(0, 100));
    d += ",\"seq\":" + std::to_string(1000 + 3 * i);
    if (pick(0, 1) == 0) d += ",\"code\":\"c" + std::to_string(pick(0, 1'000'000)) + "\"";
    // A quarter is exact in binary, so a value such as 7.25 suffers no rounding on its way through
    // the column.
    if (pick(0, 4) == 0) d += ",\"ratio\":" + std::to_string(pick(0, 99)) + ".25";
    if (pick(0, 2) == 0) d += std::string(",\"up\":") + (pick(0, 1) ? "true" : "false");
    if (pick(0, 2) == 0) d += ",\"tags\":{\"zone\":\"z" + std::to_string(pick(0, 3)) + "\"}";
    // A record gets a string, a number, an object or nothing here, so both mixed and mixed.k turn
    // up as leaf paths.
    switch (pick(0, 3)) {
      case 0: d += ",\"mixed\":\"m" + std::to_string(pick(0, 2)) + "\""; break;
      case 1: d += ",\"mixed\":" + std::to_string(pick(0, 5)); break;
      case 2: d += ",\"mixed\":{\"k\":" + std::to_string(pick(0, 2)) + "}"; break;
      default: break;
    }
    d += "}";
    records.push_back({i, 5000 + i, d});
    // The span and the expected answers come from the same text. The tree is made to own its data
    // because d ends with this pass of the loop.
    docs.push_back(std::move(*value::parse_json_bytes(d)).into_owned_tree());
  }
  TempDir dir;
  const bytes::ColumnSpanHandle span = testing::write_records(dir.file("span"), records);

  const std::vector<std::vector<std::string>> dimensions = {
      {"host"}, {"n"}, {"seq"}, {"code"}, {"ratio"}, {"up"}, {"tags"}, {"tags", "zone"}, {"mixed"}};
  // n stays at or below 100, so the last condition selects no row and both scans must deliver
  // nothing.
  for (const char* condition : {static_cast<const char*>(nullptr), "n > 60", "host = 'h3'",
                                "isdefined(mixed)", "up = true", "n > 1000"}) {
    SCOPED_TRACE(condition ? condition : "every row");
    std::optional<expr::CompiledExpression> test;
    std::optional<expr::Expression> cond;
    if (condition) {
      cond = expression(condition);
      test.emplace(*expr::link_and_compile_optimized(*cond));
    }
    // Pointers into docs, which must not grow or shrink while they are in use.
    std::vector<const Value*> selected;
    for (const Value& doc : docs) {
      if (test) {
        value::ValueSlots slots;
        slots.push_missing(3);
        slots.set(1, doc.clone());
        const Value t = test->evaluate_with_slots(std::move(slots), std::nullopt, {});
        if (!(t.is_present() && t.is_bool() && t.as_bool())) continue;
      }
      selected.push_back(&doc);
    }
    const expr::Expression* c = cond ? &*cond : nullptr;

    // Names: every leaf path some selected row has.
    std::set<std::string> names;
    for (const Value* doc : selected)
      for (const value::Member& m : doc->as_members())
        leaf_paths(m.value, std::string(m.name.as_str()), names);
    std::set<std::string> expected_names;
    // The quotes come from the JSON form and the space from JsonRows. No metric names are taken
    // out, since these documents have no @d.
    for (const std::string& n : names) expected_names.insert("\"" + n + "\" ");
    {
      testing::TestTask t;
      // Each scan gets its own read context, so nothing an earlier scan left in it can influence
      // the next.
      ColumnSpanDimensions dims(span);
      JsonRows rows;
      SearchRowSink sink(100'000, rows);
      auto r = search_span_dimension_names(t.task, dims, std::nullopt, c, sink);
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(std::set<std::string>(rows.rows.begin(), rows.rows.end()), expected_names);
      // The set comparison above hides repeats; the count shows a name that was delivered twice.
      EXPECT_EQ(rows.rows.size(), expected_names.size());
    }

    // Values: the distinct values of each dimension on the selected rows, each once.
    for (const std::vector<std::string>& path : dimensions) {
      std::string dotted;
      for (const std::string& p : path) dotted += (dotted.empty() ? "" : ".") + p;
      SCOPED_TRACE(dotted);
      std::set<std::string> expected;
      // A row without the dimension adds nothing, not even a null.
      for (const Value* doc : selected)
        if (const Value* v = at_path(*doc, path))
          expected.insert(value::write_json_string(*v) + " ");
      testing::TestTask t;
      ColumnSpanDimensions dims(span);
      JsonRows rows;
      SearchRowSink sink(100'000, rows);
      expr::Expression accessor = expr::Expression::variable(expr::Variable::this_());
      // Built from the root outwards: first this.tags, then this.tags.zone.
      for (const std::string& p : path)
        accessor = expr::Expression::accessor(std::move(accessor), p);
      auto r = scan_dimension_values(
          t.task, dims, std::nullopt, accessor,
          [&](const expr::Expression&) -> Result<std::optional<ColumnSelector>> {
            // The path is already known here, so the accessor passed in is not translated again.
            return std::optional<ColumnSelector>(bytes::ColumnPath::user(path));
          },
          c, sink);
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(std::set<std::string>(rows.rows.begin(), rows.rows.end()), expected);
      EXPECT_EQ(rows.rows.size(), expected.size());
    }
  }
}

TEST(SeriesSearchOverSpans, ACorruptSpanIsQuarantinedAndEndsTheSearch) {
  TempDir dir;
  testing::StoreKernel store;
  std::vector<Record> records;
  // Each host is different and long, such as h7-with-a-long-name, which gives the column's text
  // stream plenty of bytes to damage.
  for (std::size_t i = 0; i < 4000; ++i)
    records.push_back({i, 100 + i, R"({"host":"h)" + std::to_string(i) + R"(-with-a-long-name"})"});
  // Kept outside the block so that the writer's handle and descriptor are gone before the file is
  // changed.
  std::uint64_t at = 0;
  {
    auto written = testing::write_records(dir.file("span"), records);
    auto d = testing::descriptor_of(written, ColumnPathBuf::user({"host"}));
    ASSERT_TRUE(d);
    // The strings may have been written with a dictionary or directly, and the text stream is
    // found through whichever of the two is there.
    const DataStreamId text = d->dictionary() ? d->dictionary()->text : d->direct()->text;
    at = text.offset + text.len / 2;
  }
  {
    // Opening for both reading and writing keeps the content; writing alone would truncate the
    // file. One byte is replaced and the length stays as it was.
    std::fstream f(dir.file("span"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put('\x7f');
  }
  auto span = bytes::ColumnSpanHandle::open(dir.file("span"));
  // Opening still has to succeed, so that the damage comes to light during the search and not
  // before it.
  ASSERT_TRUE(span);
  std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts;
  parts.push_back(testing::partition_of(*span, &store, 0, kU128Max, 0, kU128Max));
  // Taken before the partitions move into the reader, because parts[0] can no longer be used after
  // that.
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
  // This is the outer message that the stream puts around a failed span search; the corruption
  // lies beneath it.
  EXPECT_EQ(r.error().message(), "error evaluating the next record to read");
  // One failure is recorded against this file, so the quarantine reached the store and did so
  // once.
  EXPECT_EQ(store.live_set->column_span_failures(file), std::optional<std::uint8_t>(1));
}

}  // namespace
}  // namespace oskel::columns
