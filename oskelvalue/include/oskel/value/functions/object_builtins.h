#pragma once

// Bodies of the built-in functions that take document values apart (names, values, entries,
// length, member_ci) and the two boxed evaluation steps the expression compiler builds (a call
// with four fixed argument evaluators and a variable list, and an array literal). Each body
// consumes its arguments and yields a value or the absent marker (undefined).

#include <functional>
#include <span>
#include <vector>

#include "oskel/value/value/value.h"

namespace oskel::value {

// The member names / values / [name, value] pairs of an object in stored order; absent for any
// other kind. From an owned object the names and values move into the result; from a view the
// results borrow the same storage.
Value builtin_names(Value object);
Value builtin_values(Value object);
Value builtin_entries(Value object);
// Characters of a string (bytes that are not UTF-8 continuation bytes) or elements of an array,
// as a decimal; absent for anything else.
Value builtin_length(Value value);
// The value of the first member whose name equals `name` ignoring case (simple case folding, one
// code point to one: 'ß' never matches 'ss'); absent when none, or when the arguments are not an
// object and a string.
Value builtin_member_ci(Value object, Value name);

// A member name as a string value: borrowed -> StrView, inline -> InlineStr, boxed -> Str, with
// the name's needs_escape flag.
Value member_name_value(const ShortStr& name, bool needs_escape);

// The call step: evaluates E1..E4 in order (the first absent one makes the result absent), then
// each further evaluator keeping only present values, then calls `target`.
template <class Input, class Eval, class Target>
Value call_step(const Eval (&fixed)[4], std::span<const Eval> rest, Target&& target,
                const Input& input) {
  Value args[4];
  for (int i = 0; i < 4; ++i) {
    args[i] = fixed[i](input);
    if (args[i].is_absent()) return Value::absent();
  }
  std::vector<Value> list;
  list.reserve(rest.size());
  for (const Eval& e : rest) {
    Value v = e(input);
    if (v.is_present()) list.push_back(std::move(v));
  }
  return std::forward<Target>(target)(std::move(args[0]), std::move(args[1]), std::move(args[2]),
                                      std::move(args[3]), std::move(list));
}

// The array-literal step: every element evaluated in order; the first absent one makes the
// whole literal absent.
template <class Input, class Eval>
Value array_literal_step(std::span<const Eval> elements, const Input& input) {
  std::vector<Value> values;
  values.reserve(elements.size());
  for (const Eval& e : elements) {
    Value v = e(input);
    if (v.is_absent()) return Value::absent();
    values.push_back(std::move(v));
  }
  return Value::array(std::move(values));
}

}  // namespace oskel::value
