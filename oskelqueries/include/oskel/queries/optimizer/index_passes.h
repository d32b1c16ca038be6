#pragma once

// "choose expression equality indexes": a record read or delete whose condition compares an
// expression that a declared index covers with a constant gets an index instruction, the tree of
// index terms that the records matching the condition must carry. The condition itself stays as
// it is: the instruction only narrows the records the source has to examine.
//
// The declared indexes come from the single provider of "get declared indexes"; its value
// answers through `expr::DeclaredIndexesCapability`. A provider missing, doubled, or whose value
// does not answer that way leaves every level unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/planner_routines.h"

namespace oskel::queries {

const OptimizerPass& expression_equality_indexes_pass();

// A declared index's 128-bit id as the 16 bytes the lookup carries (little-endian), and back.
std::array<uint8_t, 16> declared_index_id_bytes(u128 id);
u128 declared_index_id(const std::array<uint8_t, 16>& bytes);

// The index instruction answering `condition` on the source named `source`: a leaf names the
// declared index by the text of its id (as the `index` directive does) and holds the constant's
// term bytes; `and` intersects, `or` unites. None when no part of the condition is covered.
std::optional<IndexPredicate> choose_index_instruction(const Expression& condition,
                                                       expr::DeclaredIndexSource& indexes,
                                                       std::string_view source);

// Appends `instruction` to a producer's arguments. An index argument already there is taken out
// and intersected with it (the earlier one on the left), so the producer keeps one.
void add_index_instruction(std::vector<PlanDirective>& args, IndexPredicate instruction);

}  // namespace oskel::queries
