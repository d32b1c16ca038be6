/*
 * Answers how many arguments a call target takes. Operators, aggregates and sets are decided by
 * their form alone, while a named target is looked up first among the built-ins and then among the
 * intrinsics. Both tables are static, filled on first use and only read afterwards.
 */
#include "oskel/value/functions/call_arity.h"

namespace oskel::value {

const std::map<std::string, BuiltinFunctionEntry, std::less<>>& builtin_functions_by_name() {
  static const auto table = [] {
    std::map<std::string, BuiltinFunctionEntry, std::less<>> t;
    for (const BuiltinFunction& f : builtin_function_catalogue()) {
      // The implementation getter runs once per entry here, so lookups reuse its result. If a name
      // were listed twice, the later entry would win without an error.
      t.insert_or_assign(std::string(f.name), BuiltinFunctionEntry{f.implementation(), f.arity});
    }
    return t;
  }();
  return table;
}

const std::map<std::string, IntrinsicFunction, std::less<>>& intrinsic_functions_by_name() {
  static const std::map<std::string, IntrinsicFunction, std::less<>> table = {
      {"every", {2, 8}},         {"some", {2, 7}},      {"coalesce", {2, 3}},
      {"indexofmatch", {2, 5}},  {"isdefined", {1, 9}}, {"lastindexofmatch", {2, 6}},
      {"replacematch", {3, 10}}, {"match", {2, 4}},
  };
  return table;
}

Result<uint64_t> call_arity(const expr::CallTarget& target) {
  switch (target.form()) {
    case expr::CallTarget::Form::Symbolic: return expr::is_unary_operator(target.op()) ? 1 : 2;
    case expr::CallTarget::Form::Aggregate:
      switch (target.aggregation()) {
        case expr::Aggregation::Percentile: return 3;
        case expr::Aggregation::Top:
        case expr::Aggregation::TopDesc:
        case expr::Aggregation::Bottom: return 2;
        default: return 1;
      }
    case expr::CallTarget::Form::Set: return 1;
    case expr::CallTarget::Form::ByName: {
      const std::string& name = target.name();
      const auto& builtins = builtin_functions_by_name();
      // A built-in hides an intrinsic of the same name. The match is exact, so "Length" does not
      // find "length".
      if (auto it = builtins.find(name); it != builtins.end()) return it->second.arity;
      const auto& intrinsics = intrinsic_functions_by_name();
      if (auto it = intrinsics.find(name); it != intrinsics.end()) return it->second.arity;
      return fail(CallArityError::unknown_function(name));
    }
  }
  // Reached only when the form matches none of the cases above.
  return fail(CallArityError::unknown());
}

}  // namespace oskel::value
