#pragma once

// Expressions written as text for the columnar tests, and their text forms back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns::testing {

inline expr::Expression expression(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return {};
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  if (!e) return {};
  return std::move(*e);
}

inline std::string source_of(const expr::Expression& e) {
  auto text = expr::to_source(e);
  return text ? *text : std::string("?");
}

}  // namespace oskel::columns::testing
