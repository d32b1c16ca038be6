#pragma once

// Helpers for tests that link, compile and evaluate expressions: text to the intermediate form,
// JSON text to an independent value, and a compact rendering of results.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/conversions.h"

namespace oskel::expr::testing {

inline Expression intermediate(std::string_view text) {
  auto parsed = parse_expression(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return Expression();
  auto e = into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expression();
}

inline value::Value json(std::string_view text) {
  value::Value v = value::fromjson_value(value::Value::string(text));
  EXPECT_TRUE(v.is_present()) << text;
  return v;
}

// "undefined" for the absent value, else its JSON text.
inline std::string show(const value::Value& v) {
  if (v.is_absent()) return "undefined";
  std::string out;
  value::write_json_value(v, out);
  return out;
}

// A row of independent values from JSON texts.
inline std::vector<value::Value> row_of(std::initializer_list<std::string_view> texts) {
  std::vector<value::Value> row;
  for (std::string_view t : texts) row.push_back(json(t));
  return row;
}

// Links the text as a plan-block expression (columns allowed), compiles it and evaluates it over
// the row; a link or compile error is shown as "error: <message>".
inline std::string evaluate_text(std::string_view text, const std::vector<value::Value>& row = {},
                                 std::optional<uint64_t> query_time = std::nullopt) {
  auto compiled = link_and_compile_block_expression(intermediate(text));
  if (!compiled) return "error: " + compiled.error().message();
  return show(compiled->evaluate(query_time, row));
}

}  // namespace oskel::expr::testing
