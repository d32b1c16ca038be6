#pragma once

// Running a job's body on a worker thread with the job's allocation account attached, so that its
// allocations count against the job wherever it runs.

#include <utility>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/context.h"

namespace oskel::runtime {

// Attaches `account` to the calling thread, runs `body`, and when the body returns or unwinds
// detaches the account and cancels the job's runtime context token.
template <class F>
decltype(auto) run_job_with_account(ThreadAllocationAccount& account,
                                    const RuntimeExecutionContext& job_context, F&& body) {
  struct Guard {
    ThreadAllocationAccount& account;
    const RuntimeExecutionContext& context;
    ~Guard() {
      account.detach();
      context.token().cancel();
    }
  };
  account.attach();
  Guard guard{account, job_context};
  return std::forward<F>(body)();
}

}  // namespace oskel::runtime
