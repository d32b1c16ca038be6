// Columnar restriction and projection against the row path: random records are written to a
// column span; random conditions (members, id(), this(), case-insensitive tests, null, missing
// columns) within random id ranges (some crossing the span) and random projections give, over
// the span, the rows that evaluating the same expressions record by record gives.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/columns/project/columnar_projection.h"
#include "oskel/value/expr/compiled_expression.h"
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

// Each member is drawn on its own, so documents differ in shape as well as in values. "a" is null
// in one draw of ten, the text "5" in one, absent in two and a digit from 0 to 9 in the other six.
// The mixed types let a condition such as a < b.c meet numbers, texts, nulls and absent members.
std::string random_document(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<std::string> members;
  switch (pick(10)) {
    case 0: members.push_back(R"("a":null)"); break;
    case 1: members.push_back(R"("a":"5")"); break;
    case 2:
    case 3: break;
    default: members.push_back("\"a\":" + std::to_string(pick(10)));
  }
  static const char* kTexts[] = {"x1", "X1", "y2", "ab", "Ab", "zz9"};
  if (pick(10) < 6) members.push_back(std::string("\"s\":\"") + kTexts[pick(6)] + "\"");
  // Draw 0 makes b a plain number, draws 1 to 4 an object with a numeric c from 0 to 5, draw 5 an
  // object with a text c from t0 to t2, and draws 6 to 9 leave b out. The condition b.c = 't1' can
  // therefore match only documents from draw 5.
  switch (pick(10)) {
    case 0: members.push_back(R"("b":3)"); break;
    case 1:
    case 2:
    case 3:
    case 4: members.push_back("\"b\":{\"c\":" + std::to_string(pick(6)) + "}"); break;
    case 5:
      members.push_back("\"b\":{\"c\":\"t" + std::to_string(pick(3)) + "\",\"d\":true}");
      break;
    default: break;
  }
  if (pick(10) < 3) members.push_back(pick(2) ? R"("t":true)" : R"("t":false)");
  // No condition or projection names u, so such a document is never the empty object, yet every
  // member the queries read is absent from it.
  if (members.empty()) members.push_back(R"("u":1)");
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

// documents and ids run in parallel: index i in both is the same record, in the order written to
// the span. project walks them by one index, so both must be filled together.
struct RowPath {
  std::vector<Value> documents;
  std::vector<Value> ids;

  // The row path's evaluation of an expression of records, with id() and this() in the slots of
  // the optimizer's environment.
  static Value evaluate(const expr::CompiledExpression& e, const Value& id, const Value& doc) {
    value::ValueSlots slots;
    // Slot 0 takes the id and slot 1 the document, while slot 2 stays missing. The slots are moved
    // into the evaluation, so they are filled anew for each expression and record, from clones
    // that leave the stored values in place.
    slots.push_missing(3);
    slots.set(0, id.clone());
    slots.set(1, doc.clone());
    return e.evaluate_with_slots(std::move(slots), std::nullopt, {}).into_owned_tree();
  }

  // The condition and the id range are joined into one test, and the projection is evaluated for
  // the records that pass it. Rows come out in record order, which the comparison by position
  // relies on.
  std::vector<std::vector<Value>> project(const std::optional<expr::Expression>& condition,
                                          IdBound start, IdBound end,
                                          const std::vector<expr::Expression>& projection) const {
    std::optional<expr::Expression> full = condition_with_id_range(condition, start, end);
    std::optional<expr::CompiledExpression> test;
    // With no joined condition, test stays empty and every record goes on to the projection.
    if (full) test.emplace(*expr::link_and_compile_optimized(std::move(*full)));
    std::vector<expr::CompiledExpression> exprs;
    for (const expr::Expression& p : projection)
      exprs.push_back(*expr::link_and_compile_optimized(p));
    std::vector<std::vector<Value>> rows;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (test) {
        const Value t = evaluate(*test, ids[i], documents[i]);
        // Only a present boolean true keeps the record. A result that is missing or of another
        // type drops it, and as_bool is reached only for a boolean.
        if (!(t.is_present() && t.is_bool() && t.as_bool())) continue;
      }
      std::vector<Value> row;
      bool any = false;
      for (const expr::CompiledExpression& e : exprs) {
        // An absent value is pushed too, so position k in a row always belongs to projection
        // expression k.
        row.push_back(evaluate(e, ids[i], documents[i]));
        any = any || row.back().is_present();
      }
      // A row without one present value is left out. For the projection s, a the document {"a":3}
      // gives a row of an absent value and 3, while {"u":1} gives no row.
      if (any) rows.push_back(std::move(row));
    }
    return rows;
  }
};

struct ValueRows {
  std::vector<std::vector<Value>> rows;
  Result<RowAnswer> consume(std::span<const Value> row) {
    std::vector<Value> copy;
    // The consumer gets only a view of the row, so each value is cloned into rows, which the test
    // reads after the projection has returned. Absent values keep their place.
    for (const Value& v : row)
      copy.push_back(v.is_present() ? v.clone().into_owned_tree() : Value::absent());
    rows.push_back(std::move(copy));
    return RowAnswer::Continue;
  }
};

// Presence is compared first, so Value::eq sees only two present values; two absent ones count as
// equal.
bool same(const Value& a, const Value& b) {
  if (a.is_present() != b.is_present()) return false;
  return !a.is_present() || Value::eq(a, b);
}

std::string text(const std::vector<Value>& row) {
  std::string out;
  for (const Value& v : row) out += testing::text_of_value(v) + " ";
  return out;
}

TEST(ColumnarProjectionDifferential, SpansAnswerAsTheRowPath) {
  // The null entry stands for a query without a condition. Timestamps start at 100 and rise by at
  // most one per record, so timestamp(id()) >= 103 cuts off only the oldest records.
  static const char* kConditions[] = {
      nullptr,
      "a = 3",
      "a > 4",
      "a <> null",
      "a = null",
      "s = 'x1'",
      "eq_ci(s, 'x1')",
      "ne_ci(s, 'ab')",
      "contains(s, '1')",
      "startswith_ci(s, 'a')",
      "isdefined(b.c)",
      "typeof(a) = 'number'",
      "typeof(b) = 'object'",
      "typeof(b) <> 'object'",
      "a = 3 or s = 'y2'",
      "not (a = 3)",
      "coalesce(a, b.c) = 3",
      "b.c < 3 and a >= 1",
      "missing = 1",
      "t = true",
      "a < b.c",
      "b = 3",
      "b.c = 't1'",
      "this().s = 'Ab' or (a = 1 and b.c = 2)",
      "timestamp(id()) >= 103",
      "sequence(id()) < 20",
      "a = 1 and 1 = 1",
      "a = 1 and 1 = 2",
      "isdefined(this())",
  };
  static const std::vector<std::vector<const char*>> kProjections = {
      {"a"},
      {"s", "a"},
      {"id()"},
      {"this()"},
      {"b.c", "tolower(s)"},
      {"missing"},
      {"coalesce(a, 0)"},
      {"timestamp(id())", "sequence(id())"},
      {"b"},
      {"a + 1", "'k'"},
  };
  std::mt19937_64 rng(20261220);
  std::size_t compared = 0;
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    const std::size_t n = 1 + rng() % 300;
    std::vector<Record> records;
    RowPath row_path;
    std::uint64_t ts = 100;
    for (std::size_t i = 0; i < n; ++i) {
      ts += rng() % 2;
      // Record i gets a sequence from 3i to 3i + 2, so sequences strictly rise with gaps between
      // them, while neighbouring records may share a timestamp. The front and back records thus
      // hold the smallest and largest ids.
      const std::uint64_t seq = i * 3 + rng() % 3;
      records.push_back({seq, ts, random_document(rng)});
      row_path.documents.push_back(
          std::move(*value::parse_json_bytes(records.back().document)).into_owned_tree());
      row_path.ids.push_back(expr::make_id_value(Value::decimal(value::Decimal::from_u64(ts)),
                                                 Value::decimal(value::Decimal::from_u64(seq))));
    }
    auto span = testing::write_records(dir.file("span"), records);
    const u128 first = make_u128(records.front().timestamp, records.front().sequence);
    const u128 last = make_u128(records.back().timestamp, records.back().sequence);
    for (int q = 0; q < 40; ++q) {
      const char* condition = kConditions[rng() % std::size(kConditions)];
      const auto& projection_text = kProjections[rng() % kProjections.size()];
      // Ranges: the whole span, or bounds inside it (the span then reaches beyond the query).
      u128 start = 0, end = kU128Max;
      // Shape 0 keeps the full range, shape 1 ends at the id of record b, and shape 2 ends one
      // past it. The two records are drawn independently, so start may equal end or lie after it,
      // and both paths must agree on such ranges too.
      const int shape = static_cast<int>(rng() % 3);
      if (shape > 0) {
        const Record& a = records[rng() % n];
        const Record& b = records[rng() % n];
        start = make_u128(a.timestamp, a.sequence);
        end = make_u128(b.timestamp, b.sequence) + (shape == 2 ? 1 : 0);
      }
      auto p = testing::partition_of(span, nullptr, first, last + 1, start, end);
      std::optional<expr::Expression> c;
      if (condition) c = expression(condition);
      std::vector<expr::Expression> projection;
      for (const char* e : projection_text) projection.push_back(expression(e));

      TestTask t;
      ValueRows columnar;
      auto out = project_partition(t.task, *p, c, projection, columnar);
      ASSERT_TRUE(out) << out.error().full_message();
      // The row path filters by the bounds the partition reports, not by start and end.
      const auto [lo, hi] = p->restriction_bounds();
      const auto expected = row_path.project(c, lo, hi, projection);
      const std::string what = std::string(condition ? condition : "(none)") + " / " +
                               projection_text[0] + " / range " + lo.debug_text() + ".." +
                               hi.debug_text();
      // The sizes must match before the loops, which index the columnar rows by positions in the
      // expected ones.
      ASSERT_EQ(columnar.rows.size(), expected.size()) << what;
      compared += expected.size();
      for (std::size_t r = 0; r < expected.size(); ++r) {
        for (std::size_t k = 0; k < expected[r].size(); ++k) {
          ASSERT_TRUE(same(columnar.rows[r][k], expected[r][k]))
              << what << " row " << r << ": columnar " << text(columnar.rows[r]) << " row path "
              << text(expected[r]);
        }
      }
    }
  }
  // The 480 queries must yield more than 5000 expected rows in total, so the test can't pass on
  // mostly empty answers.
  EXPECT_GT(compared, 5000u);
}

}  // namespace
}  // namespace oskel::columns
