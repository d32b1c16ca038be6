#pragma once

// The arity of every call target (operator, function by name, aggregation, set function), and the
// two process-wide name tables it consults: the built-in functions by name and the intrinsic
// functions by name. Both tables are built once, on first use, and read without locking after.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr ErrorDomain kCallArityDomain{"call arity"};

// A built-in function's native body: consumes its arguments, yields a value or absent.
using BuiltinNative = Value (*)(std::span<Value> args);

struct BuiltinFunctionEntry {
  std::string_view name;  // static text
  BuiltinNative native = nullptr;
  uint64_t arity = 0;
};

// The built-in function catalogue, in catalogue order. This library lists the functions whose
// bodies it holds; the expression runtime's catalogue replaces this definition.
std::vector<BuiltinFunctionEntry> builtin_function_catalogue();

struct IntrinsicFunction {
  uint64_t arity;
  uint32_t number;
};

// Name -> catalogue entry; a later equal name in the catalogue replaces an earlier one.
const std::map<std::string, BuiltinFunctionEntry, std::less<>>& builtin_functions_by_name();
// The eight intrinsics: every/2/8, some/2/7, coalesce/2/3, indexofmatch/2/5, isdefined/1/9,
// lastindexofmatch/2/6, replacematch/3/10, match/2/4.
const std::map<std::string, IntrinsicFunction, std::less<>>& intrinsic_functions_by_name();

// Operators 2 (Negate, Not 1); aggregations by their table (Percentile 3, Top/TopDesc/Bottom 2,
// others 1); Set 1; by name: built-ins first (case-sensitive), then intrinsics, else the error
// "arity of function {name} is unknown".
Result<uint64_t> call_arity(const expr::CallTarget& target);

}  // namespace oskel::value
