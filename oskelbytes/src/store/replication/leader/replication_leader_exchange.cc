// The leader's side of one snapshot exchange.

#include <string>
#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/overload.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

using K = ReplicationLeaderError::Kind;
using MO = ManifestOperation;

StoreMetrics& metrics() { return StoreMetrics::get(); }

// An operation of the exchange names a file the view does not hold (or not as named): the
// follower sent a manifest of its own, so this is the peer's fault and ends the exchange.
ReplicationLeaderError mismatch(K kind, const ReplicationFetchError& why) {
  return ReplicationLeaderError(kind, why.to_error());
}

// Manifest parameters are text, so a 128-bit value is formatted while a string value is passed on
// as it is.
std::vector<ManifestParam> params_of(const ReplicationSnapshot& snapshot) {
  std::vector<ManifestParam> out;
  for (const auto& [name, value] : snapshot.document_collections) {
    out.push_back(
        {ManifestText::owned(name), ManifestText::owned(std::holds_alternative<u128>(value)
                                                            ? format_u128(std::get<u128>(value))
                                                            : std::get<std::string>(value))});
  }
  return out;
}

// The total never shrinks: with a total of 10 and 4 left it stores {10, 4}. If no progress was set
// before, the total starts at the remaining count.
void set_progress(ExchangeHandle& handle, std::uint64_t remaining) {
  const auto before = handle.progress().value_or(ExchangeHandle::Progress{});
  handle.set_progress({std::max(before.total_ops, remaining), remaining});
}

Result<platform::File, Error> open_source(const std::filesystem::path& path) {
  return platform::File::open(path, platform::OpenMode::kRead);
}

}  // namespace

// Lists every file of the snapshot as a create operation, for a follower that shares no known
// starting point. The order of the loops is not the sending order; the sort at the end decides
// that.
std::vector<ManifestOperation> ReplicationLeader::full_sync_operations(
    const ReplicationSnapshot& snapshot) {
  std::vector<ManifestOperation> ops;
  for (const auto& [key, span] : snapshot.stable_spans)
    ops.emplace_back(MO::CreateStableSpan{span});
  for (const auto& [key, span] : snapshot.column_spans)
    ops.emplace_back(MO::CreateColumnSpan{span});
  for (const auto& [key, entry] : snapshot.ingest_bufs) {
    ops.emplace_back(MO::CreateIngestBuf{entry.buf, entry.length});
  }
  for (const auto& [key, index] : snapshot.index_sets) {
    ops.emplace_back(MO::CreateStableSpanIndexSet{index});
  }
  sort_manifest_operations(ops);
  return ops;
}

// Returns a null pointer both for an unknown follower and for one without a recorded snapshot;
// begin answers either with a full sync. The shared pointer keeps the snapshot alive after the
// lock is released.
Result<std::shared_ptr<const ReplicationSnapshot>, KernelError>
ReplicationLeader::follower_snapshot(Kernel& kernel, const InstanceId& follower) {
  LockedKernel locked(kernel);
  LeaderModel* model = locked->role.leader();
  if (!model) return fail(KernelError::not_leader("update_leader_state"));
  auto it = model->followers().find(follower);
  if (it == model->followers().end()) return std::shared_ptr<const ReplicationSnapshot>();
  return it->second.last_snapshot;
}

// Runs in two separate lock scopes. The first checks for cancellation and stores the report; the
// second attaches the snapshot that a later begin can diff against. If the follower's entry has
// gone in between, the snapshot is dropped and the call still succeeds.
Result<void, KernelError> ReplicationLeader::update_leader_state(
    Kernel& kernel, const LeaderModel::Exchange& exchange,
    std::shared_ptr<const FollowerReport> report,
    std::shared_ptr<const ReplicationSnapshot> snapshot) {
  OSKEL_TRY(update_leader_state(kernel, exchange, std::move(report)));
  LockedKernel locked(kernel);
  LeaderModel* model = locked->role.leader();
  if (!model) return fail(KernelError::not_leader("update_leader_state"));
  auto it = model->followers().find(exchange.follower);
  if (it != model->followers().end()) it->second.last_snapshot = std::move(snapshot);
  return {};
}

// Claims the follower's slot, captures the current state and chooses between no work, a diff and a
// full sync. An empty optional means the follower is already up to date, and no exchange object
// exists for it.
Result<std::optional<ReplicationLeader>, ReplicationLeaderError> ReplicationLeader::begin(
    std::shared_ptr<Kernel> kernel, const InstanceId& self, const InstanceId& follower,
    const std::optional<SnapshotNumber>& from_snapshot) {
  // Comes before the slot is claimed, so a node that is closed or not leading is turned away with
  // no exchange to forget.
  auto lead = LeadTransaction::begin(*kernel);
  if (!lead) return fail(ReplicationLeaderError(K::FollowerState, lead.error()));
  auto begun = begin_exchange(*kernel, follower);
  if (!begun) return fail(ReplicationLeaderError(K::FollowerState, begun.error()));
  // This request is refused too. A later one finds the cancelled handle, which begin_exchange
  // clears, and can then start.
  if (begun->running) {
    // A second request of the same follower: the running exchange stops at its next operation.
    begun->exchange.handle->cancel();
    lead->complete();
    return fail(ReplicationLeaderError(K::InProgress));
  }
  LeaderModel::Exchange exchange = begun->exchange;
  // Until the exchange is handed over, a failure forgets it again.
  auto give_up = [&](ReplicationLeaderError error) -> ReplicationLeaderError {
    {
      LockedKernel locked(*kernel);
      // The role may have been lost since the exchange began, and then there is no model left to
      // clean up.
      if (LeaderModel* model = locked->role.leader()) {
        ExchangeRegistry::maybe_sweep(*model);
        model->abandon_exchange(follower, exchange.handle.get());
      }
    }
    lead->complete();
    return error;
  };
  auto recorded = follower_snapshot(*kernel, follower);
  if (!recorded) return fail(give_up(ReplicationLeaderError(K::FollowerState, recorded.error())));
  // Captured from the lead transaction's own view, the same one that serve later looks files up
  // in, so the manifest and the served files describe one state.
  auto current = ReplicationSnapshot::capture(lead->view());
  if (!current) return fail(give_up(ReplicationLeaderError(K::BuildSnapshot, current.error())));
  auto snapshot = std::make_shared<const ReplicationSnapshot>(std::move(*current));

  ReplicationManifest manifest;
  manifest.leader = self;
  manifest.to_snapshot = snapshot->number;
  {
    LockedKernel locked(*kernel);
    LeaderModel* model = locked->role.leader();
    if (!model) {
      return fail(give_up(
          ReplicationLeaderError(K::LeaderState, KernelError::not_leader("update_leader_state"))));
    }
    manifest.replication_group = ReplicationGroupId{model->replication_group().to_u128()};
    manifest.cluster_generation = locked->metadata.read_cluster_generation();
    manifest.max_ingest_buf_ordering = locked->metadata.read_max_buf_ordering();
  }
  std::vector<ManifestOperation> ops;
  const std::shared_ptr<const ReplicationSnapshot>& last = *recorded;
  // A diff needs both sides to agree on the starting point. If the follower names a snapshot with
  // write_ops 40 but the leader recorded 38, or recorded none, the full sync branch runs.
  if (last && from_snapshot && last->number == *from_snapshot) {
    // Nothing to send, but the result is still recorded. That frees the active slot and renews
    // reported_at, so the sweep sees a recent report.
    if (*from_snapshot == snapshot->number) {
      auto report = std::make_shared<const FollowerReport>(
          FollowerReport{snapshot->number.model, snapshot->number.write_ops});
      if (auto r = update_leader_state(*kernel, exchange, std::move(report), snapshot); !r) {
        lead->complete();
        return fail(ReplicationLeaderError(K::ApplySnapshot, r.error()));
      }
      lead->complete();
      metrics().lead_transaction_complete.add();
      return std::optional<ReplicationLeader>();
    }
    auto diff = ReplicationSnapshot::build(*snapshot, *last,
                                           ReplicationSnapshotBuildOptions::deletes_only());
    if (!diff) {
      return fail(give_up(ReplicationLeaderError(K::BuildSnapshot, diff.error().to_error())));
    }
    manifest.is_full_sync = false;
    manifest.from_snapshot = *from_snapshot;
    for (const DocumentCollectionChange& c : diff->document_collections) {
      manifest.params.push_back({ManifestText::owned(c.name),
                                 ManifestText::owned(std::holds_alternative<u128>(c.value)
                                                         ? format_u128(std::get<u128>(c.value))
                                                         : std::get<std::string>(c.value))});
    }
    ops = std::move(diff->operations);
  } else {
    manifest.is_full_sync = true;
    // Kept in a full sync as well, so it may be empty or name a snapshot the leader could not
    // match.
    manifest.from_snapshot = from_snapshot;
    manifest.params = params_of(*snapshot);
    ops = full_sync_operations(*snapshot);
    metrics().replication_leader_full_sync.add();
  }
  manifest.ops = ManifestOperationQueue(ops.size());
  for (ManifestOperation& op : ops) manifest.ops.push_back(std::move(op));
  // Total and remaining start out equal, so 12 operations give {12, 12}.
  exchange.handle->set_progress({manifest.ops.size(), manifest.ops.size()});
  return std::optional<ReplicationLeader>(
      ReplicationLeader(std::move(kernel), std::move(*lead), std::move(exchange),
                        std::move(snapshot), std::move(manifest)));
}

ReplicationLeader::ReplicationLeader(std::shared_ptr<Kernel> kernel, LeadTransaction lead,
                                     LeaderModel::Exchange exchange,
                                     std::shared_ptr<const ReplicationSnapshot> snapshot,
                                     ReplicationManifest manifest)
    : kernel_(std::move(kernel)),
      lead_(std::move(lead)),
      exchange_(std::move(exchange)),
      snapshot_(std::move(snapshot)),
      manifest_(std::move(manifest)) {}

// Hands over the duty to finish the exchange. Setting other.done_ to true keeps the source's
// destructor from aborting an exchange that now belongs to this object.
ReplicationLeader::ReplicationLeader(ReplicationLeader&& other) noexcept
    : kernel_(std::move(other.kernel_)),
      lead_(std::move(other.lead_)),
      exchange_(std::move(other.exchange_)),
      snapshot_(std::move(other.snapshot_)),
      manifest_(std::move(other.manifest_)),
      taken_(other.taken_),
      done_(std::exchange(other.done_, true)),
      applied_(other.applied_) {
  // Moving from an optional leaves it engaged, so the source has to be emptied explicitly.
  other.lead_.reset();
}

// Dropping the object before apply_snapshot or abort counts as an abort, so the follower's slot
// does not stay taken.
ReplicationLeader::~ReplicationLeader() {
  if (!done_) abort();
}

// The pointer refers to this object's member, so it must not outlive the object, and
// accept_updated_manifest changes what it points to. Once next_operation has run, the queue is
// being consumed and the call fails.
Result<const ReplicationManifest*, ReplicationLeaderError> ReplicationLeader::manifest() const {
  if (taken_) return fail(ReplicationLeaderError(K::InProgress));
  return &manifest_;
}

// Replaces the planned operations with the follower's own list. It has to come before the first
// next_operation, and the manifest must name the same leader and replication group.
Result<void, ReplicationLeaderError> ReplicationLeader::accept_updated_manifest(
    ReplicationManifest manifest) {
  if (manifest.leader != manifest_.leader) {
    return fail(ReplicationLeaderError(K::InvalidManifestDifferentInstance));
  }
  if (manifest.replication_group != manifest_.replication_group) {
    return fail(ReplicationLeaderError(K::InvalidManifestDifferentGroup));
  }
  if (taken_ || done_) return fail(ReplicationLeaderError(K::InProgress));
  // The follower's manifest leads to the same state: only the operations and parameters change.
  manifest.to_snapshot = manifest_.to_snapshot;
  manifest.cluster_generation = manifest_.cluster_generation;
  manifest.max_ingest_buf_ordering = manifest_.max_ingest_buf_ordering;
  const auto before = exchange_.handle->progress().value_or(ExchangeHandle::Progress{});
  // The total only grows: a plan of 10 replaced by 6 operations gives {10, 6}, and one replaced by
  // 15 gives {15, 15}.
  exchange_.handle->set_progress(
      {std::max<std::uint64_t>(before.total_ops, manifest.ops.size()), manifest.ops.size()});
  manifest_ = std::move(manifest);
  return {};
}

// Callers repeat this until it returns an empty optional and then call apply_snapshot. An
// operation leaves the queue before it is served, so one that fails is not offered again.
Result<std::optional<ReplicationLeader::ServedOperation>, ReplicationLeaderError>
ReplicationLeader::next_operation() {
  // Checked on every call, which is how a cancel from a second request or from the sweep stops a
  // running exchange between two operations.
  if (exchange_.handle->cancelled()) return fail(ReplicationLeaderError(K::Cancelled));
  if (done_) return fail(ReplicationLeaderError(K::AlreadyComplete));
  // Set even when the queue turns out to be empty, so from the first call on the manifest can be
  // neither read nor replaced.
  taken_ = true;
  std::optional<ManifestOperation> op = manifest_.ops.pop_front();
  set_progress(*exchange_.handle, manifest_.ops.size());
  // The end of the queue does not finish the exchange: done_ stays false until apply_snapshot or
  // abort.
  if (!op) return std::optional<ServedOperation>();
  return std::optional<ServedOperation>(OSKEL_TRY(serve(*op)));
}

// Turns one manifest operation into an action for the follower, plus an open file where bytes have
// to be sent. Each file is looked up in the transaction's view rather than taken on the word of
// the operation, since the follower may have supplied the manifest.
Result<ReplicationLeader::ServedOperation, ReplicationLeaderError> ReplicationLeader::serve(
    const ManifestOperation& op) {
  const KernelReadTransaction& view = lead_->view();
  // Starts as a Delete without a source. Operations with no handler of their own below keep that
  // answer, and the last field is true just for the four create operations.
  ServedOperation out{{kind_of(op), Action{Action::Delete{}}}, std::nullopt,
                      op.is<MO::CreateIngestBuf>() || op.is<MO::CreateStableSpan>() ||
                          op.is<MO::CreateStableSpanIndexSet>() || op.is<MO::CreateColumnSpan>()};
  auto write_all = [&](Source source) -> Result<void, ReplicationLeaderError> {
    // Copied first because the source is moved away below while its length is still needed.
    const std::uint64_t length = source.length;
    out.operation.action = Action{Action::Write{length, ByteRange{0, length}}};
    out.source = std::move(source);
    return {};
  };
  auto buf_source = [&](const IngestBufSnapshot& buf,
                        std::uint64_t length) -> Result<Source, ReplicationLeaderError> {
    auto fetch = check_ingest_buf_fetch(view, buf.file_id, buf.schema, length);
    if (!fetch) return fail(std::move(fetch).error());
    // The view's committed length bounds what may be served.
    std::uint64_t committed = 0;
    // The file can be longer than what is committed. With 100 bytes on disk and 80 committed, a
    // request up to 90 is refused. Without a write state, the file's size is the bound.
    if (const IngestBufWriteState* st = view.write_states().find(buf.file_id)) {
      committed = st->committed_length();
    } else {
      auto size = fetch->file.size();
      if (!size) return fail(ReplicationLeaderError(K::ReadMetadata, std::move(size).error()));
      committed = *size;
    }
    if (length > committed) return fail(ReplicationLeaderError(K::InvalidChunkRange));
    return Source{std::move(fetch->file), length};
  };
  Result<void, ReplicationLeaderError> r = std::visit(
      Overload{
          [&](const MO::CreateIngestBuf& o) -> Result<void, ReplicationLeaderError> {
            return write_all(OSKEL_TRY(buf_source(o.buf, o.src_len)));
          },
          [&](const MO::AppendIngestBuf& o) -> Result<void, ReplicationLeaderError> {
            if (o.range.end < o.range.start)
              return fail(ReplicationLeaderError(K::InvalidChunkRange));
            // The source has to reach the end of the range, not just cover its size. For the range
            // 40 to 100 the buffer is checked for 100 bytes, and the action carries a total of 100
            // with that range.
            Source source = OSKEL_TRY(buf_source(o.buf, o.range.end));
            out.operation.action = Action{Action::Write{o.range.end, o.range}};
            out.source = std::move(source);
            return {};
          },
          [&](const MO::CreateStableSpan& o) -> Result<void, ReplicationLeaderError> {
            auto found = lookup_stable_span(view, o.span.file_id, o.span.schema);
            if (!found) return fail(std::move(found).error());
            auto file = open_source(found->span.path);
            if (!file)
              return fail(ReplicationLeaderError(K::StableSpanOpen, std::move(file).error()));
            // The length comes from the lookup's stat, whereas index sets and column spans take
            // theirs from the opened file.
            return write_all(Source{std::move(*file), found->stat.size});
          },
          [&](const MO::CreateStableSpanIndexSet& o) -> Result<void, ReplicationLeaderError> {
            return write_all(OSKEL_TRY(check_stable_span_fetch(view, o.index)));
          },
          [&](const MO::CreateColumnSpan& o) -> Result<void, ReplicationLeaderError> {
            return write_all(OSKEL_TRY(check_column_span_fetch(view, o.span)));
          },
          [&](const MO::ShrinkStableSpan&) -> Result<void, ReplicationLeaderError> {
            out.operation.kind = kind_of(op);
            // The operation ends up naming the span stored in the shrink operation, while the
            // action carries kind_of(op). The span is set last because out.operation.kind is still
            // the action's input on the next line.
            Kind before = Kind::StableSpan{op.as<MO::ShrinkStableSpan>().span};
            out.operation.action = Action{Action::UpdateMetadata{out.operation.kind}};
            out.operation.kind = std::move(before);
            return {};
          },
          [&](const MO::ShrinkColumnSpan&) -> Result<void, ReplicationLeaderError> {
            Kind before = Kind::ColumnSpan{op.as<MO::ShrinkColumnSpan>().span};
            out.operation.action = Action{Action::UpdateMetadata{kind_of(op)}};
            out.operation.kind = std::move(before);
            return {};
          },
          [&](const auto&) -> Result<void, ReplicationLeaderError> { return {}; },
      },
      op.value);
  if (!r) return fail(std::move(r).error());
  return out;
}

// Ends a successful exchange by recording the report and the snapshot for the follower. It is
// refused while operations are still queued, since the leader would otherwise note a state the
// follower has not been sent.
Result<void, ReplicationLeaderError> ReplicationLeader::apply_snapshot() {
  if (applied_ || done_) return fail(ReplicationLeaderError(K::AlreadyComplete));
  if (!manifest_.ops.empty()) return fail(ReplicationLeaderError(K::InProgress));
  // Both flags are set before the outcome is known, so a failed update cannot be retried and the
  // destructor does not abort on top of it.
  applied_ = true;
  done_ = true;
  auto report = std::make_shared<const FollowerReport>(
      FollowerReport{snapshot_->number.model, snapshot_->number.write_ops});
  auto r = update_leader_state(*kernel_, exchange_, std::move(report), snapshot_);
  // The transaction ends whether or not the update succeeded; the result only decides the error
  // and which metric is counted.
  lead_->complete();
  lead_.reset();
  if (!r) {
    metrics().lead_transaction_dirty_complete.add();
    return fail(ReplicationLeaderError(K::ApplySnapshot, r.error()));
  }
  metrics().lead_transaction_complete.add();
  metrics().replication_leader_commit.add();
  return {};
}

// Gives up an unfinished exchange: the follower's slot, report and snapshot are cleared, so its
// next request gets a full sync. Repeated calls, or one after apply_snapshot, do nothing.
void ReplicationLeader::abort() {
  if (done_) return;
  done_ = true;
  {
    LockedKernel locked(*kernel_);
    // Without the leader role there is no table to update, but the transaction is still completed
    // below.
    if (LeaderModel* model = locked->role.leader()) {
      ExchangeRegistry::maybe_sweep(*model);
      model->abandon_exchange(exchange_.follower, exchange_.handle.get());
    }
  }
  if (lead_) {
    lead_->complete();
    lead_.reset();
  }
  metrics().lead_transaction_dirty_complete.add();
  metrics().replication_leader_abort.add();
}

Result<std::vector<std::uint8_t>, ReplicationLeaderError> ReplicationLeader::read_payload(
    const Source& source, std::uint64_t start, std::uint64_t end) {
  // The end is exclusive. With a length of 100, 40 to 100 yields 60 bytes, 100 to 100 yields none,
  // and 40 to 101 is refused. The first test also keeps end - start from wrapping when sizing the
  // vector.
  if (end < start || end > source.length) return fail(ReplicationLeaderError(K::InvalidChunkRange));
  std::vector<std::uint8_t> out(end - start);
  OSKEL_TRY(read_payload_into(source, start, out));
  return out;
}

Result<void, ReplicationLeaderError> ReplicationLeader::read_payload_into(
    const Source& source, std::uint64_t start, std::span<std::uint8_t> out) {
  // Written as a subtraction because start plus size could overflow, and start is tested first so
  // that the difference cannot wrap. With a length of 100 and a start of 90, 20 bytes are refused
  // because only 10 are left.
  if (start > source.length || out.size() > source.length - start)
    return fail(ReplicationLeaderError(K::InvalidChunkRange));
  if (out.empty()) return {};
  auto r = source.file.read_exact_at(std::as_writable_bytes(out), start);
  if (!r) return fail(ReplicationLeaderError(K::ReadMetadata, std::move(r).error()));
  return {};
}

// Opens the index set of a stable span for sending. The span, its index set and the path all come
// from the view; the manifest entry only supplies the ids to match.
Result<ReplicationLeader::Source, ReplicationLeaderError>
ReplicationLeader::check_stable_span_fetch(const KernelReadTransaction& view,
                                           const IndexSetSnapshot& index) {
  const StableSpanSnapshot& s = index.source.span();
  // Checked before the lookup, which searches only the stream part of the model.
  if (s.schema != Schema::Stream) {
    return fail(ReplicationLeaderError::invalid_schema(schema_text(s.schema), "stable spans"));
  }
  auto span = view.model().stream.stable_span_by_id(s.file_id);
  if (!span)
    return fail(
        mismatch(K::IndexSetOpen, ReplicationFetchError::missing_stable_span(s.file_id.to_u128())));
  if (!span->index_set) {
    return fail(mismatch(K::IndexSetOpen, ReplicationFetchError::no_index_set()));
  }
  // The span may now have a different index set from the one named. Comparing ids keeps other
  // contents from being sent under the requested id.
  if (span->index_set->file_id != index.file_id) {
    return fail(mismatch(K::IndexSetOpen, ReplicationFetchError::index_set_mismatch()));
  }
  auto file = open_source(span->index_set->path);
  if (!file) return fail(ReplicationLeaderError(K::IndexSetOpen, std::move(file).error()));
  auto size = file->size();
  if (!size) return fail(ReplicationLeaderError(K::IndexSetOpen, std::move(size).error()));
  return Source{std::move(*file), *size};
}

Result<ReplicationLeader::Source, ReplicationLeaderError>
ReplicationLeader::check_column_span_fetch(const KernelReadTransaction& view,
                                           const ColumnSpanSnapshot& span) {
  // Column spans are searched for only in the series part of the model, so another schema is
  // rejected first.
  if (span.schema != Schema::Series) {
    return fail(ReplicationLeaderError::invalid_schema(schema_text(span.schema), "column spans"));
  }
  auto found = view.model().series.column_span_by_id(span.file_id);
  if (!found) {
    return fail(mismatch(K::ColumnSpanOpen,
                         ReplicationFetchError::missing_column_span(span.file_id.to_u128())));
  }
  // Uses the path from the view, not the one in the manifest entry, and takes the length to send
  // from the opened file.
  auto file = open_source(found->path);
  if (!file) return fail(ReplicationLeaderError(K::ColumnSpanOpen, std::move(file).error()));
  auto size = file->size();
  if (!size) return fail(ReplicationLeaderError(K::ColumnSpanOpen, std::move(size).error()));
  return Source{std::move(*file), *size};
}

}  // namespace oskel::bytes
