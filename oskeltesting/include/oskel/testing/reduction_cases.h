#pragma once

// One table of reduction cases for every place that reduces: the accumulators themselves, the
// chunk consumers of the column reader and the reducers the linker builds over each kind of
// upstream. Each row is a kind, the argument of each input row and the value the reduction
// finishes with; every consumer of the table must give that same value.
//
// Cell texts: "absent" is the absent value, "#text" a number held as text (the text is also
// valid JSON that reads back as a number held as text), anything else JSON.

#include <string>
#include <string_view>
#include <vector>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"

namespace oskel::testing {

struct ReductionCase {
  const char* kind;  // "count", "count_distinct", ..., "first", "all", "any"
  std::vector<std::string_view> inputs;
  const char* expected;
};

inline const std::vector<ReductionCase>& reduction_cases() {
  static const std::vector<ReductionCase> cases = {
      {"count", {}, "0"},
      {"count", {"null", "absent", "3"}, "2"},
      {"count_distinct", {}, "0"},
      {"count_distinct", {"1", "1", "2", "absent"}, "2"},
      {"count_distinct", {"1", "1.0"}, "1"},
      {"count_distinct", {"[1,2]", "[1,2]"}, "1"},
      {"count_distinct", {"null", "null"}, "1"},
      {"kiv_count_distinct", {}, "0"},
      {"kiv_count_distinct", {"[1,2]", "[2,3]", "4"}, "4"},
      {"kiv_count_distinct", {"[]"}, "0"},
      {"kiv_count_distinct", {"[[1],[1]]"}, "1"},
      {"sum", {}, "absent"},
      {"sum", {"1.5", "2"}, "3.5"},
      {"sum", {"1.5", "\"x\"", "2"}, "3.5"},
      {"sum", {"1", "#1e400", "3"}, "absent"},
      {"sum", {"79228162514264337593543950335", "1"}, "absent"},
      {"mean", {}, "absent"},
      {"mean", {"1.5", "2"}, "1.75"},
      {"mean", {"1", "#1e400", "3"}, "absent"},
      {"mean", {"\"x\""}, "absent"},
      {"min", {}, "absent"},
      {"min", {"3", "1", "1.0"}, "1"},
      {"min", {"2", "null"}, "null"},
      {"max", {}, "absent"},
      {"max", {"\"s\"", "5"}, "\"s\""},
      {"max", {"2", "null"}, "2"},
      // Texts in the order a sort gives them (a, B, é, f), not by their bytes (B, a, f, é).
      {"max", {"\"a\"", "\"B\""}, "\"B\""},
      {"max", {"\"a\"", "\"B\"", "\"\xC3\xA9\"", "\"f\""}, "\"f\""},
      {"min", {"\"f\"", "\"\xC3\xA9\"", "\"B\"", "\"a\""}, "\"a\""},
      {"max", {"[1]", "{\"a\":1}", "true"}, "{\"a\":1}"},
      {"last", {}, "absent"},
      {"last", {"1", "2", "absent"}, "2"},
      {"first", {}, "absent"},
      {"first", {"absent", "5", "7"}, "5"},
      {"all", {}, "absent"},
      {"all", {"true", "true"}, "true"},
      {"all", {"true", "false", "true"}, "false"},
      {"all", {"\"x\"", "\"y\""}, "absent"},
      {"any", {}, "absent"},
      {"any", {"false", "false"}, "false"},
      {"any", {"null"}, "absent"},
      {"any", {"false", "true", "false"}, "true"},
  };
  return cases;
}

// The value of a cell text.
inline value::Value reduction_cell(std::string_view text) {
  if (text == "absent") return value::Value::absent();
  if (text.starts_with("#")) return value::Value::number_text(text.substr(1));
  return std::move(*value::parse_json_bytes(text)).into_owned_tree();
}

// The JSON text of a cell text ("#text" becomes its text); "absent" stays "absent".
inline std::string reduction_json(std::string_view text) {
  return std::string(text.starts_with("#") ? text.substr(1) : text);
}

// A finished value as the table writes it.
inline std::string reduction_show(const value::Value& v) {
  return v.is_absent() ? "absent" : value::write_json_string(v);
}

// The case's inputs, for messages.
inline std::string reduction_inputs(const ReductionCase& c) {
  std::string out;
  for (auto t : c.inputs) out += std::string(t) + " ";
  return out;
}

}  // namespace oskel::testing
