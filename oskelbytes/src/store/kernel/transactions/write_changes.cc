// A write transaction's commit: the written blocks, the created buffers and the changed
// collection become kernel operations applied under the sync lock.

#include "oskel/bytes/store/kernel/transactions/write_changes.h"

#include <limits>

#include "kernel_metadata.h"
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

// The one-step steps shared by both commits, under one hold of the sync lock.
class OneStepCommit {
 public:
  explicit OneStepCommit(LockedKernel& locked) : locked_(locked) {}

  void add_created(IngestBufModel entry, IngestBlock& block, IngestBuf& buf) {
    const IngestBufCommit commit = block.commit();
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
    const IngestBufCommit commit = block.commit();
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
      ops_.add_update_document_collection(std::move(collection->model), std::move(collection->new_path),
                                          collection->schema);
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
        if (tracked) ops.add_set_stream_buf_write_head(u.entry, *tracked);
        else ops.add_clear_stream_buf_write_head(u.entry);
        break;
      case Schema::Series:
        if (tracked) ops.add_set_series_buf_write_head(u.entry, *tracked);
        else ops.add_clear_series_buf_write_head(u.entry);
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
  if (last == nullptr) return 1;
  const IngestBufWriteState* state = states->find(last->file_id);
  if (state != nullptr && state->writer) return state->writer->next_number;
  std::uint64_t known = 0;
  if (state != nullptr) {
    known = state->committed_length();
  } else {
    auto stat = platform::stat_path(last->path);
    if (!stat) return fail(KernelError(KernelError::Kind::ReadMetadata, stat.error()));
    known = stat->size;
  }
  if (known > std::numeric_limits<std::uint64_t>::max() - last->order_within_tick) {
    return fail(KernelError(KernelError::Kind::ReadMetadata,
                            IngestBufNumberError::overflow().to_error()));
  }
  return last->order_within_tick + known;
}

}  // namespace oskel::bytes
