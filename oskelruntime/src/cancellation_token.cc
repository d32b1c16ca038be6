/*
 * Keeps a per-thread pointer to the current cancellation token. Nested scopes must end in reverse
 * order on the same thread, and a token must outlive its scope.
 */
#include "oskel/runtime/cancellation_token.h"

namespace oskel::runtime {
namespace {

constinit thread_local const CancellationToken* tls_current_token = nullptr;

}  // namespace

const CancellationToken* current_cancellation() noexcept { return tls_current_token; }

CurrentCancellationScope::CurrentCancellationScope(const CancellationToken& token) noexcept
    : previous_(tls_current_token) {
  tls_current_token = &token;
}

CurrentCancellationScope::~CurrentCancellationScope() { tls_current_token = previous_; }

}  // namespace oskel::runtime
