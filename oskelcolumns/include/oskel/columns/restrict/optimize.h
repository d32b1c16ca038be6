#pragma once

// The restriction optimizer: ten passes over a normalised restriction tree, in a fixed order,
// then simplification. The first two fold leaves whose outcome is known without data (calls of
// two constants, boolean constants) at the root and one level below it; the others attach column
// restrictions to leaves of recognised shapes (a column compared with a constant, id() compared
// with an integer, isdefined, substring functions, eq_ci / ne_ci, two columns compared, typeof
// compared with a type name), and a comparison of coalesce(a, b) with a constant gains the
// restrictions of a and of b compared with it. A leaf always keeps its expression.

#include "oskel/columns/restrict/restriction_tree.h"
#include "oskel/std/error.h"

namespace oskel::columns {

Result<RestrictionNode> optimize_restriction(RestrictionNode tree);

// The passes, each over the whole tree; `optimize_restriction` runs them in this order.
RestrictionNode find_constant_binary_expressions_ci(RestrictionNode tree);
RestrictionNode fold_constant_leaves(RestrictionNode tree);
RestrictionNode find_constant_comparisons(RestrictionNode tree);
RestrictionNode find_id_comparisons(RestrictionNode tree);
RestrictionNode find_defined_checks(RestrictionNode tree);
RestrictionNode find_substring_matches(RestrictionNode tree);
RestrictionNode find_case_insensitive_comparisons(RestrictionNode tree);
RestrictionNode find_column_comparisons(RestrictionNode tree);
RestrictionNode split_coalesce_comparisons(RestrictionNode tree);
RestrictionNode find_type_comparisons(RestrictionNode tree);

}  // namespace oskel::columns
