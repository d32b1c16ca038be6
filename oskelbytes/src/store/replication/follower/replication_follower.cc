#include "oskel/bytes/store/replication/follower/replication_follower.h"

#include <algorithm>
#include <string>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/replication/follower/manifest_checks.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/replication/snapshot/replication_snapshot.h"
#include "oskel/bytes/store/replication/snapshot/replication_target.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/hex.h"
#include "oskel/std/overload.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

using K = ReplicationFollowerError::Kind;
using MO = ManifestOperation;
using Record = AppliedReplicationRecord;

StoreMetrics& metrics() { return StoreMetrics::get(); }

ReplicationTarget target_of(const Kind& kind) {
  return std::visit(
      Overload{
          [](const Kind::IngestBuf& k) { return ReplicationTarget(k.buf); },
          [](const Kind::StableSpan& k) { return ReplicationTarget(k.span); },
          [](const Kind::StableSpanIndexSet& k) { return ReplicationTarget(k.index); },
          [](const Kind::ColumnSpan& k) { return ReplicationTarget(k.span); },
      },
      kind.value);
}

const ManifestOperation* front_of(const ManifestOperationQueue& ops) {
  const auto [front, back] = ops.as_slices();
  for (const auto part : {front, back}) {
    for (const auto& op : part) {
      if (op) return &*op;
    }
  }
  return nullptr;
}

Record created_buf(IngestBufModel model, std::uint64_t length, std::optional<IngestBuf> opened) {
  Record r;
  r.action = Record::Action::Create;
  r.schema = model.schema;
  r.file = Record::IngestBuf{
      std::move(model), IngestBufWriteState{IngestBufCommit(length), nullptr}, std::move(opened)};
  return r;
}

Record span_record(Record::Action action, StableSpanModel model,
                   StableSpanLogicalRange range = {}) {
  Record r;
  r.action = action;
  r.schema = model.schema;
  r.file = Record::StableSpan{std::move(model), range};
  return r;
}

Record column_record(Record::Action action, ColumnSpanModel model,
                     ColumnSpanLogicalRange range = {}) {
  Record r;
  r.action = action;
  r.schema = model.schema;
  r.file = Record::ColumnSpan{std::move(model), range};
  return r;
}

Record index_record(Record::Action action, StableSpanModel span, IndexSetModel index_set) {
  Record r;
  r.action = action;
  r.schema = span.schema;
  r.file = Record::IndexSet{std::move(span), std::move(index_set)};
  return r;
}

std::string range_name(u128 start, u128 end) {
  return hex_padded(static_cast<std::uint64_t>(start >> 64), 16) + "_" +
         hex_padded(static_cast<std::uint64_t>(end >> 64), 16) + "." +
         file_id_hex(random_v4_file_id());
}

std::optional<IngestBufModel> lookup_local_ingest_buf(const KernelModel& model, const FileId& id,
                                                      Schema schema) {
  if (schema == Schema::Stream) return model.stream.ingest_buf_by_id(id);
  if (schema == Schema::Series) return model.series.series_buf_by_id(id);
  return std::nullopt;
}

template <class T>
auto find_by_id(std::vector<T>& v, const FileId& id) {
  return std::find_if(v.begin(), v.end(), [&](const T& e) { return e.file_id == id; });
}
auto find_by_id(std::vector<AppendedIngestBuf>& v, const FileId& id) {
  return std::find_if(v.begin(), v.end(),
                      [&](const AppendedIngestBuf& e) { return e.local.file_id == id; });
}

// Removes the entries `drop` selects (the entries are moved, never assigned: open blocks are not
// assignable).
template <class T, class Pred>
void erase_where(std::vector<T>& v, Pred drop) {
  std::vector<T> kept;
  kept.reserve(v.size());
  for (T& e : v) {
    if (!drop(e)) kept.push_back(std::move(e));
  }
  v.swap(kept);
}

// The outcomes of one write procedure.
ApplyOutcome need_from(std::uint64_t n, std::uint64_t src_len, std::uint64_t written) {
  return {ApplyOutcome::NeedsPayload{PayloadBound::included(n), PayloadBound::excluded(src_len),
                                     written}};
}
ApplyOutcome need_everything() {
  return {ApplyOutcome::NeedsPayload{PayloadBound::unbounded(), PayloadBound::unbounded(), 0}};
}
ApplyOutcome done() { return {ApplyOutcome::Applied{}}; }

// Closes the temporary file and gives it its final name. Neither its bytes nor the name are
// durable yet: the file joins the staging's undurable files, which become durable together
// before the checkpoint or the store's metadata names any of them.
Result<void, ReplicationFollowerError> close_temp_file(StagingTempFile temp,
                                                       const std::filesystem::path& path) {
  if (auto r = temp.file.close(); !r) {
    (void)platform::remove_file(temp.path);
    return fail(ReplicationFollowerError(K::Commit, std::move(r).error()));
  }
  if (auto r = platform::rename_replace(temp.path, path); !r) {
    (void)platform::remove_file(temp.path);
    return fail(ReplicationFollowerError(K::Rename, std::move(r).error()));
  }
  return {};
}

Result<void, ReplicationFollowerError> finish_temp_file(StagedFile& entry) {
  StagingTempFile temp = std::move(*entry.temp);
  entry.temp.reset();
  return close_temp_file(std::move(temp), entry.path);
}

// Fetched files are made durable together once this many wait, or this many bytes: a sync of
// the file system also writes back whatever else waits there, so syncs are few, while a full
// sync cut by a crash keeps what it fetched up to its last batch, which stays small beside the
// sync (an exchange that merely ends keeps everything it fetched completely).
constexpr std::size_t kDurableBatchFiles = 1024;
constexpr std::uint64_t kDurableBatchBytes = 8ull << 20;

// A file removed again in the same exchange is no longer one to make durable and name.
void forget_undurable(ReplicationStaging& staging, const FileId& id) {
  std::erase_if(staging.undurable, [&](const auto& e) { return e.first == id; });
}

// Removes a staged copy and its file (a file the checkpoint records stays for a later sync).
void drop_staged(ReplicationStaging& staging, std::vector<StagedFile>& files, const FileId& id) {
  auto it = find_by_id(files, id);
  if (it == files.end()) return;
  if (it->temp) {
    (void)it->temp->file.close();
    (void)platform::remove_file(it->temp->path);
  }
  if (!staging.checkpoint_keeps(id)) (void)platform::remove_file(it->path);
  files.erase(it);
  forget_undurable(staging, id);
}

}  // namespace

// ---- the kernel's follower readers ---------------------------------------------------------------

std::optional<SnapshotNumber> follower_snapshot_number(Kernel& kernel) {
  LockedKernel locked(kernel);
  const FollowerModel* f = locked->role.follower();
  if (!f || f->leader_state() != FollowerLeaderState::SnapshotApplied) return std::nullopt;
  return SnapshotNumber{f->data_model(), f->write_model()};
}

Result<InstanceId, KernelError> follower_leader(Kernel& kernel) {
  LockedKernel locked(kernel);
  const FollowerModel* f = locked->role.follower();
  if (!f) return fail(KernelError(KernelError::Kind::NotFollower));
  if (f->leader_state() == FollowerLeaderState::NoLeader) {
    return fail(KernelError(KernelError::Kind::NoLeader));
  }
  return f->leader();
}

Result<std::optional<InstanceId>, KernelError> follower_confirmed_leader(Kernel& kernel) {
  LockedKernel locked(kernel);
  const FollowerModel* f = locked->role.follower();
  if (!f) return fail(KernelError(KernelError::Kind::NotFollower));
  if (f->leader_state() != FollowerLeaderState::SnapshotApplied) return std::optional<InstanceId>();
  return std::optional<InstanceId>(f->leader());
}

Result<std::optional<InstanceId>, KernelError> ReplicationFollower::confirmed_leader() const {
  return follower_confirmed_leader(*kernel_);
}

std::optional<ReplicationGroupId> follower_replication_group(Kernel& kernel) {
  LockedKernel locked(kernel);
  const FollowerModel* f = locked->role.follower();
  if (!f || !f->replication_group()) return std::nullopt;
  return ReplicationGroupId{f->replication_group()->to_u128()};
}

// ---- ingest buffers of the copy ----------------------------------------------------------------

Result<IngestBuf, IngestBufError> create_ingest_buf(const std::filesystem::path& path) {
  return IngestBuf::create(path, FileMetaValues{},
                           [](std::shared_ptr<IngestBufShared> shared,
                              const FileMetaValues&) -> Result<std::unique_ptr<IngestBufFilePart>> {
                             auto w = IngestBufFile::open(std::move(shared));
                             if (!w) return fail(w.error().to_error());
                             return std::make_unique<IngestBufWriter>(std::move(*w));
                           });
}

Result<std::optional<DirectBlockRefusal>, IngestBufError> begin_direct_block(
    const IngestBuf& buf, std::uint64_t offset, std::optional<DirectIngestBlock>& block) {
  if (buf.writer() == nullptr || buf.shared->closed()) return DirectBlockRefusal{true, 0};
  const std::uint64_t end = buf.shared->committed_length();
  if (end != offset) return DirectBlockRefusal{false, end};
  auto begun = buf.begin_direct_write(offset);
  if (!begun) return fail(std::move(begun).error());
  block.emplace(std::move(*begun));
  return std::optional<DirectBlockRefusal>();
}

// ---- the follower -----------------------------------------------------------------------------

ReplicationFollower::ReplicationFollower(std::shared_ptr<Kernel> kernel,
                                         FollowTransaction transaction, InstanceId leader)
    : kernel_(std::move(kernel)), transaction_(std::move(transaction)), leader_(leader) {}

ReplicationFollower::~ReplicationFollower() {
  if (!done_ && kernel_) abort();
}

void ReplicationFollower::abort() {
  if (done_) return;
  done_ = true;
  // What was fetched completely stays for the next full sync to adopt, once it is durable.
  if (plan_) (void)make_fetched_durable();
  plan_.reset();
  if (kernel_) {
    // The leader is no longer confirmed: whatever the exchange was doing, the next one starts
    // from what the store holds, and one still running under the old association is refused.
    LockedKernel locked(*kernel_);
    if (FollowerModel* f = locked->role.follower()) f->reset_association();
  }
  transaction_.reset();
  metrics().replication_follower_abort.add();
}

Result<const ReplicationManifest*, ReplicationFollowerError> ReplicationFollower::plan(
    ReplicationManifest manifest) {
  if (plan_ || done_) return fail(ReplicationFollowerError(K::InProgress));
  if (follower_snapshot_number(*kernel_) != manifest.from_snapshot) {
    return fail(ReplicationFollowerError(K::RequiredFullSyncManifest));
  }
  auto leader = follower_leader(*kernel_);
  if (!leader) return fail(ReplicationFollowerError(K::ApplySnapshot, leader.error()));
  if (*leader != manifest.leader)
    return fail(ReplicationFollowerError(K::RequiredFullSyncManifest));
  if (auto group = follower_replication_group(*kernel_);
      group && group->value != manifest.replication_group.value) {
    return fail(ReplicationFollowerError::different_replication_group(
        group->value, manifest.replication_group.value));
  }
  // What the peer sent is checked whole before any of it is planned or applied.
  const KernelReadTransaction& view = transaction_->maintenance().view();
  OSKEL_TRY(check_manifest_records(manifest, view.params()));
  metrics().replication_follower_begin.add();
  const StoreFiles& files = kernel_->files();
  if (!manifest.is_full_sync) {
    OSKEL_TRY(check_manifest_outcome(copy_manifest_ops(manifest.ops), view.model()));
    (void)platform::remove_file(files.checkpoint_path());
    FollowerPlan p;
    p.manifest = std::move(manifest);
    plan_.emplace(std::move(p));
    return nullptr;
  }
  metrics().replication_follower_full_sync.add();

  // The leader's files as the manifest ends with them.
  ReplicationSnapshot target;
  for (const ManifestParam& param : manifest.params) {
    target.add_document_collection(std::string(param.name.view()), std::string(param.value.view()));
  }
  const std::vector<ManifestOperation> received = copy_manifest_ops(manifest.ops);
  for (const ManifestOperation& op : received) {
    std::visit(Overload{
                   [&](const MO::CreateIngestBuf& o) { target.add_ingest_buf(o.buf, o.src_len); },
                   [&](const MO::AppendIngestBuf& o) { target.add_ingest_buf(o.buf, o.range.end); },
                   [&](const MO::CreateStableSpan& o) { target.add_stable_span(o.span); },
                   [&](const MO::ShrinkStableSpan& o) {
                     StableSpanSnapshot s = o.span;
                     s.logical_range = o.range;
                     target.add_stable_span(std::move(s));
                   },
                   [&](const MO::CreateStableSpanIndexSet& o) { target.add_index_set(o.index); },
                   [&](const MO::CreateColumnSpan& o) { target.add_column_span(o.span); },
                   [&](const MO::ShrinkColumnSpan& o) {
                     ColumnSpanSnapshot s = o.span;
                     s.logical_range = o.range;
                     target.add_column_span(std::move(s));
                   },
                   [](const auto&) {},
               },
               op.value);
  }
  target.number = manifest.to_snapshot;

  auto local = ReplicationSnapshot::capture(view);
  if (!local) return fail(ReplicationFollowerError(K::BuildSnapshot, local.error()));
  auto diff =
      ReplicationSnapshot::build(target, std::move(*local), ReplicationSnapshotBuildOptions::all());
  if (!diff) return fail(ReplicationFollowerError(K::BuildSnapshot, diff.error().to_error()));
  // The operations that turn the local files into the leader's must leave files the store can
  // hold; adopting checkpointed copies below changes no record.
  OSKEL_TRY(check_manifest_outcome(diff->operations, view.model()));
  auto checkpoint = FollowerCheckpoint::open_or_create(files.checkpoint_path());
  if (!checkpoint) return fail(std::move(checkpoint).error());

  FollowerPlan p;
  p.manifest.is_full_sync = manifest.is_full_sync;
  p.manifest.from_snapshot = manifest.from_snapshot;
  p.manifest.replication_group = manifest.replication_group;
  p.manifest.cluster_generation = manifest.cluster_generation;
  p.manifest.max_ingest_buf_ordering = manifest.max_ingest_buf_ordering;
  p.manifest.leader = manifest.leader;
  p.manifest.to_snapshot = manifest.to_snapshot;
  for (const DocumentCollectionChange& c : diff->document_collections) {
    std::string text = std::holds_alternative<u128>(c.value) ? format_u128(std::get<u128>(c.value))
                                                             : std::get<std::string>(c.value);
    p.manifest.params.push_back(
        {ManifestText::owned(c.name), ManifestText::owned(std::move(text))});
  }
  p.manifest.ops = ManifestOperationQueue(diff->operations.size());
  for (ManifestOperation& op : diff->operations) p.manifest.ops.push_back(std::move(op));
  p.staging.checkpoint = std::move(*checkpoint);
  OSKEL_TRY(adopt(p, view.model()));

  const std::vector<ManifestOperation> planned = copy_manifest_ops(p.manifest.ops);
  const bool same = planned == received && p.manifest.params == manifest.params;
  plan_.emplace(std::move(p));
  if (same) return nullptr;
  return &plan_->manifest;
}

Result<void, ReplicationFollowerError> ReplicationFollower::adopt(FollowerPlan& p,
                                                                  const KernelModel& model) {
  const FollowerCheckpoint& checkpoint = *p.staging.checkpoint;
  // The size of the complete copy the checkpoint names for `id`, with its path.
  auto recorded =
      [&](const FileId& id) -> std::optional<std::pair<std::filesystem::path, std::uint64_t>> {
    auto path = checkpoint.lookup(id);
    if (!path) return std::nullopt;
    auto stat = platform::stat_path(*path);
    if (!stat) return std::nullopt;
    return std::pair{std::filesystem::path(*path), stat->size};
  };
  auto adopt_buf = [&](const MO::CreateIngestBuf& o) {
    auto file = recorded(o.buf.file_id);
    if (!file || file->second != o.src_len) return false;
    auto opened = IngestBuf::open_writable(file->first);
    if (!opened || opened->shared->committed_length() != o.src_len) return false;
    p.changes.push_back(created_buf(buf_model(o.buf, file->first), o.src_len, std::move(*opened)));
    p.staging.ingest_bufs.push_back(StagedIngestBuf{file->first, o.buf.file_id, {}, {}, {}, {}});
    metrics().replication_use_checkpointed_ingest_buf.add();
    return true;
  };
  // A span or column span is complete only when it has the leader's size.
  auto adopt_span = [&](const StableSpanSnapshot& s) {
    auto file = recorded(s.file_id);
    if (!file || file->second != s.file_size) return false;
    StableSpanModel m = span_model(s, file->first);
    p.fetched_span_models.push_back(m);
    p.changes.push_back(span_record(Record::Action::Create, std::move(m)));
    p.staging.stable_spans.push_back(StagedFile{file->first, s.file_id, {}});
    metrics().replication_use_checkpointed_stable_span.add();
    return true;
  };
  auto adopt_columns = [&](const ColumnSpanSnapshot& s) {
    auto file = recorded(s.file_id);
    if (!file || file->second != s.file_size) return false;
    p.changes.push_back(column_record(Record::Action::Create, column_model(s, file->first)));
    p.staging.column_spans.push_back(StagedFile{file->first, s.file_id, {}});
    metrics().replication_use_checkpointed_column_span.add();
    return true;
  };
  // An index set's span must be local, or adopted before it in this pass.
  auto adopt_index = [&](const IndexSetSnapshot& x) {
    const StableSpanSnapshot& s = x.source.span();
    if (s.schema != Schema::Stream) return false;
    std::optional<StableSpanModel> span = model.stream.stable_span_by_id(s.file_id);
    if (!span) {
      auto it = find_by_id(p.fetched_span_models, s.file_id);
      if (it == p.fetched_span_models.end()) return false;
      span = *it;
    }
    auto file = recorded(x.file_id);
    if (!file) return false;
    p.changes.push_back(index_record(Record::Action::Create, std::move(*span),
                                     IndexSetModel{x.file_id, file->first, x.schema}));
    p.staging.index_sets.push_back(StagedFile{file->first, x.file_id, {}});
    metrics().replication_use_checkpointed_index_set.add();
    return true;
  };

  std::vector<ManifestOperation> ops = copy_manifest_ops(p.manifest.ops);
  std::vector<ManifestOperation> kept;
  kept.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ManifestOperation& op = ops[i];
    const ManifestOperation* next = i + 1 < ops.size() ? &ops[i + 1] : nullptr;
    bool removed = false;
    bool pair = false;
    if (const auto* c = std::get_if<MO::CreateIngestBuf>(&op.value)) {
      removed = adopt_buf(*c);
    } else if (std::holds_alternative<MO::DeleteIngestBuf>(op.value) && next &&
               next->is<MO::CreateIngestBuf>() && next->file_id() == op.file_id()) {
      removed = pair = adopt_buf(next->as<MO::CreateIngestBuf>());
    } else if (const auto* s = std::get_if<MO::CreateStableSpan>(&op.value)) {
      removed = adopt_span(s->span);
    } else if (const auto* d = std::get_if<MO::DeleteStableSpan>(&op.value);
               d && next && next->is<MO::CreateStableSpan>() && next->file_id() == op.file_id()) {
      const StableSpanSnapshot& created = next->as<MO::CreateStableSpan>().span;
      if (created.logical_range.start != d->span.logical_range.start) {
        kept.push_back(op);
        kept.push_back(*next);
        ++i;
        continue;
      }
      removed = pair = adopt_span(created);
    } else if (const auto* x = std::get_if<MO::CreateStableSpanIndexSet>(&op.value)) {
      removed = adopt_index(x->index);
    } else if (std::holds_alternative<MO::DeleteStableSpanIndexSet>(op.value) && next &&
               next->is<MO::CreateStableSpanIndexSet>() && next->file_id() == op.file_id()) {
      removed = pair = adopt_index(next->as<MO::CreateStableSpanIndexSet>().index);
    } else if (const auto* cs = std::get_if<MO::CreateColumnSpan>(&op.value)) {
      removed = adopt_columns(cs->span);
    } else if (const auto* dc = std::get_if<MO::DeleteColumnSpan>(&op.value);
               dc && next && next->is<MO::CreateColumnSpan>() && next->file_id() == op.file_id()) {
      const ColumnSpanSnapshot& created = next->as<MO::CreateColumnSpan>().span;
      if (created.logical_range.start != dc->span.logical_range.start) {
        kept.push_back(op);
        kept.push_back(*next);
        ++i;
        continue;
      }
      removed = pair = adopt_columns(created);
    }
    if (removed) {
      // The adopted file replaces the local one: its record leaves the store with the batch.
      if (pair) {
        if (const auto* d = std::get_if<MO::DeleteIngestBuf>(&op.value)) {
          if (auto local = lookup_local_ingest_buf(model, d->buf.file_id, d->buf.schema)) {
            p.changes.insert(p.changes.end() - 1, [&] {
              Record r;
              r.action = Record::Action::Delete;
              r.schema = local->schema;
              r.file = Record::IngestBuf{*local, std::nullopt, std::nullopt};
              return r;
            }());
          }
        } else if (const auto* ds = std::get_if<MO::DeleteStableSpan>(&op.value)) {
          if (auto local = model.stream.stable_span_by_id(ds->span.file_id)) {
            p.changes.insert(p.changes.end() - 1, span_record(Record::Action::Delete, *local));
          }
        } else if (const auto* dx = std::get_if<MO::DeleteStableSpanIndexSet>(&op.value)) {
          const StableSpanSnapshot& s = dx->index.source.span();
          if (auto local = model.stream.stable_span_by_id(s.file_id);
              local && local->index_set && local->index_set->file_id == dx->index.file_id) {
            IndexSetModel index_set = *local->index_set;
            p.changes.insert(p.changes.end() - 1,
                             index_record(Record::Action::Delete, *local, std::move(index_set)));
          }
        } else if (const auto* dcs = std::get_if<MO::DeleteColumnSpan>(&op.value)) {
          if (auto local = model.series.column_span_by_id(dcs->span.file_id)) {
            p.changes.insert(p.changes.end() - 1, column_record(Record::Action::Delete, *local));
          }
        }
        ++i;
      }
      continue;
    }
    kept.push_back(op);
  }
  p.manifest.ops = ManifestOperationQueue(kept.size());
  for (ManifestOperation& op : kept) p.manifest.ops.push_back(std::move(op));
  return {};
}

Result<void, ReplicationFollowerError> ReplicationFollower::make_fetched_durable() {
  if (!plan_) return {};
  ReplicationStaging& staging = plan_->staging;
  if (staging.undurable.empty()) return {};
  // One sync of the store's file system makes the bytes of every waiting file and every name
  // given to them durable; only then are they named.
  std::vector<std::filesystem::path> paths;
  paths.reserve(staging.undurable.size());
  for (const auto& [id, path] : staging.undurable) paths.push_back(path);
  if (auto r = platform::sync_files_together(paths, kernel_->files().directory); !r) {
    return fail(ReplicationFollowerError(K::Dirsync, std::move(r).error()));
  }
  if (staging.checkpoint) OSKEL_TRY(staging.checkpoint->record_all(staging.undurable));
  staging.undurable.clear();
  staging.undurable_bytes = 0;
  return {};
}

bool ReplicationFollower::apply_may_sync(const ReplicationOperation& op) const {
  if (!plan_) return false;
  const ReplicationStaging& staging = plan_->staging;
  const auto* write = std::get_if<Action::Write>(&op.action.value);
  return staging.undurable.size() + 1 >= kDurableBatchFiles ||
         staging.undurable_bytes + (write ? write->src_len : 0) >= kDurableBatchBytes;
}

Result<ApplyOutcome, ReplicationFollowerError> ReplicationFollower::apply(
    const ReplicationOperation& op, std::span<const std::uint8_t> payload) {
  if (!plan_) return fail(ReplicationFollowerError(K::MissingManifest));
  FollowerPlan& p = *plan_;
  const ManifestOperation* front = front_of(p.manifest.ops);
  if (front == nullptr) return fail(ReplicationFollowerError(K::AlreadyComplete));
  const Kind expected = kind_of(*front);
  if (expected.value.index() != op.kind.value.index() ||
      kind_file_id(expected) != kind_file_id(op.kind)) {
    return fail(ReplicationFollowerError::invalid_kind(target_of(expected), target_of(op.kind)));
  }
  // Only the records the plan checked are applied: the leader serves each operation with the very
  // record its manifest names (a shrink with the narrowed one).
  if (const auto* update = std::get_if<Action::UpdateMetadata>(&op.action.value)) {
    if (!(update->kind == expected)) {
      return fail(
          ReplicationFollowerError::invalid_kind(target_of(expected), target_of(update->kind)));
    }
  } else if (!(op.kind == expected)) {
    return fail(ReplicationFollowerError::invalid_kind(target_of(expected), target_of(op.kind)));
  }
  const auto* write = std::get_if<Action::Write>(&op.action.value);
  if (p.expected_chunk_start) {
    const std::uint64_t at = *p.expected_chunk_start;
    if (!write) {
      return fail(ReplicationFollowerError::invalid_operation(
          "expected a chunk starting from " + std::to_string(at) +
          ", but received an operation with no chunk payload"));
    }
    if (write->chunk.start != at) {
      return fail(ReplicationFollowerError::invalid_operation(
          "expected a chunk starting from " + std::to_string(at) +
          ", but received one starting from " + std::to_string(write->chunk.start)));
    }
  }
  const KernelModel& model = transaction_->maintenance().view().model();
  const StoreFiles& files = kernel_->files();
  // A file fetched completely waits with the others until they are made durable together.
  auto record_checkpoint =
      [&](const FileId& id,
          const std::filesystem::path& path) -> Result<void, ReplicationFollowerError> {
    p.staging.undurable.emplace_back(id, path);
    if (const auto* w = std::get_if<Action::Write>(&op.action.value)) {
      p.staging.undurable_bytes += w->src_len;
    }
    if (p.staging.undurable.size() >= kDurableBatchFiles ||
        p.staging.undurable_bytes >= kDurableBatchBytes) {
      OSKEL_TRY(make_fetched_durable());
    }
    return {};
  };

  ApplyOutcome outcome = done();
  if (write) {
    const ByteRange chunk = write->chunk;
    const std::uint64_t src_len = write->src_len;
    const std::uint64_t width = chunk.end >= chunk.start ? chunk.end - chunk.start : 0;
    std::visit(Overload{
                   [&](const Kind::IngestBuf&) {
                     metrics().replication_apply_ingest_buf_write_bytes.add(width);
                   },
                   [&](const Kind::StableSpan&) {
                     metrics().replication_apply_stable_span_write_bytes.add(width);
                   },
                   [&](const Kind::StableSpanIndexSet&) {
                     metrics().replication_apply_index_set_write_bytes.add(width);
                   },
                   [&](const Kind::ColumnSpan&) {
                     metrics().replication_apply_column_span_write_bytes.add(width);
                   },
               },
               op.kind.value);
    // The leader's bytes must land exactly where the chunk says and never past the source.
    if (chunk.end < chunk.start || payload.size() != chunk.end - chunk.start) {
      return fail(ReplicationFollowerError::invalid_operation(
          "the payload of " + std::to_string(payload.size()) + " bytes does not fill the chunk " +
          std::to_string(chunk.start) + ".." + std::to_string(chunk.end)));
    }
    if (chunk.end > src_len) {
      return fail(ReplicationFollowerError::invalid_operation(
          "the chunk " + std::to_string(chunk.start) + ".." + std::to_string(chunk.end) +
          " ends past the source length " + std::to_string(src_len)));
    }
    const std::uint64_t end = chunk.end;
    // A span is copied whole: its record's size is the length of the file it describes.
    auto size_mismatch = [&](std::string_view what, const FileId& id, std::uint64_t size)
        -> Result<ApplyOutcome, ReplicationFollowerError> {
      return fail(ReplicationFollowerError::invalid_operation(
          std::string(what) + " " + file_id_text(id) + " is " + std::to_string(size) +
          " bytes long, but its source is " + std::to_string(src_len) + " bytes"));
    };

    // A span-like file copied through a temporary file: stable spans, index sets, column spans.
    auto copy_file = [&](std::vector<StagedFile>& table, const FileId& id,
                         const std::function<std::filesystem::path()>& final_path,
                         const std::function<Result<void, ReplicationFollowerError>(
                             const std::filesystem::path&)>& complete)
        -> Result<ApplyOutcome, ReplicationFollowerError> {
      auto it = find_by_id(table, id);
      if (it == table.end()) {
        if (chunk.start != 0) return need_from(0, src_len, 0);
        const std::filesystem::path temp = files.tmp_path();
        auto file = platform::File::open(temp, platform::OpenMode::kCreateNew);
        if (!file) return fail(ReplicationFollowerError(K::Create, std::move(file).error()));
        table.push_back(StagedFile{final_path(), id, StagingTempFile{temp, std::move(*file)}});
        it = table.end() - 1;
      } else if (!it->temp) {
        return fail(ReplicationFollowerError::operation_already_complete(id, it->path));
      }
      auto size = it->temp->file.size();
      if (!size) return fail(ReplicationFollowerError(K::Write, std::move(size).error()));
      if (*size != chunk.start) return need_from(*size, src_len, 0);
      if (auto w = it->temp->file.write_all(payload); !w) {
        return fail(ReplicationFollowerError(K::Write, std::move(w).error()));
      }
      if (end != src_len) return need_from(end, src_len, payload.size());
      OSKEL_TRY(finish_temp_file(*it));
      OSKEL_TRY(complete(it->path));
      OSKEL_TRY(record_checkpoint(id, it->path));
      return done();
    };

    auto result = std::visit(
        Overload{
            [&](const Kind::StableSpan& k) -> Result<ApplyOutcome, ReplicationFollowerError> {
              const FileId& id = k.span.file_id;
              if (!p.deleted_stable_spans.contains(id) && k.span.schema == Schema::Stream &&
                  model.stream.stable_span_by_id(id)) {
                return done();
              }
              if (src_len != k.span.file_size) return size_mismatch("stable span", id, k.span.file_size);
              return copy_file(
                  p.staging.stable_spans, id,
                  [&] {
                    return files.path_for(
                        range_name(k.span.physical_range.start, k.span.physical_range.end) +
                        ".span");
                  },
                  [&](const std::filesystem::path& path) -> Result<void, ReplicationFollowerError> {
                    StableSpanModel m = span_model(k.span, path);
                    p.fetched_span_models.push_back(m);
                    p.changes.push_back(span_record(Record::Action::Create, std::move(m)));
                    return {};
                  });
            },
            [&](const Kind::StableSpanIndexSet& k)
                -> Result<ApplyOutcome, ReplicationFollowerError> {
              const StableSpanSnapshot& s = k.index.source.span();
              std::optional<StableSpanModel> span;
              if (s.schema == Schema::Stream && !p.deleted_stable_spans.contains(s.file_id)) {
                span = model.stream.stable_span_by_id(s.file_id);
              }
              if (!span) {
                auto it = find_by_id(p.fetched_span_models, s.file_id);
                if (it != p.fetched_span_models.end()) span = *it;
              }
              // The leader named a span the follower neither holds nor fetched.
              if (!span) return fail(ReplicationFollowerError::stable_span_missing(s.file_id));
              return copy_file(
                  p.staging.index_sets, k.index.file_id,
                  [&] {
                    return files.path_for(range_name(s.physical_range.start, s.physical_range.end) +
                                          ".index");
                  },
                  [&](const std::filesystem::path& path) -> Result<void, ReplicationFollowerError> {
                    p.changes.push_back(
                        index_record(Record::Action::Create, *span,
                                     IndexSetModel{k.index.file_id, path, k.index.schema}));
                    return {};
                  });
            },
            [&](const Kind::ColumnSpan& k) -> Result<ApplyOutcome, ReplicationFollowerError> {
              const FileId& id = k.span.file_id;
              if (!p.deleted_column_spans.contains(id) && k.span.schema == Schema::Series &&
                  model.series.column_span_by_id(id)) {
                return done();
              }
              if (src_len != k.span.file_size) return size_mismatch("column span", id, k.span.file_size);
              return copy_file(
                  p.staging.column_spans, id,
                  [&] {
                    return files.path_for(
                        range_name(k.span.logical_range.start, k.span.logical_range.end) + ".cols");
                  },
                  [&](const std::filesystem::path& path) -> Result<void, ReplicationFollowerError> {
                    p.changes.push_back(
                        column_record(Record::Action::Create, column_model(k.span, path)));
                    return {};
                  });
            },
            [&](const Kind::IngestBuf& k) -> Result<ApplyOutcome, ReplicationFollowerError> {
              const FileId& id = k.buf.file_id;
              std::optional<IngestBufModel> local;
              if (!p.deleted_ingest_bufs.contains(id)) {
                local = lookup_local_ingest_buf(model, id, k.buf.schema);
              }
              if (local) {
                auto it = find_by_id(p.appended_ingest_bufs, id);
                if (it != p.appended_ingest_bufs.end() && !it->block) {
                  return fail(
                      ReplicationFollowerError::operation_already_complete(id, local->path));
                }
                if (it == p.appended_ingest_bufs.end()) {
                  auto stat = platform::stat_path(local->path);
                  if (!stat) return fail(ReplicationFollowerError(K::ReadMetadata, stat.error()));
                  if (stat->size >= src_len) return done();
                  LiveSet* live = kernel_->live_set();
                  std::shared_ptr<IngestBuf> buf;
                  if (live) {
                    auto guard = live->lock_ingest();
                    const QuarantineKey key = QuarantineKey::from_ingest_buf(*local);
                    buf = live->get_ingest_buf(guard, key);
                    if (!buf) {
                      auto opened = IngestBuf::open_writable(local->path);
                      if (!opened) {
                        return fail(
                            ReplicationFollowerError(K::IngestBufOpen, opened.error().to_error()));
                      }
                      buf = live->insert_ingest_buf(guard, *local, std::move(*opened));
                    }
                  }
                  if (!buf) {
                    return fail(ReplicationFollowerError(
                        K::IngestBufOpen,
                        Error(kGenericDomain, 0, "no live set holds the buffer")));
                  }
                  std::optional<DirectIngestBlock> block;
                  auto refusal = begin_direct_block(*buf, chunk.start, block);
                  if (!refusal) {
                    return fail(
                        ReplicationFollowerError(K::IngestBufAppend, refusal.error().to_error()));
                  }
                  if (*refusal) {
                    if (!(*refusal)->read_only) {
                      return need_from((*refusal)->committed_end, src_len, 0);
                    }
                    // A read-only copy cannot grow: the leader sends the whole buffer anew.
                    p.deleted_ingest_bufs.insert(id);
                    Record r;
                    r.action = Record::Action::Delete;
                    r.schema = local->schema;
                    r.file = Record::IngestBuf{*local, std::nullopt, std::nullopt};
                    p.changes.push_back(std::move(r));
                    return need_everything();
                  }
                  p.appended_ingest_bufs.push_back(
                      AppendedIngestBuf{*local, std::move(buf), std::move(block)});
                  it = p.appended_ingest_bufs.end() - 1;
                }
                const std::uint64_t at = it->buf->shared->committed_length() + it->block->written();
                if (at != chunk.start) return need_from(at, src_len, 0);
                if (auto w = it->block->write(payload); !w) {
                  return fail(ReplicationFollowerError(K::Write, w.error().to_error()));
                }
                if (end != src_len) return need_from(end, src_len, payload.size());
                DirectIngestBlock block = std::move(*it->block);
                it->block.reset();
                auto commit = block.complete();
                if (!commit) {
                  return fail(
                      ReplicationFollowerError(K::IngestBufCommit, commit.error().to_error()));
                }
                Record r;
                r.action = Record::Action::Append;
                r.schema = it->local.schema;
                r.file = Record::IngestBuf{it->local, IngestBufWriteState{*commit, nullptr},
                                           std::nullopt};
                p.changes.push_back(std::move(r));
                return done();
              }
              auto it = find_by_id(p.staging.ingest_bufs, id);
              if (it != p.staging.ingest_bufs.end() && !it->temp && !it->direct) {
                return fail(ReplicationFollowerError::operation_already_complete(id, it->path));
              }
              if (it == p.staging.ingest_bufs.end()) {
                if (chunk.start != 0) return need_from(0, src_len, 0);
                const std::filesystem::path path = files.tick_path(k.buf.tick.start);
                if (src_len == 0) {
                  // An empty source makes an empty buffer, created as such.
                  auto created = create_ingest_buf(path);
                  if (!created) {
                    return fail(
                        ReplicationFollowerError(K::IngestBufCreate, created.error().to_error()));
                  }
                  auto block = created->begin_direct_write(0);
                  if (!block) {
                    (void)platform::remove_file(path);
                    return fail(
                        ReplicationFollowerError(K::IngestBufCreate, block.error().to_error()));
                  }
                  p.staging.ingest_bufs.push_back(
                      StagedIngestBuf{path,
                                      id,
                                      {},
                                      std::make_shared<IngestBuf>(std::move(*created)),
                                      std::move(*block),
                                      {}});
                } else {
                  const std::filesystem::path temp = files.tmp_path();
                  auto file = platform::File::open(temp, platform::OpenMode::kCreateNew);
                  if (!file) {
                    return fail(ReplicationFollowerError(K::Create, std::move(file).error()));
                  }
                  p.staging.ingest_bufs.push_back(StagedIngestBuf{
                      path, id, {}, {}, {}, StagingTempFile{temp, std::move(*file)}});
                }
                it = p.staging.ingest_bufs.end() - 1;
              }
              if (it->direct) {
                DirectIngestBlock block = std::move(*it->direct);
                it->direct.reset();
                auto commit = block.complete();
                if (!commit) {
                  return fail(
                      ReplicationFollowerError(K::IngestBufCommit, commit.error().to_error()));
                }
                IngestBuf opened = std::move(*it->handle);
                it->handle.reset();
                p.changes.push_back(
                    created_buf(buf_model(k.buf, it->path), commit->length(), std::move(opened)));
                OSKEL_TRY(record_checkpoint(id, it->path));
                return done();
              }
              auto size = it->temp->file.size();
              if (!size) return fail(ReplicationFollowerError(K::Write, std::move(size).error()));
              if (*size != chunk.start) return need_from(*size, src_len, 0);
              if (auto w = it->temp->file.write_all(payload); !w) {
                return fail(ReplicationFollowerError(K::Write, std::move(w).error()));
              }
              if (end != src_len) return need_from(end, src_len, payload.size());
              StagingTempFile temp = std::move(*it->temp);
              it->temp.reset();
              OSKEL_TRY(close_temp_file(std::move(temp), it->path));
              // The copy is a buffer only when its blocks are whole: the leader serves committed
              // bytes alone.
              // The batch's sync makes the copy durable before anything names it.
              auto opened = IngestBuf::open_writable_unsynced(it->path);
              if (!opened) {
                return fail(
                    ReplicationFollowerError(K::IngestBufCreate, opened.error().to_error()));
              }
              if (opened->shared->committed_length() != src_len) {
                const std::uint64_t committed = opened->shared->committed_length();
                (void)opened->make_read_only();
                return fail(ReplicationFollowerError::invalid_operation(
                    "the ingest buffer " + file_id_text(id) + " holds " +
                    std::to_string(committed) + " committed bytes of the " +
                    std::to_string(src_len) + " sent"));
              }
              p.changes.push_back(created_buf(buf_model(k.buf, it->path), src_len,
                                              std::move(*opened)));
              OSKEL_TRY(record_checkpoint(id, it->path));
              return done();
            },
        },
        op.kind.value);
    if (!result) return fail(std::move(result).error());
    outcome = std::move(*result);
  } else if (const auto* update = std::get_if<Action::UpdateMetadata>(&op.action.value)) {
    const bool spans = std::holds_alternative<Kind::StableSpan>(op.kind.value) &&
                       std::holds_alternative<Kind::StableSpan>(update->kind.value);
    const bool columns = std::holds_alternative<Kind::ColumnSpan>(op.kind.value) &&
                         std::holds_alternative<Kind::ColumnSpan>(update->kind.value);
    if (!spans && !columns) {
      return fail(ReplicationFollowerError::invalid_operation(
          "metadata update from " + target_of(op.kind).debug() + " to " +
          target_of(update->kind).debug() + " is not supported"));
    }
    metrics().replication_apply_stable_span_update_metadata.add();
    if (spans) {
      const StableSpanSnapshot& now = std::get<Kind::StableSpan>(update->kind.value).span;
      const StableSpanSnapshot& s = std::get<Kind::StableSpan>(op.kind.value).span;
      if (s.schema == Schema::Stream) {
        if (auto local = model.stream.stable_span_by_id(s.file_id)) {
          p.updated_stable_spans.insert(s.file_id);
          p.changes.push_back(span_record(Record::Action::Shrink, *local, now.logical_range));
        }
      }
    } else {
      const ColumnSpanSnapshot& now = std::get<Kind::ColumnSpan>(update->kind.value).span;
      const ColumnSpanSnapshot& s = std::get<Kind::ColumnSpan>(op.kind.value).span;
      if (s.schema == Schema::Series) {
        if (auto local = model.series.column_span_by_id(s.file_id)) {
          p.updated_column_spans.insert(s.file_id);
          p.changes.push_back(column_record(Record::Action::Shrink, *local, now.logical_range));
        }
      }
    }
  } else {
    std::visit(
        Overload{
            [&](const Kind::IngestBuf& k) {
              metrics().replication_apply_ingest_buf_delete.add();
              const FileId& id = k.buf.file_id;
              erase_where(p.appended_ingest_bufs,
                          [&](const AppendedIngestBuf& e) { return e.local.file_id == id; });
              if (auto it = find_by_id(p.staging.ingest_bufs, id);
                  it != p.staging.ingest_bufs.end()) {
                if (it->temp) {
                  (void)it->temp->file.close();
                  (void)platform::remove_file(it->temp->path);
                  it->temp.reset();
                }
                it->direct.reset();
                if (it->handle) (void)it->handle->make_read_only();
                it->handle.reset();
                if (!p.staging.checkpoint_keeps(id)) (void)platform::remove_file(it->path);
                erase_where(p.staging.ingest_bufs,
                            [&](const StagedIngestBuf& e) { return e.file_id == id; });
                forget_undurable(p.staging, id);
              }
              if (auto local = lookup_local_ingest_buf(model, id, k.buf.schema);
                  local && !p.deleted_ingest_bufs.contains(id)) {
                p.deleted_ingest_bufs.insert(id);
                Record r;
                r.action = Record::Action::Delete;
                r.schema = local->schema;
                r.file = Record::IngestBuf{*local, std::nullopt, std::nullopt};
                p.changes.push_back(std::move(r));
              }
            },
            [&](const Kind::StableSpan& k) {
              metrics().replication_apply_stable_span_delete.add();
              const FileId& id = k.span.file_id;
              drop_staged(p.staging, p.staging.stable_spans, id);
              if (k.span.schema != Schema::Stream || p.deleted_stable_spans.contains(id)) return;
              if (auto local = model.stream.stable_span_by_id(id)) {
                p.deleted_stable_spans.insert(id);
                p.changes.push_back(span_record(Record::Action::Delete, *local));
              }
            },
            [&](const Kind::StableSpanIndexSet& k) {
              metrics().replication_apply_index_set_delete.add();
              const StableSpanSnapshot& s = k.index.source.span();
              drop_staged(p.staging, p.staging.index_sets, k.index.file_id);
              if (s.schema != Schema::Stream || p.deleted_index_sets.contains(k.index.file_id))
                return;
              if (auto local = model.stream.stable_span_by_id(s.file_id)) {
                p.deleted_index_sets.insert(k.index.file_id);
                if (local->index_set && local->index_set->file_id == k.index.file_id) {
                  IndexSetModel index_set = *local->index_set;
                  p.changes.push_back(
                      index_record(Record::Action::Delete, *local, std::move(index_set)));
                }
              }
            },
            [&](const Kind::ColumnSpan& k) {
              metrics().replication_apply_column_span_delete.add();
              const FileId& id = k.span.file_id;
              drop_staged(p.staging, p.staging.column_spans, id);
              if (k.span.schema != Schema::Series || p.deleted_column_spans.contains(id)) return;
              if (auto local = model.series.column_span_by_id(id)) {
                p.deleted_column_spans.insert(id);
                p.changes.push_back(column_record(Record::Action::Delete, *local));
              }
            },
        },
        op.kind.value);
  }

  if (const ApplyOutcome::NeedsPayload* needs = outcome.needs()) {
    p.expected_chunk_start =
        needs->start.kind == PayloadBound::Kind::Included ? needs->start.position : 0;
    return outcome;
  }
  p.expected_chunk_start.reset();
  (void)p.manifest.ops.pop_front();
  return outcome;
}

Result<void, ReplicationFollowerError> ReplicationFollower::finish() {
  if (done_ || !transaction_) return fail(ReplicationFollowerError(K::AlreadyComplete));
  if (!plan_) {
    OSKEL_TRY(transaction_->commit());
    done_ = true;
    return {};
  }
  FollowerPlan& p = *plan_;
  if (!p.manifest.ops.empty()) return fail(ReplicationFollowerError(K::Incomplete));
  // The store's metadata names only durable files.
  OSKEL_TRY(make_fetched_durable());
  FollowManifest m;
  m.replication_group = FileId::from_u128(p.manifest.replication_group.value);
  m.cluster_generation = p.manifest.cluster_generation;
  m.max_ingest_buf_ordering = p.manifest.max_ingest_buf_ordering;
  m.leader = p.manifest.leader;
  m.data_model = p.manifest.to_snapshot.model;
  m.write_model = p.manifest.to_snapshot.write_ops;
  for (const ManifestParam& param : p.manifest.params) {
    m.params.emplace_back(std::string(param.name.view()),
                          ParamValue(std::string(param.value.view())));
  }
  transaction_->set_manifest(std::move(m));
  transaction_->pending_operations() = 0;
  transaction_->applied() = std::move(p.changes);
  p.changes.clear();
  OSKEL_TRY(transaction_->commit());
  // The fetched files now belong to the store; the checkpoint has served its sync.
  p.staging.ingest_bufs.clear();
  p.staging.stable_spans.clear();
  p.staging.index_sets.clear();
  p.staging.column_spans.clear();
  if (p.staging.checkpoint) {
    const std::filesystem::path path = p.staging.checkpoint->path;
    p.staging.checkpoint.reset();
    (void)platform::remove_file(path);
  }
  plan_.reset();
  done_ = true;
  return {};
}

}  // namespace oskel::bytes
