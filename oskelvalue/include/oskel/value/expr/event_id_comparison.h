#pragma once

// The plan optimizer's rewrite of record id comparisons written on the id's text form.
//
// A query may compare `kiv_id(id())`, the text form of the record id, with a string literal that
// spells an event id. Compared as text, every record's id is rendered and compared as a string;
// `id() = n` compares the record id itself, which the id bounds of a read (id_bound_probe.h) can
// use to skip everything but that id. The rewrite turns
//     kiv_id(id()) = 'event-<32 hexadecimal digits>'
// into
//     id() = <the id as a decimal number literal>
// and leaves everything else as written, so the query still compares the text form then.

#include <utility>

#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// The step run at one node. Matches exactly: an `=` call whose left operand is a by-name call of
// `kiv_id` (byte for byte) whose first argument is the record id variable, and whose right
// operand is a string constant holding an event id text (38 characters). Operand order matters.
// A match returns the replacement `id() = <decimal>` and false (do not descend into it); any
// other node is returned as it was, with true (descend into its children). Never fails.
std::pair<Expression, bool> rewrite_kiv_id_comparison(Expression node);

// The step as a hook of the depth-first rewrite (rewrite.h): a node before its children, and a
// replaced node is not walked again.
struct KivIdComparisonRewrite {
  std::pair<Expression, bool> pre_visit(Expression node) {
    return rewrite_kiv_id_comparison(std::move(node));
  }
};

// Runs the step over every node of a tree.
Expression convert_kiv_id_comparisons(Expression tree);

}  // namespace oskel::expr
