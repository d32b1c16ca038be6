/*
 * Two expressions count as equivalent when their copies compare equal after renumber_parameters
 * has run on each.
 */
#include "oskel/value/expr/equivalence.h"

#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {

bool expressions_equivalent(const Expression& a, const Expression& b) {
  const Expression ca = renumber_parameters(Expression(a));
  const Expression cb = renumber_parameters(Expression(b));
  return ca == cb;
}

}  // namespace oskel::expr
