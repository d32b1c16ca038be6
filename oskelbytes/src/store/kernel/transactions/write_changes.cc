// A write transaction's commit: the written blocks, the created buffers and the changed
// collection become kernel operations applied under the sync lock.

#include "oskel/bytes/store/kernel/transactions/write_changes.h"

#include <algorithm>
#include <limits>

#include "kernel_metadata.h"
#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

namespace {

[[noreturn]] void docs_schema_stop() { panic("ingest buffers are not part of the `docs` schema"); }

void check_buf_schema(Schema schema) {
  if (schema != Schema::Stream && schema != Schema::Series) docs_schema_stop();
}

// The publication of a block whose completion succeeded: the block holds the writer lock, so
// nothing can have poisoned the writer since.
IngestBufCommit published(IngestBlock& block) {
  auto commit = block.commit();
  if (!commit) panic("a completed ingest block found its writer poisoned");
  return *commit;
}

// The one-step steps shared by both commits, under one hold of the sync lock.
class OneStepCommit {
 public:
  explicit OneStepCommit(LockedKernel& locked) : locked_(locked) {}

  void add_created(IngestBufModel entry, IngestBlock& block, IngestBuf& buf) {
    const IngestBufCommit commit = published(block);
    if (!next_ordering_) next_ordering_ = kernel_metadata::max_buf_ordering(locked_->metadata);
    const std::uint64_t ordering = ++*next_ordering_;
    last_ordering_ = ordering;
    switch (entry.schema) {
      case Schema::Stream: ops_.add_create_stream_buf(entry); break;
      case Schema::Series: ops_.add_create_series_buf(entry); break;
      default: docs_schema_stop();
    }
    if (LiveSet* live = locked_.kernel().live_set()) live->insert_writable_ingest_buf(entry, buf);
    ops_.add_append_ingest_buf(std::move(entry), IngestBufWriteState{commit, nullptr});
  }

  void add_existing(const IngestBufModel& entry, IngestBlock& block) {
    const IngestBufCommit commit = published(block);
    ops_.add_append_ingest_buf(entry, IngestBufWriteState{commit, nullptr});
  }

  void clear_write_head(const IngestBufModel& entry) {
    switch (entry.schema) {
      case Schema::Stream: ops_.add_clear_stream_buf_write_head(entry); break;
      case Schema::Series: ops_.add_clear_series_buf_write_head(entry); break;
      default: docs_schema_stop();
    }
  }

  Result<void, KernelError> apply(std::optional<CollectionUpdate> collection) {
    if (collection) {
      ops_.add_update_document_collection(std::move(collection->model),
                                          std::move(collection->new_path), collection->schema);
    }
    if (last_ordering_) ops_.set_max_ingest_buf_ordering(*last_ordering_);
    return kernel_execute(locked_, std::move(ops_));
  }

 private:
  LockedKernel& locked_;
  Operations ops_;
  std::optional<std::uint64_t> next_ordering_;
  std::optional<std::uint64_t> last_ordering_;
};

// Calls `f(span)` for every stable span whose logical range overlaps `r`, visiting only the
// subtrees that may hold one (each node knows the largest end below it).
template <class F>
void for_each_overlapping_span(const Spans<StableSpanModel>::Node* n,
                               const StableSpanLogicalRange& r, F& f) {
  if (n == nullptr || n->summary < r.start) return;
  for_each_overlapping_span(n->left.get(), r, f);
  if (n->key().start > r.end) return;  // this span and the right subtree start later
  if (r.overlaps(n->key())) f(n->value());
  for_each_overlapping_span(n->right.get(), r, f);
}

Error numbering_overflow() { return IngestBufNumberError::overflow().to_error(); }

// The smallest number above every low key half the span holds in [start, end): from its recorded
// largest low half, or, for a span recorded without one, from its events in the range.
Result<std::uint64_t, KernelError> number_after_span(const StableSpanModel& span, u128 start,
                                                     u128 end) {
  std::uint64_t largest = 0;
  if (span.sequence_recover_max) {
    largest = *span.sequence_recover_max;
  } else {
    StableSpanHandle handle;
    handle.path = span.path;
    handle.length = span.file_size;
    handle.physical_start = span.physical_range.start;
    handle.physical_end = span.physical_range.end;
    handle.physical_count = span.physical_count;
    const u128 from = std::max(start, span.physical_range.start);
    const u128 to = std::min(end, span.physical_range.end);
    if (from >= to) return 1;
    auto reader = StableSpanReader::open_range(handle, from, to, HitSelection::all_pages(), false);
    if (!reader)
      return fail(KernelError(KernelError::Kind::ReadMetadata, reader.error().to_error()));
    for (;;) {
      auto record = reader->next_in_place();
      if (!record)
        return fail(KernelError(KernelError::Kind::ReadMetadata, record.error().to_error()));
      if (*record == nullptr) break;
      largest = std::max(largest, static_cast<std::uint64_t>((*record)->timestamp));
    }
  }
  if (largest == std::numeric_limits<std::uint64_t>::max()) {
    return fail(KernelError(KernelError::Kind::ReadMetadata, numbering_overflow()));
  }
  return largest + 1;
}

}  // namespace

NewIngestBufGuard::~NewIngestBufGuard() {
  if (!buf_) return;
  // The failures of this cleanup are ignored: the buffer never became part of the store.
  (void)buf_->make_read_only();
  (void)platform::remove_file(buf_->shared->path());
}

Result<void, KernelError> KernelWriteTransaction::commit_ingest_bufs(
    std::vector<NewIngestBufEntry> created, std::vector<ExistingIngestBufEntry> existing,
    std::optional<CollectionUpdate> collection, const std::vector<IngestBufUpdateEntry>& heads) {
  LockedKernel locked(*kernel_);
  OneStepCommit commit(locked);
  for (const IngestBufUpdateEntry& h : heads) commit.clear_write_head(h.entry);
  for (NewIngestBufEntry& e : created) {
    std::optional<IngestBuf> buf = e.guard.take();
    if (!buf) panic("missing ingest buf");
    {
      IngestBlock block = std::move(e.block);
      commit.add_created(e.entry, block, *buf);
    }  // the committed block is released here
  }
  for (ExistingIngestBufEntry& e : existing) {
    IngestBlock block = std::move(e.block);
    commit.add_existing(e.entry, block);
  }
  return commit.apply(std::move(collection));
}

Result<void, KernelError> KernelWriteTransaction::commit_collection_write(
    std::optional<CollectionNewIngestBuf> created, std::optional<ExistingIngestBufEntry> existing,
    std::optional<CollectionUpdate> collection) {
  LockedKernel locked(*kernel_);
  OneStepCommit commit(locked);
  if (created) {
    IngestBlock block = std::move(created->block);
    commit.add_created(created->entry, block, created->buf);
  }
  if (existing) {
    IngestBlock block = std::move(existing->block);
    commit.add_existing(existing->entry, block);
  }
  return commit.apply(std::move(collection));
}

namespace {

// The first phase records each buffer's tracked length as its write head, the point a recovery
// goes back to while the writer's blocks are not all committed; the second clears it.
Operations update_operations(const std::vector<IngestBufUpdateEntry>& updates, bool with_counter) {
  Operations ops;
  for (const IngestBufUpdateEntry& u : updates) {
    std::optional<std::uint64_t> tracked;
    if (with_counter) tracked = u.counter.check<TrackedIngestBufLength>().length;
    switch (u.entry.schema) {
      case Schema::Stream:
        if (tracked)
          ops.add_set_stream_buf_write_head(u.entry, *tracked);
        else
          ops.add_clear_stream_buf_write_head(u.entry);
        break;
      case Schema::Series:
        if (tracked)
          ops.add_set_series_buf_write_head(u.entry, *tracked);
        else
          ops.add_clear_series_buf_write_head(u.entry);
        break;
      default: docs_schema_stop();
    }
  }
  return ops;
}

}  // namespace

Result<void, KernelError> KernelWriteTransaction::prepare_ingest_bufs(
    const std::vector<IngestBufUpdateEntry>& updates) {
  return kernel_->execute(update_operations(updates, true));
}

Result<void, KernelError> KernelWriteTransaction::finish_ingest_bufs(
    const std::vector<IngestBufUpdateEntry>& updates) {
  return kernel_->execute(update_operations(updates, false));
}

Result<std::uint64_t, KernelError> KernelWriteTransaction::find_ingest_buf(Kernel& kernel,
                                                                           u128 start, u128 length,
                                                                           Schema schema) {
  check_buf_schema(schema);
  std::shared_ptr<const KernelModel> files;
  std::shared_ptr<const WriteStates> states;
  {
    LockedKernel locked(kernel);
    files = locked->model.value();
    states = locked->write_states.value();
  }
  // The last buffer, in tick order, of the last tick overlapping [start, start + length); an empty
  // range meets a tick only at the tick's own start.
  const u128 end = start + length;
  auto overlaps = [&](const TickRange& key) {
    const u128 s = key.start > start ? key.start : start;
    const u128 e = key.end() < end ? key.end() : end;
    return s < e || (key.start == start && (key.tick_interval == 0 || length == 0));
  };
  const IngestBufModel* last = nullptr;
  const Ticks& ticks = schema == Schema::Series ? files->series.ticks() : files->stream.ticks();
  for (const auto& [key, group] : ticks.by_range()) {
    if (!group.empty() && overlaps(key)) last = &group.back();
  }
  // The numbers of the range's ingest buffers: 1 when it has none.
  std::uint64_t next = 1;
  if (last != nullptr) {
    const IngestBufWriteState* state = states->find(last->file_id);
    if (state != nullptr && state->writer) {
      next = state->writer->next_number;
    } else {
      std::uint64_t known = 0;
      if (state != nullptr) {
        known = state->committed_length();
      } else {
        auto stat = platform::stat_path(last->path);
        if (!stat) return fail(KernelError(KernelError::Kind::ReadMetadata, stat.error()));
        known = stat->size;
      }
      if (known > std::numeric_limits<std::uint64_t>::max() - last->order_within_tick) {
        return fail(KernelError(KernelError::Kind::ReadMetadata, numbering_overflow()));
      }
      next = last->order_within_tick + known;
    }
  }
  // Coalesced events of the range live in stable spans, whose numbers the new ones must follow
  // too: an event that took the key of a coalesced one would replace it.
  if (schema == Schema::Stream) {
    std::optional<KernelError> failed;
    auto visit = [&](const StableSpanModel& span) {
      if (failed) return;
      auto after = number_after_span(span, start, end);
      if (!after) {
        failed = std::move(after).error();
        return;
      }
      next = std::max(next, *after);
    };
    for_each_overlapping_span(files->stream.spans().by_range().root(),
                              StableSpanLogicalRange{start, end}, visit);
    if (failed) return fail(std::move(*failed));
  }
  return next;
}

}  // namespace oskel::bytes
