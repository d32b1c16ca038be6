#pragma once

// Linking: the step between the expression tree and the compiler. Every call gets its
// implementation (operators map to fixed built-ins or intrinsics without any lookup; names are
// found first among the intrinsics, then in the built-in catalogue, and their argument count is
// checked; aggregate and set-function calls are refused) and every variable its place, which an
// environment decides: a value slot, a column of the evaluation input row, or a stop of the
// program when the caller has broken the agreement that the variable cannot occur.
//
// One algorithm serves every environment. An environment is a value the caller owns and lends
// for one link; it supplies `resolve_variable` and may keep state the caller reads afterwards.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/value/expr/link_error.h"
#include "oskel/value/expr/linked.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// What `resolve_variable` answers: a place, or (for an environment that has none for the
// variable and refuses it as a user error) a link error.
using Resolved = std::expected<LinkedVariable, LinkError>;

template <class E>
concept LinkEnvironment = requires(E& env, const Variable& v) {
  { env.resolve_variable(v) } -> std::convertible_to<Resolved>;
};

// The environment's variable resolution, type-erased for the one linking algorithm.
class VariableResolver {
 public:
  template <LinkEnvironment E>
  explicit VariableResolver(E& env)
      : env_(&env), fn_([](void* e, const Variable& v) -> Resolved {
          return static_cast<E*>(e)->resolve_variable(v);
        }) {}
  Resolved operator()(const Variable& v) const { return fn_(env_, v); }

 private:
  void* env_;
  Resolved (*fn_)(void*, const Variable&);
};

// Links one expression (consumed) with the environment's variable resolution. The first error
// in linking order (children depth first, left to right; a call's fifth and later arguments
// before its name is looked up) is returned, and nothing of the input survives it.
std::expected<LinkedExpression, LinkError> link_with(Expression expression,
                                                     const VariableResolver& resolve);

template <LinkEnvironment E>
std::expected<LinkedExpression, LinkError> link_expression(Expression expression, E& env) {
  return link_with(std::move(expression), VariableResolver(env));
}

// A call by name with `count` arguments: an intrinsic when the name is one (its own arity must
// match: else `Arity` with that arity), else a catalogue built-in (the count must match: else
// `Arity` with the count given), else `Undefined`. Names are case-sensitive.
std::expected<LinkedCallee, LinkError> lookup_callable(std::string_view name, uint64_t count);

// A call target as messages show it: an operator by its symbol ("+", "<>", "and", "-" for
// Negate), a name as written, an aggregation by its function name ("bottom" for TopDesc),
// unnest as "unnest".
std::string display_call_target(const CallTarget& target);

// The optimizer's: `id`, `this` and `now` in the slots it names, parameter n in slot n + 3,
// columns as input columns.
struct OptimizerEnvironment {
  uint64_t id_slot = 0;
  uint64_t this_slot = 1;
  uint64_t now_slot = 2;
  Resolved resolve_variable(const Variable& v);
};

// Free expressions read no input row: slot 0 is kept for `now`, parameter n is slot n + 1;
// `this`, `id` and columns stop the program.
struct FreeEnvironment {
  std::optional<uint64_t> now_slot;
  Resolved resolve_variable(const Variable& v);
};

// Block expressions of plans read the columns of their input rows; otherwise as free ones.
struct BlockEnvironment {
  std::optional<uint64_t> now_slot;
  Resolved resolve_variable(const Variable& v);
};

}  // namespace oskel::expr
