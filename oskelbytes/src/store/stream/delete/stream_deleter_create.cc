/*
 * Plans a stream deletion against the caller's transaction and, when planning succeeds, builds a
 * deleter that takes over the transaction, the plan and the condition.
 */
#include "oskel/bytes/store/stream/delete/stream_deleter.h"

#include <utility>

namespace oskel::bytes {

Result<StreamDeleter, StreamPlanError> StreamDeleter::create(
    KernelMaintenanceTransaction txn, bool end_upward, KeyBound start, KeyBound end,
    std::optional<IndexCondition> condition) {
  auto plan = plan_stream_deletion(txn, end_upward, start, end, condition);
  if (!plan) return std::unexpected(std::move(plan).error());
  return StreamDeleter(std::move(txn), std::move(*plan), std::move(condition));
}

}  // namespace oskel::bytes
