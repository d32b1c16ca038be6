#include "oskel/bytes/store/replication/follower/replication_follower.h"

#include <algorithm>
#include <string>
#include <utility>

#include "follower_apply.h"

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

// Fetched files are made durable together once this many wait, or this many bytes: a sync of
// the file system also writes back whatever else waits there, so syncs are few, while a full
// sync cut by a crash keeps what it fetched up to its last batch, which stays small beside the
// sync (an exchange that merely ends keeps everything it fetched completely).
constexpr std::size_t kDurableBatchFiles = 1024;
constexpr std::uint64_t kDurableBatchBytes = 8ull << 20;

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
  // One view of the checkpoint serves every lookup.
  const std::optional<KeyValueReader> checkpoint = p.staging.checkpoint->reader();
  // The size of the complete copy the checkpoint names for `id`, with its path.
  auto recorded =
      [&](const FileId& id) -> std::optional<std::pair<std::filesystem::path, std::uint64_t>> {
    if (!checkpoint) return std::nullopt;
    auto path = FollowerCheckpoint::lookup(*checkpoint, id);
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
    p.changes.push_back(
        created_buf_record(buf_model(o.buf, file->first), o.src_len, std::move(*opened)));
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
            p.changes.insert(p.changes.end() - 1, deleted_buf_record(*local));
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

Result<void, ReplicationFollowerError> ReplicationFollower::note_fetched(
    const FileId& id, const std::filesystem::path& path, std::uint64_t bytes) {
  ReplicationStaging& staging = plan_->staging;
  staging.undurable.emplace_back(id, path);
  staging.undurable_bytes += bytes;
  if (staging.undurable.size() >= kDurableBatchFiles ||
      staging.undurable_bytes >= kDurableBatchBytes) {
    OSKEL_TRY(make_fetched_durable());
  }
  return {};
}

Result<ApplyOutcome, ReplicationFollowerError> ReplicationFollower::apply(
    const ReplicationOperation& op, std::span<const std::uint8_t> payload) {
  return apply(op, payload, std::nullopt);
}

bool ReplicationFollower::writes_buffer_whole(const ReplicationOperation& op) {
  const auto* write = std::get_if<Action::Write>(&op.action.value);
  return write != nullptr && std::holds_alternative<Kind::IngestBuf>(op.kind.value) &&
         write->src_len != 0 && write->chunk.start == 0 && write->chunk.end == write->src_len;
}

Result<std::optional<platform::File>> ReplicationFollower::write_unnamed(
    const std::filesystem::path& directory, std::span<const std::uint8_t> bytes) {
  auto unnamed = OSKEL_TRY(platform::File::create_unnamed(directory));
  if (!unnamed) return std::optional<platform::File>();
  OSKEL_TRY(unnamed->write_all(bytes));
  return unnamed;
}

const std::filesystem::path& ReplicationFollower::directory() const {
  return kernel_->files().directory;
}

Result<ApplyOutcome, ReplicationFollowerError> ReplicationFollower::apply(
    const ReplicationOperation& op, std::span<const std::uint8_t> payload,
    std::optional<platform::File> written) {
  if (!plan_) return fail(ReplicationFollowerError(K::MissingManifest));
  FollowerPlan& p = *plan_;
  OSKEL_TRY(check_planned_operation(p, op));
  // A file fetched completely waits with the others until they are made durable together.
  FollowerApply step(
      p, transaction_->maintenance().view().model(), kernel_->files(), kernel_->live_set(),
      [this](const FileId& id, const std::filesystem::path& path, std::uint64_t bytes) {
        return note_fetched(id, path, bytes);
      },
      std::move(written));
  ApplyOutcome outcome{ApplyOutcome::Applied{}};
  if (const auto* write = std::get_if<Action::Write>(&op.action.value)) {
    outcome = OSKEL_TRY(step.write(op.kind, FetchedChunk{write->chunk, write->src_len, payload}));
  } else if (const auto* update = std::get_if<Action::UpdateMetadata>(&op.action.value)) {
    OSKEL_TRY(step.update_metadata(op.kind, *update));
  } else {
    step.remove(op.kind);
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
