/*
 * Builds count-distinct as an accumulator reduction over one argument, with the flag choosing
 * which empty accumulator it starts from.
 */
#include "oskel/queries/records/record_reductions.h"

#include <utility>
#include <vector>

namespace oskel::queries {

namespace {
std::vector<expr::CompiledExpression> one(expr::CompiledExpression argument) {
  std::vector<expr::CompiledExpression> out;
  // A braced list would copy its element, so the expression is moved in here.
  out.push_back(std::move(argument));
  return out;
}
}  // namespace

CountDistinctReduction::CountDistinctReduction(expr::CompiledExpression argument, bool flatten)
    : AccumulatorReduction(one(std::move(argument)),
                           flatten ? value::Accumulator(value::KivCountDistinctAccumulator{})
                                   : value::Accumulator(value::CountDistinctAccumulator{})) {}

}  // namespace oskel::queries
