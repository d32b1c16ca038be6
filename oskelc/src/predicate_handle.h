#pragma once

// The predicate and cancellation-token handles of the C interface. Neither is bound to a thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "oskel.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/predicate.h"

namespace oskel::c {

// A compiled predicate; its tests reuse the predicate's reading buffers, so one lock serialises
// them.
struct PredicateHandle {
  std::mutex lock;
  std::unique_ptr<value::Predicate> predicate;

  explicit PredicateHandle(std::unique_ptr<value::Predicate> compiled);
  // 1 when the document (with the id, or none) makes the expression the boolean true, else 0;
  // the host's text need not be in stored form (see `query::test_outside_document`).
  std::uint8_t test(std::optional<u128> id, std::string_view document);
};

inline PredicateHandle* predicate_from(OskelPredicate* p) {
  return reinterpret_cast<PredicateHandle*>(p);
}

// One reference to a shared cancellation flag.
struct TokenHandle {
  runtime::CancellationToken token;
};

inline TokenHandle* token_from(OskelCancellationToken* t) {
  return reinterpret_cast<TokenHandle*>(t);
}

inline u128 id_from(OskelId id) { return (static_cast<u128>(id.high) << 64) | id.low; }

}  // namespace oskel::c
