#pragma once

// The predicate and cancellation-token handles of the C interface. Neither is bound to a thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// A host's cancellation token. Each query begun with it watches a token of its own, which the
// query's end cancels to stop its tasks: the end of one query must leave the host's token, and
// every other query begun with it, as they were. Cancelling the host's token cancels the tokens
// of the queries begun with it, and a query begun after that starts cancelled.
class TokenHandle {
 public:
  void cancel() {
    std::lock_guard lock(mutex_);
    host_.cancel();
    for (const runtime::CancellationToken& q : queries_) q.cancel();
    queries_.clear();
  }
  runtime::CancellationToken for_query() {
    std::lock_guard lock(mutex_);
    // The tokens of queries that ended (or were cancelled) have done their work.
    std::erase_if(queries_, [](const runtime::CancellationToken& q) { return q.is_cancelled(); });
    runtime::CancellationToken q;
    if (host_.is_cancelled()) {
      q.cancel();
    } else {
      queries_.push_back(q);
    }
    return q;
  }

 private:
  std::mutex mutex_;
  runtime::CancellationToken host_;
  std::vector<runtime::CancellationToken> queries_;
};

inline TokenHandle* token_from(OskelCancellationToken* t) {
  return reinterpret_cast<TokenHandle*>(t);
}

inline u128 id_from(OskelId id) { return (static_cast<u128>(id.high) << 64) | id.low; }

}  // namespace oskel::c
