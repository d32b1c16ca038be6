#pragma once

#include "oskel/value/expr/parser.h"

namespace oskel::expr::detail {

// Marks the parse as overflowed, counts it in QUERY_PARSER_EXPR_DEPTH_OVERFLOW and returns the
// failure (with `MaximumDepth` in reporting mode).
ParseFailure nesting_overflow(const ParserState& st);

// Records nesting depth `d` as reached: raises the parse's deepest cell and, past it, the global
// QUERY_PARSER_EXPR_DEPTH_MAX.
void note_depth(ParseShared& shared, uint64_t d);

}  // namespace oskel::expr::detail
