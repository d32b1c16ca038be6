/*
 * Checks how a comparison on id() or timestamp(id()) becomes a range of ids. A text goes through
 * convert to an intermediate expression and then to id_bound_probe, and shown prints the resulting
 * pair of bounds so that the cases compare plain strings. The second test also calls
 * comparison_bound directly, with a target other than the id.
 */
#include "oskel/value/expr/id_bound_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::expr {
namespace {

// EXPECT is used because gtest's ASSERT macros can't leave a function that returns a value. A
// failure is recorded with its text and an empty Expression goes on to the probe.
Expression convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text;
  if (!p) return Expression();
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expression();
}

// "Exact 5", "From 8", "-" for an absent bound.
std::string shown(const std::optional<IdBound>& b) {
  if (!b) return "-";
  // Indexed by the numeric value of the bound's kind, so this order must follow the enum's.
  const char* kinds[] = {"Exact", "From", "To"};
  return std::string(kinds[static_cast<int>(b->kind)]) + " " + format_u128(b->value);
}

std::string probe(std::string_view text) {
  auto r = id_bound_probe(convert(text));
  if (!r) return "none";
  return shown(r->first) + ", " + shown(r->second);
}

TEST(IdBoundProbeTest, Conjuncts) {
  const std::string max = format_u128(~u128{0});
  // A timestamp is the upper 64 bits of an id, so timestamp 5 covers the ids from 5 << 64 up to,
  // but not including, 6 << 64.
  const std::string t5 = format_u128(u128{5} << 64);
  const std::string t6 = format_u128(u128{6} << 64);
  struct Case {
    std::string text;
    std::string want;
  };
  // From is inclusive and To is exclusive, which is why id() <= 7 gives To 8. There is no bound
  // for id() > max, as max + 1 doesn't fit in 128 bits.
  const Case cases[] = {
      {"id() = 5", "Exact 5, -"},
      {"5 = id()", "Exact 5, -"},
      {"id() <> 5", "none"},
      {"id() > 7", "From 8, -"},
      {"7 < id()", "From 8, -"},
      {"id() >= 7", "From 7, -"},
      {"7 <= id()", "From 7, -"},
      {"id() <= 7", "To 8, -"},
      {"id() < 7", "To 7, -"},
      {"7 > id()", "To 7, -"},
      {"7 >= id()", "To 8, -"},
      {"id() = 7.0", "Exact 7, -"},
      {"id() = " + max, "Exact " + max + ", -"},
      {"id() > " + max, "none"},
      {"id() >= " + max, "From " + max + ", -"},
      {"id() > 1.5", "none"},
      {"id() > -1", "none"},
      {"id() = '5'", "none"},
      {"id() = x", "none"},
      {"x = 5", "none"},
      {"id() + 1 = 5", "none"},
      {"timestamp(id()) = 5", "From " + t5 + ", To " + t6},
      {"timestamp(id()) >= 5", "From " + t5 + ", -"},
      {"timestamp(id()) < 5", "To " + t5 + ", -"},
      {"5 < timestamp(id())", "From " + t6 + ", -"},
      {"timestamp(id()) = 18446744073709551614",
       "From " + format_u128(u128{18446744073709551614ull} << 64) + ", To " +
           format_u128(~u128{0} << 64)},
      // Beyond 2^64 - 2 no id range expresses the comparison: the conjunct stays a filter.
      {"timestamp(id()) = 18446744073709551615", "none"},
      {"timestamp(id()) >= 18446744073709551616", "none"},
      {"timestamp(x) = 5", "none"},
      {"timestamp(id(), 1) = 5", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(c.text), c.want) << c.text;
}

TEST(IdBoundProbeTest, TheIdComesFirst) {
  // A conjunct that bounds id() is never looked at for timestamp(id()).
  const Expression id = Expression::variable(Variable::id());
  const Expression condition = convert("id() = 3");
  EXPECT_EQ(shown(comparison_bound(condition, id)), "Exact 3");
  EXPECT_EQ(probe("id() = 3"), "Exact 3, -");
  // comparison_bound against another target: a member.
  EXPECT_EQ(shown(comparison_bound(convert("3 < x"), convert("x"))), "From 4");
  // A conjunction is not a comparison, so it yields no bound although x stands in it.
  EXPECT_EQ(shown(comparison_bound(convert("x and 3"), convert("x"))), "-");
}

}  // namespace
}  // namespace oskel::expr
