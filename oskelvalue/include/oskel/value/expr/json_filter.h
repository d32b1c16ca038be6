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

// `filter` is a record condition compiled with the document as input column 0 (as
// compile_record_condition lays out a source that reads `this`); `members` names every top-level
// member it reads (see value::PredicateRequirementBuilder). Members not named are skipped without
// conversion, so the answer equals the filter over the whole document whenever the filter reads
// nothing else. Text that is not a well-formed object reads as an object without members.
// `scanner` and `scratch` are reused from document to document; no allocation per document once
// they have grown.
bool evaluate_filter_on_json(const CompiledExpression& filter,
                             const value::JsonColumnAccessors& members, std::string_view text,
                             json::JsonScanner& scanner, std::vector<value::Member>& scratch,
                             std::optional<uint64_t> query_time = std::nullopt);

}  // namespace oskel::expr
