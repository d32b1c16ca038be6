#pragma once

// The statement grammar: query text to a `Statement`.
//
//   statement  = (explain | select | delete | exec) end-of-input
//   explain    = `explain` [`analyze`] statement
//   select     = `select` [`distinct`] select-list [`from` Identifier {`lateral` expr}]
//                [`where` expr] [`group` `by` expr {`,` expr}] [`having` expr]
//                [`order` `by` expr [`asc`|`desc`] {`,` ...}] [`limit` Num] [directives]
//   delete     = `delete` `from` Identifier [`where` expr] [directives]
//   exec       = `exec` Identifier `(` [expr {`,` expr}] `)`
//   directives = `for` Identifier [`(` [expr {`,` expr}] `)`] {`,` ...}
//
// The tokenizer and the expression grammar are those of the expression language; this grammar
// lies on top of them and shares their two-pass driver: the first pass builds no error values,
// and only a failed parse runs again, along the same path, to build its message.
//
// Nesting. With a nesting limit set on the calling thread, the limit counts entries into the
// expression grammar exactly as for a plain expression (explains are not counted against it).
// Whatever the limit, a parse is refused with "maximum expression complexity reached" once its
// recursion would pass `expr::kMaxParseRecursion` levels, where each `explain` counts one level
// like an expression entry. So no statement the parser accepts is deeper than that bound, and
// every later pass over a statement can recurse through it safely.

#include <span>
#include <string_view>

#include "oskel/queries/uql/statement.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/parse_error.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/token.h"

namespace oskel::queries {

// Tokenizes `text`, parses one statement, then normalises it and numbers its parameters (one
// counter from 0 for the whole statement). A tokenizer error is returned as it is.
Result<Statement, expr::ParseError> parse_query(std::string_view text);

// The statement of `tokens` as parsed, before normalisation and parameter numbering.
Result<Statement, expr::ParseError> parse_statement_tokens(std::span<const expr::Token> tokens);

// The statement rule itself (statement then end of input) over a parser state, for drivers of
// their own.
expr::Step<Statement> statement_rule(const expr::ParserState& st);

}  // namespace oskel::queries
