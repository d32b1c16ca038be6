#pragma once

// Numbering of lambda parameters and `let` bindings in parsed trees.

#include <cstdint>
#include <map>
#include <string>

#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// The parameters in scope at a node: name to number.
using ParameterScope = std::map<std::string, uint64_t, std::less<>>;

// Gives every lambda parameter and `let` binding the next number of `counter` (in preorder of
// the lambdas and blocks, left to right), and turns every bare identifier (`this().x`) that names
// a parameter in scope into that parameter. A block's bound expressions see only the scope
// outside the block. `scope` is the enclosing scope (null for none).
ParsedExpression assign_parameter_ids(ParsedExpression tree, uint64_t& counter,
                                      const ParameterScope* scope);

}  // namespace oskel::expr
