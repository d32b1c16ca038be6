/*
 * Turns the raw argument values of the metric series procedures into checked C++ values. Each
 * reader takes one value and the argument's name, and returns the converted value or an error
 * built from that name. Texts that hold expressions go a step further, through the parser and into
 * the intermediate form. Nothing is shared between calls, so the order in which a caller reads its
 * arguments decides only which bad one is reported first.
 */
#include "oskel/oskel/metric_series/search_arguments.h"

#include <utility>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::metric_series {

Result<void> check_series_object(const value::Value& v, std::string_view procedure) {
  // The object argument must be exactly the string "series"; a value of another type or another
  // spelling fails with an error that carries the procedure's name.
  if (!v.is_string() || v.as_str() != "series") {
    return fail(ArgumentError::first_argument(procedure).to_error());
  }
  return {};
}

Result<std::optional<std::string>> read_optional_str_argument(const value::Value& v,
                                                              std::string_view name) {
  if (v.is_null() || v.is_absent()) return std::optional<std::string>();
  if (!v.is_string()) return fail(ArgumentError::must_be_str(name).to_error());
  return std::optional<std::string>(std::string(v.as_str()));
}

Result<std::string> read_required_str_argument(const value::Value& v, std::string_view name) {
  if (v.is_null() || v.is_absent()) return fail(ArgumentError::required(name).to_error());
  if (!v.is_string()) return fail(ArgumentError::must_be_str(name).to_error());
  return std::string(v.as_str());
}

Result<std::optional<u128>> read_optional_u128_argument(const value::Value& v,
                                                        std::string_view name) {
  if (v.is_null() || v.is_absent()) return std::optional<u128>();
  if (v.is_uint128()) return std::optional<u128>(v.as_uint128());
  if (v.is_decimal()) {
    if (auto n = v.as_decimal().to_u128()) return std::optional<u128>(*n);
  }
  return fail(ArgumentError::must_be_u128(name).to_error());
}

Result<std::uint64_t> read_required_usize_argument(const value::Value& v, std::string_view name) {
  // Only an absent value is reported as required; a null reaches the usize error at the end.
  if (v.is_absent()) return fail(ArgumentError::required(name).to_error());
  if (v.is_decimal()) {
    // The upper half must be zero, or the cast would drop bits: 18446744073709551615 is accepted,
    // 18446744073709551616 is refused.
    if (auto n = v.as_decimal().to_u128(); n && (*n >> 64) == 0) {
      return static_cast<std::uint64_t>(*n);
    }
  }
  return fail(ArgumentError::must_be_usize(name).to_error());
}

Result<std::vector<std::string>> read_required_str_array_argument(const value::Value& v,
                                                                  std::string_view name) {
  if (v.is_absent()) return fail(ArgumentError::required(name).to_error());
  if (!v.is_array()) return fail(ArgumentError::must_be_array(name).to_error());
  std::vector<std::string> out;
  out.reserve(v.as_elements().size());
  for (const value::Value& e : v.as_elements()) {
    // One element of another type fails the whole array, so no partial list is returned. An empty
    // array gives an empty list.
    if (!e.is_string()) return fail(ArgumentError::only_strings(name).to_error());
    out.emplace_back(e.as_str());
  }
  return out;
}

Result<expr::Expression> parse_argument_expression(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  if (!parsed) return fail(parsed.error().to_error());
  return expr::into_intermediate(std::move(*parsed));
}

Result<std::vector<expr::Expression>> parse_group_expressions(
    const std::vector<std::string>& texts) {
  std::vector<expr::Expression> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(OSKEL_TRY(parse_argument_expression(text)));
  return out;
}

}  // namespace oskel::metric_series
