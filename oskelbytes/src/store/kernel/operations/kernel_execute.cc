// Kernel execution of an operation set: validation, one metadata batch, the next model and
// write-state map built aside, and publishing only after the batch has committed.

#include <memory>
#include <string>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

StoreMetrics& metrics() { return StoreMetrics::get(); }

// The prefix separates the record kinds, so a record must be removed with the same prefix it was
// put under.
StoreKey record_key(std::string_view prefix, const FileId& id) {
  return MetadataKey::record(prefix, id);
}

FileId index_id(const IndexSetModel& m) { return m.file_id; }

// What the parameter rules look at in the models: whether the event stream and the metric series
// hold any file, and any ingest buffer.
ParamsChangeContext params_context(const KernelModel& m) {
  // Buffers are files too, so a stream with one buffer and no spans sets both stream flags, while
  // one with spans alone sets only stream_has_files. The series flags follow the same rule.
  ParamsChangeContext ctx;
  ctx.stream_has_ingest_bufs = !m.stream.ticks().empty();
  ctx.stream_has_files = ctx.stream_has_ingest_bufs || !m.stream.spans().empty();
  ctx.series_has_ingest_bufs = !m.series.ticks().empty();
  ctx.series_has_files = ctx.series_has_ingest_bufs || !m.series.spans().empty();
  return ctx;
}

// Queues every metadata change of the set in `batch`, in the order removals, creations, updates,
// store-wide values. Returns whether an index set was orphaned (its span is gone).
bool fill_batch(MetadataBatch& batch, Operations& ops) {
  using namespace metadata_prefix;
  StoreMetrics& m = metrics();
  // Removals are queued ahead of the puts. The later operation on a key counts, so an id that is
  // both removed and created in one set ends up with its new record.
  for (const auto& c : ops.delete_document_collections())
    batch.remove(record_key(kCollection, c.file_id));
  for (const auto& b : ops.delete_stream_bufs()) batch.remove(record_key(kStreamBuf, b.file_id));
  for (const auto& s : ops.delete_stable_spans()) batch.remove(record_key(kStreamSpan, s.file_id));
  for (const auto& i : ops.delete_index_sets()) batch.remove(record_key(kIndexSet, index_id(i)));
  for (const auto& b : ops.delete_series_bufs()) batch.remove(record_key(kSeriesBuf, b.file_id));
  for (const auto& s : ops.delete_column_spans()) batch.remove(record_key(kSeriesSpan, s.file_id));

  for (const auto& c : ops.create_document_collections()) {
    batch.put_collection(record_key(kCollection, c.model.file_id), c.metadata);
    m.doccoll_create.add();
  }
  for (const auto& b : ops.create_stream_bufs()) {
    batch.put_buf_record(record_key(kStreamBuf, b.model.file_id), b.metadata);
    m.ingest_buf_create.add();
  }
  for (const auto& s : ops.create_stable_spans()) {
    batch.put_stable_span(record_key(kStreamSpan, s.model.file_id), s.metadata);
    m.stable_span_create.add();
  }
  for (const auto& i : ops.create_index_sets()) {
    batch.put_index_set(index_id(i.model), i.file_name);
    m.index_set_create.add();
  }
  for (const auto& b : ops.create_series_bufs()) {
    batch.put_buf_record(record_key(kSeriesBuf, b.model.file_id), b.metadata);
    m.ingest_buf_create.add();
  }
  for (const auto& s : ops.create_column_spans()) {
    batch.put_column_span(record_key(kSeriesSpan, s.model.file_id), s.metadata);
    m.column_span_create.add();
  }

  for (const auto& u : ops.update_document_collections())
    batch.set_collection_file(u.model.file_id, u.new_path);
  for (const auto& d : ops.delete_stable_span_index_sets()) {
    const FileId span = d.span.file_id;
    // A span whose record cannot be found has nothing to detach, so the change is skipped.
    // next_model makes the matching test against the model.
    if (batch.get_stream_span(span))
      batch.detach_stable_span_index_set(span, index_id(d.index_set));
  }
  // Reported to the caller because the set's flags were read before this point and cannot tell of
  // removals added here.
  bool orphaned = false;
  for (const auto& c : ops.create_stable_span_index_sets()) {
    const FileId span = c.span.file_id;
    const FileId index = index_id(c.index_set);
    if (batch.get_stream_span(span)) {
      bool attached = true;
      batch.attach_stable_span_index_set(span, index, attached);
      continue;
    }
    // The span went away meanwhile: the new index set belongs to nothing. Its file is released
    // with the set's other removals, and its own record, put above, is removed again here (the
    // later operation on a key is the one that counts).
    orphaned = true;
    // The set may already delete this index set. The test keeps it from being listed, and its file
    // released, twice.
    if (!ops.delete_index_sets().contains(index)) {
      ops.delete_index_sets().push(index, c.index_set);
    }
    batch.remove(record_key(kIndexSet, index));
  }
  for (const auto& s : ops.shrink_stable_spans()) {
    batch.set_stable_span_logical_range(s.span.file_id, s.range.start, s.range.end);
  }
  for (const auto& s : ops.shrink_column_spans()) {
    batch.set_column_span_logical_range(s.span.file_id, s.range.start, s.range.end);
  }
  for (const auto& w : ops.update_stream_buf_write_heads())
    batch.set_stream_buf_write_head(w.model.file_id, w.write_head);
  for (const auto& w : ops.update_series_buf_write_heads())
    batch.set_series_buf_write_head(w.model.file_id, w.write_head);

  // Store-wide values are written only when the set carries them; an absent one leaves the stored
  // value untouched.
  if (const auto& v = ops.max_ingest_buf_ordering()) batch.put_store_max_buf_ordering(*v);
  if (const auto& v = ops.cluster_generation()) {
    batch.put(StoreKey::from_bytes(kClusterGenerationKey), encode_metadata_u64(*v));
  }
  if (const auto& p = ops.params()) StoreParams::write_all(batch, p->params);
  return orphaned;
}

// The next model: a copy of `current` sharing everything the set leaves alone.
KernelModel next_model(const KernelModel& current, const Operations& ops) {
  // All edits go to this copy. The published model stays as it is, so the copy can simply be
  // dropped if the commit fails.
  KernelModel model = current;
  for (const auto& c : ops.delete_document_collections())
    model.docs.remove_collection(c.name, c.file_id);
  for (const auto& b : ops.delete_stream_bufs()) model.stream.remove_ingest_buf(b.file_id);
  // No step here handles the deleted index sets, because the model holds an index set inside its
  // span: it goes with the span or through the clearing step below.
  for (const auto& s : ops.delete_stable_spans()) model.stream.remove_stable_span(s.file_id);
  for (const auto& b : ops.delete_series_bufs()) model.series.remove_series_buf(b.file_id);
  for (const auto& s : ops.delete_column_spans()) model.series.remove_column_span(s.file_id);

  // Additions follow the removals, so when a set replaces spans the model does not hold the old
  // and the new ones together.
  for (const auto& c : ops.create_document_collections()) model.docs.add_collection(c.model);
  for (const auto& b : ops.create_stream_bufs()) model.stream.add_ingest_buf(b.model);
  for (const auto& s : ops.create_stable_spans()) model.stream.add_stable_span(s.model);
  for (const auto& b : ops.create_series_bufs()) model.series.add_series_buf(b.model);
  for (const auto& s : ops.create_column_spans()) model.series.add_column_span(s.model);

  for (const auto& u : ops.update_document_collections()) {
    model.docs.set_collection_path(u.model.name, u.model.file_id, u.new_path);
  }
  for (const auto& d : ops.delete_stable_span_index_sets()) {
    if (model.stream.stable_span_by_id(d.span.file_id)) {
      model.stream.clear_stable_span_index_set(d.span.file_id, d.index_set);
    }
  }
  for (const auto& c : ops.create_stable_span_index_sets()) {
    // When the span is gone the new index set is left out of the model, just as fill_batch takes
    // its record out of the batch.
    if (model.stream.stable_span_by_id(c.span.file_id)) {
      model.stream.set_stable_span_index_set(c.span.file_id, c.index_set);
    }
  }
  for (const auto& s : ops.shrink_stable_spans())
    model.stream.shrink_stable_span(s.span.file_id, s.range);
  for (const auto& s : ops.shrink_column_spans())
    model.series.shrink_column_span(s.span.file_id, s.range);
  return model;
}

// Builds the next write-state map in a copy, as next_model does for the model, so the current map
// stays unchanged until the new one is published.
WriteStates next_write_states(const WriteStates& current, const Operations& ops) {
  WriteStates states = current;
  // The entry for a buffer is replaced, not merged. If a buffer is in both append lists, the state
  // from the refs wins because it is applied second.
  for (const auto& a : ops.append_ingest_bufs()) states.insert_or_assign(a.model.file_id, a.state);
  for (const auto& a : ops.append_ingest_buf_refs())
    states.insert_or_assign(a.ref.file_id, a.state);
  // Erasing comes after the appends, so a buffer that is appended to and deleted in the same set
  // ends without an entry.
  for (const auto& c : ops.delete_document_collections()) states.erase(c.file_id);
  for (const auto& b : ops.delete_stream_bufs()) states.erase(b.file_id);
  for (const auto& b : ops.delete_series_bufs()) states.erase(b.file_id);
  return states;
}

// Moves the removal lists out of `ops`, which therefore must not be read for them afterwards. It
// has to run after fill_batch, which may still add orphaned index sets to the list of deleted
// ones.
RemovedFiles release_record(Operations& ops, const StoreFiles& files) {
  RemovedFiles r;
  for (auto& u : ops.update_document_collections().items()) {
    // The model's path is the file the collection used until now; new_path is its replacement and
    // stays out of the record.
    r.collection_files.push_back({std::move(u.model.path), {u.model.file_id, u.schema}});
  }
  r.collections = std::move(ops.delete_document_collections().items());
  r.stream_ingest_bufs = std::move(ops.delete_stream_bufs().items());
  r.files = files;
  r.stable_spans = std::move(ops.delete_stable_spans().items());
  r.index_sets = std::move(ops.delete_index_sets().items());
  r.series_ingest_bufs = std::move(ops.delete_series_bufs().items());
  r.column_spans = std::move(ops.delete_column_spans().items());
  return r;
}

}  // namespace

// Applies one operation set under the kernel lock that `locked` stands for. The checks run first,
// then the batch, the next model and the next write states are prepared, the batch commits, and
// only then are the published values replaced and removed files handed over for release. An error
// from a check, from begin_batch or from the commit leaves the published model, write states and
// parameters as they were. `ops` is taken by value because fill_batch adds to it and
// release_record empties parts of it.
Result<void, KernelError> kernel_execute(LockedKernel& locked, Operations ops) {
  KernelInner& k = *locked;
  // Validation: nothing of the set is applied before the last check has passed.
  if (k.state == KernelState::Drained || k.state == KernelState::Closed) {
    return fail(KernelError::invalid_state(k.state));
  }
  // An empty set succeeds whatever the role, but only on a kernel that has passed the state check
  // above.
  if (!ops.has_operations()) return {};
  const Operations::Flags flags = ops.flags();
  const bool follower = k.role.is_follower();
  // Replicated sets belong on a follower and all others on a node that is not one. A mismatch is
  // returned as an error, since the role can change while the process runs, whereas a missing lock
  // below is a caller's mistake and panics.
  if (flags.replicated && !follower) return fail(KernelError(KernelError::Kind::NotFollower));
  if (!flags.replicated && follower) return fail(KernelError::not_leader("kernel_execute"));
  if (flags.requires_maintenance_lock && !k.active_maintenance) {
    panic("attempt to update or delete state without the maintenance lock");
  }
  if (flags.requires_write_lock && !k.active_writer) {
    panic("attempt to commit writes without the write lock");
  }
  // The rules apply only when the set asks for the check. They judge the model as it stands before
  // this set, so a buffer the set itself creates does not yet count as present.
  if (const auto& p = ops.params(); p && p->check) {
    auto r = check_params_change(*k.params, p->params, params_context(*k.model.value()));
    if (!r) return fail(KernelError(KernelError::Kind::SetParams, r.error().to_error()));
  }
  metrics().kernel_operations_exec.add();

  // Everything below is built aside; nothing is published before the batch has committed.
  std::optional<MetadataBatch> batch;
  // Stays null for a set that writes no metadata, and the current model then remains published.
  std::shared_ptr<const KernelModel> model;
  bool orphaned = false;
  if (flags.writes_metadata) {
    auto begun = k.metadata.begin_batch();
    if (!begun)
      return fail(KernelError(KernelError::Kind::BeginTransaction, std::move(begun).error()));
    batch.emplace(std::move(*begun));
    // Must come before release_record below, and the result is kept because an orphaned index set
    // needs a release even if the flags announced none.
    orphaned = fill_batch(*batch, ops);
    model = std::make_shared<const KernelModel>(next_model(*k.model.value(), ops));
  }
  // Built before the commit as well, so that after it only finished objects have to be swapped in.
  std::shared_ptr<const WriteStates> states;
  if (flags.changes_write_state) {
    states = std::make_shared<const WriteStates>(next_write_states(*k.write_states.value(), ops));
  }

  if (batch) {
    // The commit consumes the batch, but the optional still holds a value afterwards, which is
    // what the parameter step below tests. On failure the new model and states are discarded
    // unpublished.
    if (auto r = std::move(*batch).commit(); !r) {
      return fail(KernelError(KernelError::Kind::CommitTransaction, std::move(r).error()));
    }
    metrics().kernel_operations_write_metadata.add();
  }
  // Each value is replaced only if this set built a new one. A set that changes nothing but write
  // states thus keeps the model and its generation.
  if (model) k.model.set(std::move(model));
  if (states) k.write_states.set(std::move(states));
  // Parameters are published only by a set that wrote them.
  if (batch && ops.params()) k.params = std::make_shared<const StoreParams>(ops.params()->params);
  if (flags.releases_files || orphaned) {
    Kernel& kernel = locked.kernel();
    // A kernel may have no live set. Where there is one, the new collection files are entered
    // before the release for the old ones is made.
    if (LiveSet* live = kernel.live_set()) {
      for (const auto& u : ops.update_document_collections()) {
        live->add_collection_file({u.model.file_id, u.schema}, u.new_path);
      }
    }
    // This comes last among the uses of the removal lists, as it moves them out.
    RemovedFiles record = release_record(ops, kernel.files());
    if (const auto& make = kernel.removal_release()) {
      // The generation is read after the new model was set above, so the release is tied to the
      // model that no longer lists these files, not to the one before it.
      Kernel::file_release(locked, k.model.generation(), make(std::move(record)));
    }
  }
  return {};
}

}  // namespace oskel::bytes
