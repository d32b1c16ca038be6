// Columnar aggregation against a plain per-row loop over the same records: random records are
// written to column spans through the record column builder (dictionary, direct, numeric and
// split columns, nested members that make merged columns, presence gaps); random keyless and
// grouped reductions (count, sum, min, max, last, first, any-defined) under full, partial and
// empty masks and id ranges crossing the span give, group by group in key order, what the row
// path's accumulators give when fed the evaluated arguments row by row.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/aggregate/key_cardinality_aggregation.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/json/read_complete.h"
#include "support/columnar_expressions.h"
#include "support/run_sources.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::TempDir;
using testing::TestTask;
using value::Value;
using Op = ColumnReductionOperation;

std::string random_document(std::mt19937_64& rng, int shape) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<std::string> members;
  // k: a low-cardinality text key (absent now and then).
  static const char* kKeys[] = {"red", "green", "blue"};
  if (pick(8) != 0)
    members.push_back(std::string("\"k\":\"") + kKeys[pick(shape == 0 ? 2 : 3)] + "\"");
  // g: a number key of 10 values; on some spans many more.
  if (pick(10) != 0) members.push_back("\"g\":" + std::to_string(pick(shape == 2 ? 400 : 10)));
  // a: mostly numbers, sometimes decimals, a text-form number, null, a string or nothing.
  switch (pick(12)) {
    case 0: members.push_back(R"("a":null)"); break;
    case 1:
      if (shape == 1) members.push_back(R"("a":"5")");
      break;
    case 2: break;
    case 3: members.push_back("\"a\":" + std::to_string(pick(5)) + ".5"); break;
    case 4:
      if (shape == 1) members.push_back(R"("a":"word")");
      break;
    default: members.push_back("\"a\":" + std::to_string(pick(20) - 5));
  }
  // d: a two-value text column (low cardinality) or a constant (a split column).
  if (pick(3) != 0)
    members.push_back(shape == 0 ? R"("d":"same")" : (pick(2) ? R"("d":"x")" : R"("d":"y")"));
  // b and b.c: a merged column.
  switch (pick(6)) {
    case 0: members.push_back(R"("b":3)"); break;
    case 1:
    case 2: members.push_back("\"b\":{\"c\":" + std::to_string(pick(4)) + "}"); break;
    default: break;
  }
  // s: mixed-case texts, whose byte order and collated order differ.
  static const char* kTexts[] = {"x1", "X1", "ab", "Ab", "b", "B2"};
  if (pick(2) != 0) members.push_back(std::string("\"s\":\"") + kTexts[pick(6)] + "\"");
  // t: nearly unique texts (a direct column).
  if (pick(4) != 0) members.push_back("\"t\":\"row-" + std::to_string(rng() % 1000000) + "\"");
  if (members.empty()) members.push_back(R"("u":1)");
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

Value evaluate(const expr::CompiledExpression& e, const Value& id, const Value& doc) {
  value::ValueSlots slots;
  slots.push_missing(3);
  slots.set(0, id.clone());
  slots.set(1, doc.clone());
  return e.evaluate_with_slots(std::move(slots), std::nullopt, {}).into_owned_tree();
}

// One reduction's state on the row path.
struct RowReduction {
  Op op;
  value::CountAccumulator count;
  value::SumAccumulator sum;
  value::MinMaxAccumulator minmax;
  value::LastAccumulator last;
  value::FirstAccumulator first;
  bool any_defined = false;

  explicit RowReduction(Op o) : op(o) {
    if (o == Op::Max) minmax = value::MinMaxAccumulator::max();
  }
  void add(Value v) {
    switch (op) {
      case Op::Count: count.add(v); break;
      case Op::Sum: sum.add(std::move(v)); break;
      case Op::Min:
      case Op::Max: minmax.add(std::move(v)); break;
      case Op::Last: last.add(std::move(v)); break;
      case Op::First: first.add(std::move(v)); break;
      case Op::AnyDefined: any_defined = any_defined || v.is_present(); break;
      default: FAIL();
    }
  }
  Value finish() {
    switch (op) {
      case Op::Count: return count.finish();
      case Op::Sum: return sum.finish();
      case Op::Min:
      case Op::Max: return minmax.finish();
      case Op::Last: return last.finish();
      case Op::First: return first.finish();
      case Op::AnyDefined: return any_defined ? Value::boolean(true) : Value::absent();
      default: return Value::absent();
    }
  }
};

struct KeyLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    return group_key_less(a, b);
  }
};

struct Query {
  std::vector<std::string> keys;
  std::vector<std::pair<Op, std::string>> reductions;
};

struct RowPath {
  std::vector<Value> documents;
  std::vector<Value> ids;

  std::vector<std::vector<Value>> aggregate(const std::optional<expr::Expression>& condition,
                                            IdBound start, IdBound end, const Query& q) const {
    std::optional<expr::Expression> full = condition_with_id_range(condition, start, end);
    std::optional<expr::CompiledExpression> test;
    if (full) test.emplace(*expr::link_and_compile_optimized(std::move(*full)));
    std::vector<expr::CompiledExpression> keys, args;
    for (const std::string& k : q.keys)
      keys.push_back(*expr::link_and_compile_optimized(expression(k.c_str())));
    for (const auto& r : q.reductions)
      args.push_back(*expr::link_and_compile_optimized(expression(r.second.c_str())));
    std::map<std::vector<Value>, std::vector<RowReduction>, KeyLess> groups;
    auto fresh = [&] {
      std::vector<RowReduction> out;
      for (const auto& r : q.reductions) out.emplace_back(r.first);
      return out;
    };
    if (keys.empty()) groups.emplace(std::vector<Value>{}, fresh());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (test) {
        const Value t = evaluate(*test, ids[i], documents[i]);
        if (!(t.is_present() && t.is_bool() && t.as_bool())) continue;
      }
      std::vector<Value> key;
      for (const auto& k : keys) key.push_back(evaluate(k, ids[i], documents[i]));
      auto it = groups.find(key);
      if (it == groups.end()) it = groups.emplace(std::move(key), fresh()).first;
      for (std::size_t r = 0; r < args.size(); ++r)
        it->second[r].add(evaluate(args[r], ids[i], documents[i]));
    }
    std::vector<std::vector<Value>> rows;
    for (auto& [key, reductions] : groups) {
      std::vector<Value> row;
      for (const Value& k : key) row.push_back(k.is_present() ? k.clone() : Value::absent());
      for (RowReduction& r : reductions) row.push_back(r.finish());
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

struct ValueRows {
  std::vector<std::vector<Value>> rows;
  Result<RowAnswer> consume(std::span<const Value> row) {
    std::vector<Value> copy;
    for (const Value& v : row) copy.push_back(v.is_present() ? v.to_owned() : Value::absent());
    rows.push_back(std::move(copy));
    return RowAnswer::Continue;
  }
};

bool same(const Value& a, const Value& b) {
  if (a.is_present() != b.is_present()) return false;
  return !a.is_present() || Value::eq(a, b);
}

std::string text(const std::vector<Value>& row) {
  std::string out;
  for (const Value& v : row) out += testing::text_of_value(v) + " ";
  return out;
}

TEST(ColumnarAggregationDifferential, SpansAggregateAsTheRowPath) {
  static const char* kConditions[] = {
      nullptr, nullptr,          "a > 4",      "d = 'x'", "k = 'red' or a = 1",
      "1 = 2", "isdefined(b.c)", "missing = 3"};
  static const std::vector<std::vector<std::string>> kKeys = {
      {},         {},    {"k"},       {"g"},   {"k", "d"}, {"d", "k"},
      {"k", "g"}, {"b"}, {"missing"}, {"b.c"}, {"a"},      {"g", "k", "d"}};
  static const Op kOps[] = {Op::Count, Op::Sum,   Op::Min,       Op::Max,
                            Op::Last,  Op::First, Op::AnyDefined};
  static const char* kArguments[] = {
      "a", "a", "g", "d", "k", "b", "b.c", "missing", "coalesce(a, 0)", "a + 1", "s", "1", "t"};
  std::mt19937_64 rng(53053053);
  std::size_t compared = 0, keyless_masked = 0, keyed_masked = 0, incremental = 0;
  for (int round = 0; round < 15; ++round) {
    TempDir dir;
    const int shape = round % 3;
    const std::size_t n = (round % 5 == 4) ? 1 : 1 + rng() % 400;
    std::vector<Record> records;
    RowPath row_path;
    std::uint64_t ts = 100;
    for (std::size_t i = 0; i < n; ++i) {
      ts += rng() % 2;
      const std::uint64_t seq = i * 3 + rng() % 3;
      records.push_back({seq, ts, random_document(rng, shape)});
      row_path.documents.push_back(
          std::move(*value::parse_json_bytes(records.back().document)).into_owned_tree());
      row_path.ids.push_back(expr::make_id_value(Value::decimal(value::Decimal::from_u64(ts)),
                                                 Value::decimal(value::Decimal::from_u64(seq))));
    }
    auto span = testing::write_records(dir.file("span"), records);
    const u128 first = make_u128(records.front().timestamp, records.front().sequence);
    const u128 last = make_u128(records.back().timestamp, records.back().sequence);
    for (int qn = 0; qn < 40; ++qn) {
      Query q;
      q.keys = kKeys[rng() % kKeys.size()];
      const std::size_t r = rng() % 4;
      for (std::size_t i = 0; i < r; ++i)
        q.reductions.push_back(
            {kOps[rng() % std::size(kOps)], kArguments[rng() % std::size(kArguments)]});
      const char* condition = kConditions[rng() % std::size(kConditions)];
      u128 start = 0, end = kU128Max;
      if (rng() % 3 == 0) {
        const Record& a = records[rng() % n];
        const Record& b = records[rng() % n];
        start = make_u128(a.timestamp, a.sequence);
        end = make_u128(b.timestamp, b.sequence) + 1;
      }
      auto p = testing::partition_of(span, nullptr, first, last + 1, start, end);
      ColumnAggregationStage stage;
      TestTask t;
      stage.task = &t.task;
      stage.partition = p.get();
      for (const std::string& k : q.keys) stage.key.push_back(expression(k.c_str()));
      for (const auto& [op, arg] : q.reductions)
        stage.reductions.push_back({{expression(arg.c_str())}, op});
      std::optional<expr::Expression> c;
      if (condition) c = expression(condition);
      stage.condition = c;
      ValueRows columnar;
      auto out = aggregate_over_column_span(stage, columnar);
      std::string what = std::string(condition ? condition : "(none)") + " / keys";
      for (const std::string& k : q.keys) what += " " + k;
      what += " /";
      for (const auto& [op, arg] : q.reductions)
        what += " " + std::string(reduction_display_text(op)) + "(" + arg + ")";
      ASSERT_TRUE(out) << what << ": " << out.error().full_message();
      {
        // How the passes shared the work.
        ColumnSpanReadContext context(span);
        std::vector<CompiledColumnExpression> keys;
        for (const std::string& k : q.keys)
          keys.push_back(*compile_projection_expression(expression(k.c_str())));
        std::vector<ReductionSpec> specs;
        for (std::size_t i = 0; i < q.reductions.size(); ++i)
          specs.push_back(*build_reduction_spec(
              {{expression(q.reductions[i].second.c_str())}, q.reductions[i].first}, i, context));
        auto plan = plan_cardinality_aggregation(context, keys, specs);
        ASSERT_TRUE(plan);
        if (!plan->mask_specs.empty()) ++(keys.empty() ? keyless_masked : keyed_masked);
        if (!plan->incremental_specs.empty()) ++incremental;
      }
      const auto [lo, hi] = p->restriction_bounds();
      const auto expected = row_path.aggregate(c, lo, hi, q);
      std::string all_expected, all_columnar;
      for (const auto& row : expected) all_expected += text(row) + "\n";
      for (const auto& row : columnar.rows) all_columnar += text(row) + "\n";
      ASSERT_EQ(columnar.rows.size(), expected.size()) << what << "\ncolumnar:\n"
                                                       << all_columnar << "row path:\n"
                                                       << all_expected;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(columnar.rows[i].size(), expected[i].size()) << what;
        for (std::size_t k = 0; k < expected[i].size(); ++k)
          ASSERT_TRUE(same(columnar.rows[i][k], expected[i][k]))
              << what << " group " << i << ": columnar " << text(columnar.rows[i]) << " row path "
              << text(expected[i]) << "\ncolumnar:\n"
              << all_columnar << "row path:\n"
              << all_expected;
      }
      compared += expected.size();
    }
  }
  EXPECT_GT(compared, 500u);
  EXPECT_GT(keyless_masked, 10u);
  EXPECT_GT(keyed_masked, 10u);
  EXPECT_GT(incremental, 100u);
}

}  // namespace
}  // namespace oskel::columns
