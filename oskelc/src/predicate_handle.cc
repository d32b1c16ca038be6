#include "predicate_handle.h"

#include <memory>
#include <utility>
#include <vector>

#include "oskel/value/value/value_slots.h"

namespace oskel::c {
namespace {

value::Predicate make_predicate(expr::PreparedPredicate prepared) {
  auto program = std::make_shared<const expr::CompiledExpression>(std::move(prepared.program));
  value::PredicateProgram p;
  p.id_slot = prepared.id_slot;
  p.this_slot = prepared.this_slot;
  // The `now` register: left empty, so an expression reading it sees an undefined value.
  p.column_slot = prepared.now_slot;
  p.evaluate = [program](std::vector<value::Value>& slots) {
    value::ValueSlots registers;
    for (std::size_t i = 0; i < slots.size(); ++i) registers.set(i, slots[i].view());
    return program->evaluate_with_slots(std::move(registers), std::nullopt, {});
  };
  const value::PredicateDocumentAccess access = prepared.this_access.access();
  return value::Predicate(std::move(p), access, prepared.this_access.compile_accessors());
}

}  // namespace

PredicateHandle::PredicateHandle(expr::PreparedPredicate prepared)
    : predicate(make_predicate(std::move(prepared))) {}

std::uint8_t PredicateHandle::test(std::optional<u128> id, std::string_view document) {
  std::lock_guard guard(lock);
  return predicate.test(id, document) ? 1 : 0;
}

}  // namespace oskel::c
