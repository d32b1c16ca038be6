#pragma once

// The catalogue of the 50 built-in functions that a query calls by name with a fixed number of
// arguments, and the call interface every built-in follows.
//
// Calling convention: the arguments are moved into the function, which releases them (or keeps
// their storage in its result); no argument is ever the absent value, because the call step
// stops at the first undefined argument; the function yields exactly one value, the absent value
// standing for undefined. A built-in never fails: a wrong kind, an index out of range or an
// unparsable text yields undefined.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/value/functions/eval_step.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

using NullaryBuiltin = Value (*)();
using UnaryBuiltin = Value (*)(Value);
using BinaryBuiltin = Value (*)(Value, Value);
using TernaryBuiltin = Value (*)(Value, Value, Value);

// The body of a built-in, tagged by its arity: the variant's index is the argument count.
using BuiltinImplementation =
    std::variant<NullaryBuiltin, UnaryBuiltin, BinaryBuiltin, TernaryBuiltin>;

inline uint64_t builtin_arity(const BuiltinImplementation& implementation) {
  return implementation.index();
}

// One catalogue entry. `implementation` captures nothing and yields the same body every time the
// linker invokes it (once per resolved call).
struct BuiltinFunction {
  std::string_view name;  // static, lower-case ASCII with underscores, unique
  BuiltinImplementation (*implementation)();
  uint64_t arity;
};

inline constexpr size_t kBuiltinFunctionCount = 50;

// A new sequence of the 50 entries in their fixed order (not alphabetical: `interval` precedes
// `bucket`, `member_ci` precedes `lastindexof`, `timestamp` stands between `kiv_timespan` and
// `kiv_toeventtype`). Every call builds the same content.
std::vector<BuiltinFunction> builtin_function_catalogue();

// The rows of the `sys_functions` table: one object per entry, in catalogue order, holding only
// the member `name` (a borrowed view of the static name).
std::vector<Value> sys_functions_rows();

// The step that calls a built-in: the argument steps are evaluated left to right; the first
// undefined argument ends the call with undefined (the arguments evaluated before it are
// released and the later ones are not evaluated); otherwise the values are moved into the body.
// The number of argument steps must equal the body's arity (the linker checks it); a mismatch
// stops the program.
EvalStep make_builtin_call_step(const BuiltinImplementation& implementation,
                                std::vector<EvalStep> arguments);

}  // namespace oskel::value
