#pragma once

// Expression trees written back as expression-language text, for explanations, messages and
// plan renderings. Parentheses go only around operator calls in operand positions, by structure,
// never by precedence.

#include <optional>
#include <string>

#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// Appends the text of `tree` to `out`. Returns false, leaving what was written, at an operator
// call whose arguments do not fit its operator (none; one for a binary operator; two for `-` or
// `not`; three or more).
bool display_source(const Expression& tree, std::string& out);

// The text of `tree`, or none when it cannot be written.
std::optional<std::string> to_source(const Expression& tree);

// "$3", "col(2)", "this()", "id()", "now()".
void write_variable(const Variable& v, std::string& out);

}  // namespace oskel::expr
