#pragma once

// A compiled filter answered straight from one JSON document's text: the members the filter reads
// are read into its input document (views into the text, no document value is built), the filter
// is evaluated over that input, and the answer is true only when it yields the boolean true.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/value/value.h"

namespace oskel::expr {

// What the evaluation reuses from document to document; once it has grown, evaluating allocates
// nothing more.
struct JsonFilterScratch {
  std::vector<value::Value> slots;
  std::vector<value::Member> members;
};

// `filter` is a record condition compiled with the document as input column 0 (as
// compile_record_condition lays out a source that reads `this`); `members` are the accessors of
// every top-level member it reads, in column 0 (value::PredicateRequirementBuilder makes them;
// their scan state changes, so one evaluation at a time per accessors).
// The members are read by the accessors' one scan, which skips the other members' values without
// converting them, so the answer equals the filter over the whole document whenever the filter
// reads nothing else. Like every accessor read, it trusts the text to be well-formed JSON (a stored
// document, validated when it was taken in): other text gives an answer of no meaning, never a
// crash; text that is not an object reads as an object without members.
bool evaluate_filter_on_json(const CompiledExpression& filter, value::JsonColumnAccessors& members,
                             std::string_view text, json::JsonScanner& scanner,
                             JsonFilterScratch& scratch,
                             std::optional<uint64_t> query_time = std::nullopt);

}  // namespace oskel::expr
