// The follower's application of a replicated snapshot to the kernel.

#include <utility>
#include <vector>

#include "oskel/bytes/store/replication/follower/applied_replication_record.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

using Record = AppliedReplicationRecord;

constexpr std::string_view kIngestBufs = "ingest buffers";
constexpr std::string_view kStableSpans = "stable spans";
constexpr std::string_view kColumnSpans = "column spans";

KernelError invalid_schema(Schema schema, std::string_view kind) {
  return KernelError::invalid_schema(schema_text(schema), kind);
}

// A buffer the replication created, published in the live set once the set is applied.
struct CreatedBuf {
  // Kept beside the opened file because insert_ingest_buf needs both, long after convert has
  // consumed the record they came from.
  IngestBufModel model;
  oskel::bytes::IngestBuf opened;
};

// Turns the records, in order, into the set's operations. A schema the kind does not allow ends
// the conversion: nothing is applied.
Result<void, KernelError> convert(Kernel& kernel, const StoreParams& current, Operations& ops,
                                  std::vector<Record> records, std::vector<CreatedBuf>& created) {
  // Each record holds one alternative of the variant, and its branch moves the models out, so a
  // record can be used only once. Record order becomes operation order.
  for (Record& record : records) {
    const Schema schema = record.schema;
    const Record::Action action = record.action;
    if (auto* p = std::get_if<Record::Params>(&record.file)) {
      ops.set_params(std::move(p->params), false);
    } else if (auto* b = std::get_if<Record::IngestBuf>(&record.file)) {
      // Create and Delete below choose only between stream and series operations, so a Docs buffer
      // must be stopped here or it would be taken for a series one. Docs with Create fails, while
      // Docs with Append passes on to the append operation.
      if (action != Record::Action::Append && schema == Schema::Docs) {
        return fail(invalid_schema(schema, kIngestBufs));
      }
      switch (action) {
        case Record::Action::Create: {
          // The record's schema overrides the one in the model, so the create and append
          // operations and the later live set entry all carry the same value.
          b->model.schema = schema;
          if (schema == Schema::Stream) {
            ops.add_create_stream_buf(b->model);
          } else {
            ops.add_create_series_buf(b->model);
          }
          // A new buffer is also given a first write state in the same set. When the record brings
          // none, that state is a commit of 0 with a null second member, the same default Append
          // uses.
          ops.add_append_ingest_buf(
              b->model, b->state.value_or(IngestBufWriteState{IngestBufCommit(0), nullptr}));
          // Only buffers that arrive with an opened file are published later; the others get just
          // their operations. The model is copied, the file is moved.
          if (b->opened) created.push_back({b->model, std::move(*b->opened)});
          break;
        }
        case Record::Action::Append:
          ops.add_append_ingest_buf(
              b->model, b->state.value_or(IngestBufWriteState{IngestBufCommit(0), nullptr}));
          break;
        case Record::Action::Delete: {
          // The copy has to be taken first: the delete operation moves the model away, and sealing
          // still needs it.
          IngestBufModel sealed = b->model;
          if (schema == Schema::Stream) {
            ops.add_delete_stream_buf(std::move(b->model));
          } else {
            ops.add_delete_series_buf(std::move(b->model));
          }
          kernel.seal_ingest_buf(std::move(sealed));
          break;
        }
        case Record::Action::Shrink: return fail(invalid_schema(schema, kIngestBufs));
      }
    } else if (auto* s = std::get_if<Record::StableSpan>(&record.file)) {
      if (schema != Schema::Stream) return fail(invalid_schema(schema, kStableSpans));
      switch (action) {
        case Record::Action::Create: ops.add_create_stable_span(std::move(s->model)); break;
        case Record::Action::Delete: ops.add_delete_stable_span(std::move(s->model)); break;
        case Record::Action::Shrink:
          ops.add_shrink_stable_span(std::move(s->model), s->range);
          break;
        case Record::Action::Append: return fail(invalid_schema(schema, kStableSpans));
      }
    } else if (auto* x = std::get_if<Record::IndexSet>(&record.file)) {
      // Index sets belong to stable spans, so they follow the same Stream-only rule and report
      // their errors under the stable spans text. They can be created or deleted, nothing else.
      if (schema != Schema::Stream) return fail(invalid_schema(schema, kStableSpans));
      switch (action) {
        case Record::Action::Create:
          ops.add_create_stable_span_index_set(std::move(x->span), std::move(x->index_set));
          break;
        case Record::Action::Delete:
          ops.add_delete_stable_span_index_set(std::move(x->span), std::move(x->index_set));
          break;
        default: return fail(invalid_schema(schema, kStableSpans));
      }
    } else if (auto* c = std::get_if<Record::ColumnSpan>(&record.file)) {
      // Column spans mirror stable spans for the other schema: Series is required here where
      // Stream is required there. Neither kind can be appended to.
      if (schema != Schema::Series) return fail(invalid_schema(schema, kColumnSpans));
      switch (action) {
        case Record::Action::Create: ops.add_create_column_span(std::move(c->model)); break;
        case Record::Action::Delete: ops.add_delete_column_span(std::move(c->model)); break;
        case Record::Action::Shrink:
          ops.add_shrink_column_span(std::move(c->model), c->range);
          break;
        case Record::Action::Append: return fail(invalid_schema(schema, kColumnSpans));
      }
    }
  }
  return {};
}

}  // namespace

// Works in three stages: convert builds the operations with no kernel lock held here, one lock
// then covers the checks and the execution, and the created buffers are published last, under that
// same lock.
Result<void, KernelError> Kernel::apply_replication(
    std::uint64_t follower_generation, const FileId& replication_group,
    std::uint64_t cluster_generation, std::uint64_t max_ingest_buf_ordering,
    const InstanceId& leader, std::uint64_t data_model, std::uint64_t write_model,
    std::vector<AppliedReplicationRecord> records) {
  Operations ops;
  ops.mark_replicated();
  ops.set_cluster_generation(cluster_generation);
  ops.set_max_ingest_buf_ordering(max_ingest_buf_ordering);
  std::vector<CreatedBuf> created;
  std::shared_ptr<const StoreParams> current;
  {
    // The lock is held just long enough to copy the shared pointer, which keeps these params alive
    // through the conversion. It is released before convert runs, since convert calls back into
    // the kernel to seal buffers. Anything else read from the kernel must wait for the second lock
    // below.
    LockedKernel locked(*this);
    current = locked->params;
  }
  OSKEL_TRY(convert(*this, *current, ops, std::move(records), created));

  LockedKernel locked(*this);
  // A failure before the set is applied ends the follower's association with its leader, so the
  // rest of the running exchange is refused; on a kernel that no longer follows it is NotFollower.
  auto refuse = [&](KernelError error) -> Result<void, KernelError> {
    FollowerModel* follower = locked->role.follower();
    if (!follower) return fail(KernelError(KernelError::Kind::NotFollower));
    follower->reset_association();
    return fail(std::move(error));
  };
  auto group = locked->metadata.read_cluster_state(replication_group);
  if (!group)
    return refuse(KernelError(KernelError::Kind::CommitTransaction, std::move(group).error()));
  // The snapshot must name the group this kernel's metadata gives. With group A here and B in the
  // snapshot, the set is refused and none of its operations run.
  if (*group != replication_group)
    return refuse(KernelError(KernelError::Kind::InvalidReplicationGroup));
  // A snapshot older than the one applied comes from the peer: refused before any of it applies.
  if (FollowerModel* follower = locked->role.follower()) {
    if (auto r = follower->check_model_numbers(data_model, write_model); !r) {
      return refuse(std::move(r).error());
    }
  }
  // The operations are moved in, so they cannot be retried from here. On failure the error goes
  // through refuse, which makes the follower drop its association.
  if (auto r = kernel_execute(locked, std::move(ops)); !r) return refuse(std::move(r).error());
  // Looked up afresh after the execution, which was handed the locked kernel, instead of reusing
  // the earlier pointer.
  FollowerModel* follower = locked->role.follower();
  if (!follower) return fail(KernelError(KernelError::Kind::NotFollower));
  OSKEL_TRY(follower->accept_snapshot(follower_generation, replication_group, leader, data_model,
                                      write_model));
  // Publishing comes after the execution and accept_snapshot have both succeeded, so a refused
  // snapshot never puts its buffers in the live set. One ingest guard covers the whole batch. The
  // kernel lock is still held, so the order is kernel lock first, ingest lock second.
  if (live_set_ && !created.empty()) {
    auto guard = live_set_->lock_ingest();
    for (auto& buf : created) live_set_->insert_ingest_buf(guard, buf.model, std::move(buf.opened));
  }
  return {};
}

}  // namespace oskel::bytes
