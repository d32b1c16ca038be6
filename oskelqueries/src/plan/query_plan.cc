#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

std::string_view scan_direction_text(ScanDirection d) {
  return d == ScanDirection::Forwards ? "forwards" : "backwards";
}

// Nested plans come from the optimizer's parallelising passes, a handful of levels deep, so the
// copies, comparisons and releases below recurse through them.
LayerInput::LayerInput(QueryPlan nested) : plan(std::make_unique<QueryPlan>(std::move(nested))) {}
LayerInput::LayerInput(const LayerInput& other)
    : plan(other.plan ? std::make_unique<QueryPlan>(*other.plan) : nullptr) {}
LayerInput& LayerInput::operator=(const LayerInput& other) {
  if (this != &other) *this = LayerInput(other);
  return *this;
}
LayerInput::~LayerInput() = default;

bool operator==(const LayerInput& a, const LayerInput& b) {
  if (!a.plan || !b.plan) return a.plan == b.plan;
  return *a.plan == *b.plan;
}

}  // namespace oskel::queries
