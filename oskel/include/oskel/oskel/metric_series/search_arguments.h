#pragma once

// The argument checks shared by the metric series search procedures and their partition
// variants: one table of messages, each naming the argument, and one reader per argument shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::metric_series {

inline constexpr ErrorDomain kSearchArgumentDomain{"search argument", ErrorCategory::kInvalidInput};

class ArgumentError : public TableError<ArgumentError> {
 public:
  enum class Kind : int {
    Required,
    MustBeStr,
    MustBeU128,
    MustBeUsize,
    MustBeArray,
    OnlyStrings,
    FirstArgument,
    NotSingleLogicalColumn,
  };
  static constexpr const ErrorDomain& kDomain = kSearchArgumentDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Required", "`{name}` is required", {"name"}},
      {"MustBeStr", "`{name}` must be `str`", {"name"}},
      {"MustBeU128", "`{name}` must be `u128`", {"name"}},
      {"MustBeUsize", "`{name}` must be `usize`", {"name"}},
      {"MustBeArray", "`{name}` must be an array", {"name"}},
      {"OnlyStrings", "`{name}` must contain only strings", {"name"}},
      {"FirstArgument", "the first argument to `{procedure}` must be `'series'`", {"procedure"}},
      {"NotSingleLogicalColumn",
       "the accessor expression passed to `sp_kiv_dimension_value_search` must identify a single "
       "logical column"},
  };
  static ArgumentError required(std::string_view name) { return named(Kind::Required, name); }
  static ArgumentError must_be_str(std::string_view name) { return named(Kind::MustBeStr, name); }
  static ArgumentError must_be_u128(std::string_view name) {
    return named(Kind::MustBeU128, name);
  }
  static ArgumentError must_be_usize(std::string_view name) {
    return named(Kind::MustBeUsize, name);
  }
  static ArgumentError must_be_array(std::string_view name) {
    return named(Kind::MustBeArray, name);
  }
  static ArgumentError only_strings(std::string_view name) {
    return named(Kind::OnlyStrings, name);
  }
  static ArgumentError first_argument(std::string_view procedure) {
    return named(Kind::FirstArgument, procedure);
  }
  static ArgumentError not_single_logical_column() {
    return ArgumentError(Kind::NotSingleLogicalColumn);
  }

 private:
  static ArgumentError named(Kind kind, std::string_view name) {
    return ArgumentError(kind, {ErrorText{std::string(name)}});
  }
  friend TableError;
  using TableError::TableError;
};

// `object` must be the string "series"; otherwise the message naming `procedure`.
Result<void> check_series_object(const value::Value& v, std::string_view procedure);
// Null and absent give none; a string its text; anything else "must be `str`".
Result<std::optional<std::string>> read_optional_str_argument(const value::Value& v,
                                                              std::string_view name);
// Null and absent are "is required"; a string its text; anything else "must be `str`".
Result<std::string> read_required_str_argument(const value::Value& v, std::string_view name);
// Null and absent give none; a u128 value, or a whole non-negative decimal that fits; anything
// else "must be `u128`".
Result<std::optional<u128>> read_optional_u128_argument(const value::Value& v,
                                                        std::string_view name);
// Absent is "is required"; a whole non-negative decimal below 2^64; anything else (null
// included) "must be `usize`".
Result<std::uint64_t> read_required_usize_argument(const value::Value& v, std::string_view name);
// Absent is "is required"; an array of strings gives their texts; an element of another kind is
// "must contain only strings"; anything else (null included) "must be an array".
Result<std::vector<std::string>> read_required_str_array_argument(const value::Value& v,
                                                                  std::string_view name);

// Parses an expression argument and turns it into the expression tree; the parser's or the
// lowering's error.
Result<expr::Expression> parse_argument_expression(std::string_view text);
Result<std::vector<expr::Expression>> parse_group_expressions(
    const std::vector<std::string>& texts);

}  // namespace oskel::metric_series
