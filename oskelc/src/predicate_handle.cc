/*
 * Evaluates a compiled predicate on one host document at a time, holding the handle's lock
 * throughout, and gives the answer as 1 or 0.
 */
#include "predicate_handle.h"

#include <memory>
#include <utility>

#include "oskel/oskel/query/compile_predicate.h"

namespace oskel::c {

PredicateHandle::PredicateHandle(std::unique_ptr<value::Predicate> compiled)
    : predicate(std::move(compiled)) {}

std::uint8_t PredicateHandle::test(std::optional<u128> id, std::string_view document) {
  std::lock_guard guard(lock);
  return query::test_outside_document(*predicate, id, document) ? 1 : 0;
}

}  // namespace oskel::c
