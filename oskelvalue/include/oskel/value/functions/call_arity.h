#pragma once

// The arity of every call target (operator, function by name, aggregation, set function), and the
// two process-wide name tables it consults: the built-in functions by name (from the catalogue of
// builtin_catalogue.h) and the intrinsic
// functions by name. Both tables are built once, on first use, and read without locking after.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/functions/builtin_catalogue.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// A call of a function the engine does not know: the expression's mistake.
inline constexpr ErrorDomain kCallArityDomain{"call arity", ErrorCategory::kInvalidInput};

class CallArityError : public TableError<CallArityError> {
 public:
  enum class Kind : int { UnknownFunction, Unknown };
  static constexpr const ErrorDomain& kDomain = kCallArityDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"UnknownFunction", "arity of function {name} is unknown", {"name"}},
      {"Unknown", "arity of function is unknown"},
  };
  static Error unknown_function(const std::string& name) {
    return CallArityError(Kind::UnknownFunction, {name}).to_error();
  }
  static Error unknown() { return CallArityError(Kind::Unknown).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// A resolved built-in: its body (tagged by arity) and the arity.
struct BuiltinFunctionEntry {
  BuiltinImplementation implementation;
  uint64_t arity = 0;
};

struct IntrinsicFunction {
  uint64_t arity;
  uint32_t number;
};

// Name -> (body, arity), filled once per process from builtin_function_catalogue in catalogue
// order; a later equal name would replace an earlier one.
const std::map<std::string, BuiltinFunctionEntry, std::less<>>& builtin_functions_by_name();
// The eight intrinsics: every/2/8, some/2/7, coalesce/2/3, indexofmatch/2/5, isdefined/1/9,
// lastindexofmatch/2/6, replacematch/3/10, match/2/4.
const std::map<std::string, IntrinsicFunction, std::less<>>& intrinsic_functions_by_name();

// Operators 2 (Negate, Not 1); aggregations by their table (Percentile 3, Top/TopDesc/Bottom 2,
// others 1); Set 1; by name: built-ins first (case-sensitive), then intrinsics, else the error
// "arity of function {name} is unknown".
Result<uint64_t> call_arity(const expr::CallTarget& target);

}  // namespace oskel::value
