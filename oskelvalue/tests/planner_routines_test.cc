/*
 * Checks how equality tests in a predicate become index lookups, and how expressions are mapped by
 * column and hashed. Source text is turned into expression trees, a fake capability supplies the
 * declared indexes, and a `DeclaredIndexSource` stands between it and `equality_index_lookup`. The
 * resulting lookup tree is rendered as one line of text, so a whole tree is compared with a single
 * string. The source asks the capability at most once, so a change to the fake's list or failure
 * flag needs a new source to be seen.
 */
#include "oskel/value/expr/planner_routines.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/index/index_term.h"

namespace oskel::expr {
namespace {

using value::IndexEncoding;

// A failure at either stage is recorded with the text, and an empty expression is returned so that
// the calling test goes on.
Expression convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text;
  if (!p) return Expression();
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expression();
}

class FakeIndexes : public DeclaredIndexesCapability {
 public:
  std::vector<DeclaredExpressionIndex> list;
  bool fail = false;
  // Counted before the failure check, so a failed request counts as well.
  int calls = 0;
  Result<std::vector<DeclaredExpressionIndex>> declared_indexes() override {
    ++calls;
    if (fail) return oskel::fail(Error::generic("no indexes"));
    return list;
  }
};

// The id goes into the last byte alone, which is the byte `shown` prints. The expression passes
// through the same conversion as the queries, so both sides have the same tree form.
DeclaredExpressionIndex declared(uint8_t id, std::string_view expression, std::string object,
                                 IndexEncoding encoding) {
  DeclaredExpressionIndex d;
  d.id[15] = id;
  d.expression = convert(expression);
  d.object = std::move(object);
  d.encoding = static_cast<uint8_t>(encoding);
  return d;
}

// "#id:term" for a term (the term's bytes in hex), "(l or r)", "(l and r)", "none".
std::string shown(const std::optional<IndexLookup>& l);
std::string shown(const IndexLookup& l) {
  switch (l.kind) {
    case IndexLookup::Kind::Term: {
      std::string hex;
      for (unsigned char c : l.term) {
        // High half first: byte 0x4f gives "4f".
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
      }
      return "#" + std::to_string(l.index[15]) + ":" + hex;
    }
    case IndexLookup::Kind::Or: return "(" + shown(*l.left) + " or " + shown(*l.right) + ")";
    case IndexLookup::Kind::And: return "(" + shown(*l.left) + " and " + shown(*l.right) + ")";
  }
  // Reached only if `kind` holds none of the three values above.
  return "?";
}
std::string shown(const std::optional<IndexLookup>& l) { return l ? shown(*l) : "none"; }

// The term is shown under an empty id, so the text starts with "#0:", and dropping three
// characters leaves the hex: "#0:4f" gives "4f". A constant the encoding does not take gives an
// empty string.
std::string term_of(IndexEncoding e, std::string_view constant) {
  auto t = value::index_term_for_value(e, convert(constant).as<Constant>().to_value());
  IndexLookup l = IndexLookup::make_term(t.value_or(""), {});
  return shown(l).substr(3);
}

TEST(PlannerRoutinesTest, EqualityIndexLookups) {
  FakeIndexes caps;
  caps.list.push_back(declared(1, "Level", "events", IndexEncoding::Murmur3));
  caps.list.push_back(declared(2, "a", "events", IndexEncoding::Murmur3));
  caps.list.push_back(declared(3, "b", "events", IndexEncoding::Murmur3));
  caps.list.push_back(declared(4, "h", "events", IndexEncoding::NzHex32Murmur3));
  caps.list.push_back(declared(5, "h", "events", IndexEncoding::Murmur3));
  caps.list.push_back(declared(6, "Level", "other", IndexEncoding::Murmur3));
  const std::string error = term_of(IndexEncoding::Murmur3, "'Error'");
  const std::string one = term_of(IndexEncoding::Murmur3, "1");
  const std::string two = term_of(IndexEncoding::Murmur3, "2");
  struct Case {
    std::string text;
    std::string object;
    std::string want;
  };
  // An `and` keeps whichever side has a lookup, since the other side can only narrow the rows. An
  // `or` needs both: with `a = 1 or b > 2`, index 2 alone would miss rows that match only `b > 2`.
  const Case cases[] = {
      {"Level = 'Error'", "events", "#1:" + error},
      {"'Error' = Level", "events", "#1:" + error},
      {"Level = 'Error'", "other", "#6:" + error},
      {"Level = 'Error'", "elsewhere", "none"},
      {"a = 1 and b > 2", "events", "#2:" + one},
      {"b > 2 and a = 1", "events", "#2:" + one},
      {"a = 1 or b > 2", "events", "none"},
      {"a = 1 or b = 2", "events", "(#2:" + one + " or #3:" + two + ")"},
      {"a = 1 and b = 2", "events", "(#2:" + one + " and #3:" + two + ")"},
      {"(a = 1 or b = 2) and c = 3", "events", "(#2:" + one + " or #3:" + two + ")"},
      {"not (a = 1)", "events", "none"},
      {"a <> 1", "events", "none"},
      {"a = b", "events", "none"},
      {"f(a = 1)", "events", "none"},
      {"if true then a = 1 else false", "events", "none"},
      {"c = 1", "events", "none"},
      // Both encodings fit: the first declared wins; only the second fits: the second.
      {"h = 'ab'", "events", "#4:" + term_of(IndexEncoding::NzHex32Murmur3, "'ab'")},
      {"h = 'xyz'", "events", "#5:" + term_of(IndexEncoding::Murmur3, "'xyz'")},
  };
  for (const Case& c : cases) {
    // A new source for each case, so none depends on a list loaded by an earlier one.
    DeclaredIndexSource source(caps);
    EXPECT_EQ(shown(equality_index_lookup(convert(c.text), source, c.object)), c.want) << c.text;
  }
}

TEST(PlannerRoutinesTest, DeclaredIndexesLoadOnceAndOnlyWhenNeeded) {
  FakeIndexes caps;
  caps.list.push_back(declared(2, "a", "events", IndexEncoding::Murmur3));
  {
    DeclaredIndexSource source(caps);
    EXPECT_FALSE(equality_index_lookup(convert("a > 1 and b < 2"), source, "events"));
    EXPECT_EQ(caps.calls, 0);  // no equality against a constant: never asked
    // Three equalities, yet the list is loaded once.
    EXPECT_TRUE(equality_index_lookup(convert("a = 1 and (a = 2 or a = 3)"), source, "events"));
    EXPECT_EQ(caps.calls, 1);
  }
  // A capability that fails: every equality gives no lookup, and nothing fails.
  caps.fail = true;
  // Reset so that the count below belongs to the second source alone.
  caps.calls = 0;
  DeclaredIndexSource source(caps);
  EXPECT_FALSE(equality_index_lookup(convert("a = 1 or a = 2"), source, "events"));
  EXPECT_FALSE(equality_index_lookup(convert("a = 1"), source, "events"));
  // The failure is remembered: the second lookup does not ask again.
  EXPECT_EQ(caps.calls, 1);
  EXPECT_TRUE(source.loaded());
}

TEST(PlannerRoutinesTest, ColumnSubstitutionMap) {
  // Position gives the key: the first expression is stored under column 0, the second under column
  // 1.
  ExpressionMap map = column_substitution_map({convert("x + 1"), convert("y")});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(to_source(map.at(Expression::variable(Variable::column(0)))), "x + 1");
  EXPECT_EQ(to_source(map.at(Expression::variable(Variable::column(1)))), "y");
  EXPECT_TRUE(column_substitution_map({}).empty());
}

// Equal trees hash alike, whatever their history; different trees mostly differ.
TEST(PlannerRoutinesTest, ExpressionHashAgreesWithEquality) {
  const char* texts[] = {"x + 1",
                         "x + 2",
                         "f(x, [1, {a: 'b'}])",
                         "|x| x = 1",
                         "let {a: 1} in a",
                         "if x then y else z",
                         "x[0]",
                         "col(3)",
                         "sum(x)",
                         "1.0",
                         "1"};
  ExpressionHash hash;
  for (const char* a : texts) {
    for (const char* b : texts) {
      // Both sides are converted separately, so a text paired with itself still compares two trees
      // built independently.
      const Expression ea = convert(a);
      const Expression eb = convert(b);
      if (ea == eb) {
        EXPECT_EQ(hash(ea), hash(eb)) << a << " / " << b;
      } else {
        // Unequal trees may collide in general; this holds for the texts listed, and a new text
        // could break it without the hash being wrong.
        EXPECT_NE(hash(ea), hash(eb)) << a << " / " << b;
      }
    }
  }
}

}  // namespace
}  // namespace oskel::expr
