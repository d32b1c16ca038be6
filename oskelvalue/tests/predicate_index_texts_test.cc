// Predicate index texts as a query's `index` names them: precedence and nesting of `&` and `|`,
// the messages for white space, unbalanced parentheses and stray characters, and the limit of an
// id at 128 bits with leading zeros not counted.

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/index/index_expression.h"

namespace oskel::value {
namespace {

TEST(PredicateIndexTexts, TreesAndRefusals) {
  const std::string prefix = "could not parse a predicate index expression: ";
  const std::string max = std::string(32, 'f');
  struct Case {
    std::string text;
    std::string want;  // the tree's text, or the refusal's message
  };
  const Case cases[] = {
      {"1a&(2B|3)", "(1a & (2b | 3))"},
      {"1|2&3", "(1 | (2 & 3))"},
      {"1|2|3", "((1 | 2) | 3)"},
      {"1 & 2", prefix + "unexpected ` ` at position 1"},
      {"(1|2", prefix + "unexpected end of input"},
      {"1)", prefix + "unexpected `)` at position 1"},
      {"g", prefix + "unexpected `g` at position 0"},
      {"1" + max, prefix + "invalid identifier at position 0"},
      {"a|1" + max, prefix + "invalid identifier at position 2"},
      {std::string(8, '0') + max, max},
      {"", "failed to parse predicate index expression"},
  };
  for (const Case& c : cases) {
    auto r = predicate_index_expression(c.text);
    EXPECT_EQ(r ? r->to_text() : r.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace oskel::value
