/*
 * Applies one leader operation to a follower's plan, writing file bytes to disk on the way. The
 * operation is compared with the front of the manifest queue, and writes, metadata updates and
 * removals then branch on the kind of file. A copy may take several calls, so its progress lives
 * in the plan's staging tables and open append blocks, and a write answers either that it is
 * applied or which bytes must come next. Results are queued as records in the plan's changes. The
 * kernel model is only read here, so the plan's deleted sets tell which of its entries no longer
 * count.
 */
#include "follower_apply.h"

#include <string>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/replication/follower/manifest_checks.h"
#include "oskel/bytes/store/replication/snapshot/replication_target.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/hex.h"
#include "oskel/std/overload.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

namespace {

using K = ReplicationFollowerError::Kind;
using Record = AppliedReplicationRecord;
using Outcome = FollowerApply::Outcome;

StoreMetrics& metrics() { return StoreMetrics::get(); }

// Used to name both sides in error messages. The visit has no catch-all branch, so a new
// alternative in Kind that none of these lambdas accepts stops the build here.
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

// Walks both slices in order and skips empty slots, so the result is the first operation still
// present, or null when there is none. The pointer leads into the queue itself and must not be
// kept across a change to it.
const ManifestOperation* front_of(const ManifestOperationQueue& ops) {
  const auto [front, back] = ops.as_slices();
  for (const auto part : {front, back}) {
    for (const auto& op : part) {
      if (op) return &*op;
    }
  }
  return nullptr;
}

// Puts only the upper 64 bits of each bound into the name, 16 hex digits apiece: a start of (5 <<
// 64) + 7 contributes just the 5. Ranges that differ in their lower halves alone would share that
// part, and the random file id keeps their names apart. Two calls with the same range give
// different names, so a caller must keep the path it got.
std::string range_name(u128 start, u128 end) {
  return hex_padded(static_cast<std::uint64_t>(start >> 64), 16) + "_" +
         hex_padded(static_cast<std::uint64_t>(end >> 64), 16) + "." +
         file_id_hex(random_v4_file_id());
}

// Removes the entries `drop` selects (the entries are moved, never assigned: open blocks are not
// assignable).
template <class T, class Pred>
void erase_where(std::vector<T>& v, Pred drop) {
  std::vector<T> kept;
  kept.reserve(v.size());
  for (T& e : v) {
    // The predicate sees the entry before it is moved from, and the kept entries stay in their
    // order.
    if (!drop(e)) kept.push_back(std::move(e));
  }
  // After the swap the local vector holds the dropped entries, which are destroyed on return.
  v.swap(kept);
}

// The outcomes of one write procedure.
ApplyOutcome need_from(std::uint64_t n, std::uint64_t src_len, std::uint64_t written) {
  // Asks for the half-open range from n to src_len: with n = 4096 and src_len = 10000 the leader
  // sends bytes 4096 to 9999. The last value is how many bytes this call wrote, which is 0 when
  // the chunk was turned away.
  return {ApplyOutcome::NeedsPayload{PayloadBound::included(n), PayloadBound::excluded(src_len),
                                     written}};
}
// Unbounded on both sides, for the case where the local copy is given up and no offset of it
// matters any more.
ApplyOutcome need_everything() {
  return {ApplyOutcome::NeedsPayload{PayloadBound::unbounded(), PayloadBound::unbounded(), 0}};
}
ApplyOutcome done() { return {ApplyOutcome::Applied{}}; }

// Closes the temporary file and gives it its final name. Neither its bytes nor the name are
// durable yet: the file joins the staging's undurable files, which become durable together
// before the checkpoint or the store's metadata names any of them.
Result<void, ReplicationFollowerError> close_temp_file(StagingTempFile temp,
                                                       const std::filesystem::path& path) {
  // Closing comes before the rename so that an error reported by the close is seen while the file
  // still has its temporary name. On either failure the temporary file is removed as far as
  // possible, and the first error is the one reported.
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
  // Moving the value out leaves the optional engaged, so the reset is needed. An entry without a
  // temporary file is how copy_file recognizes a finished copy.
  StagingTempFile temp = std::move(*entry.temp);
  entry.temp.reset();
  return close_temp_file(std::move(temp), entry.path);
}

// Creates the temporary file a copy is written into.
Result<StagingTempFile, ReplicationFollowerError> create_temp_file(const StoreFiles& files) {
  const std::filesystem::path temp = files.tmp_path();
  auto file = platform::File::open(temp, platform::OpenMode::kCreateNew);
  if (!file) return fail(ReplicationFollowerError(K::Create, std::move(file).error()));
  return StagingTempFile{temp, std::move(*file)};
}

// Writes the chunk at the end of the temporary file. Answers what the leader must send next, or
// none once the source is complete.
Result<std::optional<ApplyOutcome>, ReplicationFollowerError> append_to_temp(
    StagingTempFile& temp, const FetchedChunk& c) {
  auto size = temp.file.size();
  if (!size) return fail(ReplicationFollowerError(K::Write, std::move(size).error()));
  // The file's own length is the record of progress. With 4096 bytes on disk, a chunk starting at
  // 8192 is not written, and the answer asks for 4096 onwards with 0 bytes written.
  if (*size != c.chunk.start) return std::optional(need_from(*size, c.src_len, 0));
  if (auto w = temp.file.write_all(c.payload); !w) {
    return fail(ReplicationFollowerError(K::Write, std::move(w).error()));
  }
  // check_chunk has already tied the payload's size to the chunk, so chunk.end is the new length
  // of the file. Chunk 4096..8192 of a 10000-byte source answers "from 8192, 4096 written".
  if (c.chunk.end != c.src_len) {
    return std::optional(need_from(c.chunk.end, c.src_len, c.payload.size()));
  }
  // An empty optional inside a successful result: the caller goes on to close and name the file.
  return std::optional<ApplyOutcome>();
}

// A file removed again in the same exchange is no longer one to make durable and name.
void forget_undurable(ReplicationStaging& staging, const FileId& id) {
  // Does nothing when the id is not listed, as for a copy that was still incomplete.
  std::erase_if(staging.undurable, [&](const auto& e) { return e.first == id; });
}

// Removes a staged copy and its file (a file the checkpoint records stays for a later sync).
void drop_staged(ReplicationStaging& staging, std::vector<StagedFile>& files, const FileId& id) {
  auto it = find_by_id(files, id);
  if (it == files.end()) return;
  // The temporary file goes first, then the final path is tried as well. For an unfinished copy
  // nothing may exist under that path yet, which is why the result of the removal is ignored.
  discard_temp_file(it->temp);
  if (!staging.checkpoint_keeps(id)) (void)platform::remove_file(it->path);
  // The id is used once more after this erase, so callers must pass one that does not refer into
  // the erased entry. They pass the id from the operation's kind.
  files.erase(it);
  forget_undurable(staging, id);
}

void count_write_bytes(const Kind& kind, std::uint64_t width) {
  // Adds to one counter per kind of file. The caller counts before it checks the chunk, so the
  // totals include chunks that are then refused.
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
             kind.value);
}

// The leader's bytes must land exactly where the chunk says and never past the source.
Result<void, ReplicationFollowerError> check_chunk(const FetchedChunk& c) {
  const ByteRange chunk = c.chunk;
  // The order of the bounds is tested first, because the unsigned subtraction would wrap for a
  // reversed chunk. Chunk 100..150 needs exactly 50 payload bytes; 40 or 60 are refused.
  if (chunk.end < chunk.start || c.payload.size() != chunk.end - chunk.start) {
    return fail(ReplicationFollowerError::invalid_operation(
        "the payload of " + std::to_string(c.payload.size()) + " bytes does not fill the chunk " +
        std::to_string(chunk.start) + ".." + std::to_string(chunk.end)));
  }
  // Ending exactly at the source length is allowed and marks the last chunk. An empty source
  // passes as chunk 0..0 with no payload.
  if (chunk.end > c.src_len) {
    return fail(ReplicationFollowerError::invalid_operation(
        "the chunk " + std::to_string(chunk.start) + ".." + std::to_string(chunk.end) +
        " ends past the source length " + std::to_string(c.src_len)));
  }
  return {};
}

// A span is copied whole: its record's size is the length of the file it describes.
Outcome size_mismatch(std::string_view what, const FileId& id, std::uint64_t size,
                      std::uint64_t src_len) {
  // Called before any byte is copied, so a mismatch leaves no temporary file behind.
  return fail(ReplicationFollowerError::invalid_operation(
      std::string(what) + " " + file_id_text(id) + " is " + std::to_string(size) +
      " bytes long, but its source is " + std::to_string(src_len) + " bytes"));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Record created_buf_record(IngestBufModel model, std::uint64_t length,
                          std::optional<IngestBuf> opened) {
  Record r;
  r.action = Record::Action::Create;
  r.schema = model.schema;
  // The record takes over the opened buffer along with its model, and its commit covers the given
  // length.
  r.file = Record::IngestBuf{
      std::move(model), IngestBufWriteState{IngestBufCommit(length), nullptr}, std::move(opened)};
  return r;
}

Record deleted_buf_record(const IngestBufModel& local) {
  Record r;
  r.action = Record::Action::Delete;
  r.schema = local.schema;
  // A deletion carries neither a write state nor an opened buffer, just the model as the store
  // holds it.
  r.file = Record::IngestBuf{local, std::nullopt, std::nullopt};
  return r;
}

// Callers that create or delete leave the range at its default; a shrink passes the narrowed
// logical range next to the otherwise unchanged local model.
Record span_record(Record::Action action, StableSpanModel model, StableSpanLogicalRange range) {
  Record r;
  r.action = action;
  r.schema = model.schema;
  r.file = Record::StableSpan{std::move(model), range};
  return r;
}

Record column_record(Record::Action action, ColumnSpanModel model, ColumnSpanLogicalRange range) {
  Record r;
  r.action = action;
  r.schema = model.schema;
  r.file = Record::ColumnSpan{std::move(model), range};
  return r;
}

Record index_record(Record::Action action, StableSpanModel span, IndexSetModel index_set) {
  Record r;
  r.action = action;
  // The schema comes from the span. The index set keeps its own schema inside its model, and the
  // two are separate values.
  r.schema = span.schema;
  r.file = Record::IndexSet{std::move(span), std::move(index_set)};
  return r;
}

// For a schema other than Stream and Series the answer is none, so a write of such a buffer is
// treated as new and its removal queues no record.
std::optional<IngestBufModel> lookup_local_ingest_buf(const KernelModel& model, const FileId& id,
                                                      Schema schema) {
  if (schema == Schema::Stream) return model.stream.ingest_buf_by_id(id);
  if (schema == Schema::Series) return model.series.series_buf_by_id(id);
  return std::nullopt;
}

// ---- the check against the plan -----------------------------------------------------------------

Result<void, ReplicationFollowerError> check_planned_operation(const FollowerPlan& p,
                                                               const ReplicationOperation& op) {
  // Only the front operation is acceptable, which makes the manifest's order the order of
  // application.
  const ManifestOperation* front = front_of(p.manifest.ops);
  if (front == nullptr) return fail(ReplicationFollowerError(K::AlreadyComplete));
  const Kind expected = kind_of(*front);
  // The alternative is compared before the id, so a column span cannot pass for a stable span that
  // has the same file id.
  if (expected.value.index() != op.kind.value.index() ||
      kind_file_id(expected) != kind_file_id(op.kind)) {
    return fail(ReplicationFollowerError::invalid_kind(target_of(expected), target_of(op.kind)));
  }
  // Only the records the plan checked are applied: the leader serves each operation with the very
  // record its manifest names (a shrink with the narrowed one).
  if (const auto* update = std::get_if<Action::UpdateMetadata>(&op.action.value)) {
    // For an update the manifest names the state after it. Until here op.kind was matched just by
    // alternative and file id, so it may still describe the state before: for a shrink from 0..100
    // to 20..100 the manifest must equal the record with 20..100.
    if (!(update->kind == expected)) {
      return fail(
          ReplicationFollowerError::invalid_kind(target_of(expected), target_of(update->kind)));
    }
  } else if (!(op.kind == expected)) {
    return fail(ReplicationFollowerError::invalid_kind(target_of(expected), target_of(op.kind)));
  }
  const auto* write = std::get_if<Action::Write>(&op.action.value);
  // While a start is expected, nothing but a write from exactly that offset passes. This is a hard
  // error, unlike the answer a writer gives for a misplaced chunk, which asks for other bytes.
  // Expecting 8192, both a deletion and a chunk from 4096 are refused. With no start expected, the
  // write procedures check the offset themselves.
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
  return {};
}

// ---- writes -------------------------------------------------------------------------------------

Outcome FollowerApply::write(const Kind& kind, const FetchedChunk& c) {
  const ByteRange chunk = c.chunk;
  // The width is computed before check_chunk has run, so a reversed chunk counts as 0 instead of a
  // wrapped, huge number.
  count_write_bytes(kind, chunk.end >= chunk.start ? chunk.end - chunk.start : 0);
  OSKEL_TRY(check_chunk(c));
  return std::visit(
      Overload{
          [&](const Kind::StableSpan& k) { return write_stable_span(k, c); },
          [&](const Kind::StableSpanIndexSet& k) { return write_index_set(k, c); },
          [&](const Kind::ColumnSpan& k) { return write_column_span(k, c); },
          [&](const Kind::IngestBuf& k) { return write_ingest_buf(k, c); },
      },
      kind.value);
}

// The table entry holds the state of the copy: no entry means not begun, an entry with a temporary
// file means in progress, and an entry without one means complete. Sources of 10000 bytes sent as
// 0..4096, 4096..8192 and 8192..10000 get two requests for more and then Applied. An empty source
// is complete with its first chunk, 0..0.
Outcome FollowerApply::copy_file(
    std::vector<StagedFile>& table, const FileId& id, const FetchedChunk& c,
    const std::function<std::filesystem::path()>& final_path,
    const std::function<void(const std::filesystem::path&)>& complete) {
  auto it = find_by_id(table, id);
  if (it == table.end()) {
    // A copy can begin only at offset 0. Nothing is created for a later chunk; the leader is asked
    // for the whole source.
    if (c.chunk.start != 0) return need_from(0, c.src_len, 0);
    StagingTempFile temp = OSKEL_TRY(create_temp_file(files_));
    // The temporary file exists before the entry is added, so a failed creation leaves the table
    // untouched. The final path is computed once, here, and stored, because its random part
    // differs on every call.
    table.push_back(StagedFile{final_path(), id, std::move(temp)});
    // The push may have reallocated the table, so the iterator is taken anew.
    it = table.end() - 1;
  } else if (!it->temp) {
    return fail(ReplicationFollowerError::operation_already_complete(id, it->path));
  }
  if (auto more = OSKEL_TRY(append_to_temp(*it->temp, c))) return *more;
  OSKEL_TRY(finish_temp_file(*it));
  // The change is queued only once the file has its final name. The callback must not alter the
  // table, since the entry's path is used again right after it.
  complete(it->path);
  OSKEL_TRY(fetched_(id, it->path, c.src_len));
  return done();
}

Outcome FollowerApply::write_stable_span(const Kind::StableSpan& k, const FetchedChunk& c) {
  const FileId& id = k.span.file_id;
  // A span the store already holds needs no copy, so the write succeeds without a change. The
  // deleted set has to be consulted because the model still lists spans removed earlier in this
  // exchange; without it, a span deleted and sent again would be skipped and then lost.
  if (!p_.deleted_stable_spans.contains(id) && k.span.schema == Schema::Stream &&
      model_.stream.stable_span_by_id(id)) {
    return done();
  }
  if (c.src_len != k.span.file_size) {
    return size_mismatch("stable span", id, k.span.file_size, c.src_len);
  }
  return copy_file(
      p_.staging.stable_spans, id, c,
      [&] {
        return files_.path_for(
            range_name(k.span.physical_range.start, k.span.physical_range.end) + ".span");
      },
      [&](const std::filesystem::path& path) {
        // One copy of the model stays in the plan so that an index set written later can find its
        // span, which the kernel model does not list yet. The copy is made before the model is
        // moved into the record.
        StableSpanModel m = span_model(k.span, path);
        p_.fetched_span_models.push_back(m);
        p_.changes.push_back(span_record(Record::Action::Create, std::move(m)));
      });
}

Outcome FollowerApply::write_index_set(const Kind::StableSpanIndexSet& k, const FetchedChunk& c) {
  const StableSpanSnapshot& s = k.index.source.span();
  // The span comes from the store unless it was deleted in this exchange, and otherwise from the
  // spans fetched so far. A new span must therefore be written completely before its index set.
  std::optional<StableSpanModel> span;
  if (s.schema == Schema::Stream && !p_.deleted_stable_spans.contains(s.file_id)) {
    span = model_.stream.stable_span_by_id(s.file_id);
  }
  if (!span) {
    auto it = find_by_id(p_.fetched_span_models, s.file_id);
    if (it != p_.fetched_span_models.end()) span = *it;
  }
  // The leader named a span the follower neither holds nor fetched.
  if (!span) return fail(ReplicationFollowerError::stable_span_missing(s.file_id));
  return copy_file(
      p_.staging.index_sets, k.index.file_id, c,
      [&] {
        return files_.path_for(range_name(s.physical_range.start, s.physical_range.end) +
                               ".index");
      },
      [&](const std::filesystem::path& path) {
        p_.changes.push_back(index_record(Record::Action::Create, *span,
                                          IndexSetModel{k.index.file_id, path, k.index.schema}));
      });
}

Outcome FollowerApply::write_column_span(const Kind::ColumnSpan& k, const FetchedChunk& c) {
  const FileId& id = k.span.file_id;
  // Same rule as for stable spans, with the Series side of the model: a span held and not deleted
  // here is already applied.
  if (!p_.deleted_column_spans.contains(id) && k.span.schema == Schema::Series &&
      model_.series.column_span_by_id(id)) {
    return done();
  }
  if (c.src_len != k.span.file_size) {
    return size_mismatch("column span", id, k.span.file_size, c.src_len);
  }
  return copy_file(
      p_.staging.column_spans, id, c,
      [&] {
        // Column files are named by the logical range, whereas stable spans and index sets use the
        // physical one.
        return files_.path_for(
            range_name(k.span.logical_range.start, k.span.logical_range.end) + ".cols");
      },
      [&](const std::filesystem::path& path) {
        p_.changes.push_back(column_record(Record::Action::Create, column_model(k.span, path)));
      });
}

Outcome FollowerApply::write_ingest_buf(const Kind::IngestBuf& k, const FetchedChunk& c) {
  std::optional<IngestBufModel> local;
  // A buffer deleted in this exchange counts as not held even though the model still has it. This
  // also sends a buffer that begin_append gave up as read-only to fetch_new_buf on its next write.
  if (!p_.deleted_ingest_bufs.contains(k.buf.file_id)) {
    local = lookup_local_ingest_buf(model_, k.buf.file_id, k.buf.schema);
  }
  if (local) return append_local_buf(*local, c);
  return fetch_new_buf(k, c);
}

// ---- appends to a buffer the store holds --------------------------------------------------------

Result<std::optional<ApplyOutcome>, ReplicationFollowerError> FollowerApply::begin_append(
    const IngestBufModel& local, const FetchedChunk& c) {
  auto stat = platform::stat_path(local.path);
  if (!stat) return fail(ReplicationFollowerError(K::ReadMetadata, stat.error()));
  // A local file at least as long as the source needs nothing: 10000 bytes on disk against a
  // source of 8192 answer Applied, with no record queued. This comes before the live set is
  // needed.
  if (stat->size >= c.src_len) return std::optional(done());
  std::shared_ptr<IngestBuf> buf;
  if (live_) {
    // The lock is held across the lookup, the opening and the insertion, so no other holder of it
    // can add the same buffer in between. It is released before the block begins.
    auto guard = live_->lock_ingest();
    const QuarantineKey key = QuarantineKey::from_ingest_buf(local);
    buf = live_->get_ingest_buf(guard, key);
    if (!buf) {
      auto opened = IngestBuf::open_writable(local.path);
      if (!opened) {
        return fail(ReplicationFollowerError(K::IngestBufOpen, opened.error().to_error()));
      }
      buf = live_->insert_ingest_buf(guard, local, std::move(*opened));
    }
  }
  // A null live_ ends up here, since there is then nowhere to get the buffer from.
  if (!buf) {
    return fail(ReplicationFollowerError(K::IngestBufOpen,
                                         ReplicationFollowerError(K::NoLiveSet).to_error()));
  }
  std::optional<DirectIngestBlock> block;
  // The result has two layers: an error means the attempt failed, while a value inside a success
  // is a refusal that says why and where the buffer ends. An empty one means the block has begun.
  auto refusal = begin_direct_block(*buf, c.chunk.start, block);
  if (!refusal) {
    return fail(ReplicationFollowerError(K::IngestBufAppend, refusal.error().to_error()));
  }
  if (*refusal) {
    if (!(*refusal)->read_only) {
      // The buffer can grow, just not from this offset, so the leader is asked to continue at the
      // committed end.
      return std::optional(need_from((*refusal)->committed_end, c.src_len, 0));
    }
    // A read-only copy cannot grow: the leader sends the whole buffer anew.
    p_.deleted_ingest_bufs.insert(local.file_id);
    // The deletion is queued now, ahead of the creation that the fresh copy will queue once it is
    // complete.
    p_.changes.push_back(deleted_buf_record(local));
    return std::optional(need_everything());
  }
  // Added last, after every refusal is ruled out, because append_local_buf takes the final element
  // as the one just begun. The entry keeps the buffer alive for as long as its block is open.
  p_.appended_ingest_bufs.push_back(AppendedIngestBuf{local, std::move(buf), std::move(block)});
  return std::optional<ApplyOutcome>();
}

Outcome FollowerApply::append_local_buf(const IngestBufModel& local, const FetchedChunk& c) {
  const FileId& id = local.file_id;
  auto it = find_by_id(p_.appended_ingest_bufs, id);
  // An entry whose block is gone belongs to an append that was already brought to its end.
  if (it != p_.appended_ingest_bufs.end() && !it->block) {
    return fail(ReplicationFollowerError::operation_already_complete(id, local.path));
  }
  if (it == p_.appended_ingest_bufs.end()) {
    if (auto answer = OSKEL_TRY(begin_append(local, c))) return *answer;
    it = p_.appended_ingest_bufs.end() - 1;
  }
  // The committed length does not include the open block, so the next source offset is the sum:
  // 4096 committed plus 2048 written gives 6144.
  const std::uint64_t at = it->buf->shared->committed_length() + it->block->written();
  if (at != c.chunk.start) return need_from(at, c.src_len, 0);
  if (auto w = it->block->write(c.payload); !w) {
    return fail(ReplicationFollowerError(K::Write, w.error().to_error()));
  }
  // The block stays open in the plan between calls, and nothing is committed until the source's
  // last byte has arrived.
  if (c.chunk.end != c.src_len) return need_from(c.chunk.end, c.src_len, c.payload.size());
  // Taken out of the entry before completion, so that a repeated write finds no block and is
  // refused.
  DirectIngestBlock block = std::move(*it->block);
  it->block.reset();
  auto commit = block.complete();
  if (!commit) {
    return fail(ReplicationFollowerError(K::IngestBufCommit, commit.error().to_error()));
  }
  Record r;
  r.action = Record::Action::Append;
  r.schema = it->local.schema;
  // No opened buffer goes with an append, because the live set already holds it.
  r.file = Record::IngestBuf{it->local, IngestBufWriteState{*commit, nullptr}, std::nullopt};
  p_.changes.push_back(std::move(r));
  return done();
}

// ---- buffers fetched whole ----------------------------------------------------------------------

Result<void, ReplicationFollowerError> FollowerApply::stage_new_buf(const Kind::IngestBuf& k,
                                                                    const FetchedChunk& c) {
  const FileId& id = k.buf.file_id;
  const std::filesystem::path path = files_.tick_path(k.buf.tick.start);
  // An entry gets either a temporary file, for a source with bytes, or a buffer with a direct
  // block, for an empty one. fetch_new_buf tells the two apart by which is set, and an entry with
  // neither is complete.
  if (c.src_len != 0) {
    StagingTempFile temp = OSKEL_TRY(create_temp_file(files_));
    p_.staging.ingest_bufs.push_back(StagedIngestBuf{path, id, {}, {}, {}, std::move(temp)});
    return {};
  }
  // An empty source makes an empty buffer, created as such.
  auto created = create_ingest_buf(path);
  if (!created) {
    return fail(ReplicationFollowerError(K::IngestBufCreate, created.error().to_error()));
  }
  // A block of no bytes at offset 0, which complete_empty_buf commits in the same call.
  auto block = created->begin_direct_write(0);
  if (!block) {
    (void)platform::remove_file(path);
    return fail(ReplicationFollowerError(K::IngestBufCreate, block.error().to_error()));
  }
  p_.staging.ingest_bufs.push_back(StagedIngestBuf{
      path, id, {}, std::make_shared<IngestBuf>(std::move(*created)), std::move(*block), {}});
  return {};
}

Outcome FollowerApply::fetch_new_buf(const Kind::IngestBuf& k, const FetchedChunk& c) {
  const FileId& id = k.buf.file_id;
  auto it = find_by_id(p_.staging.ingest_bufs, id);
  if (it != p_.staging.ingest_bufs.end() && !it->temp && !it->direct) {
    return fail(ReplicationFollowerError::operation_already_complete(id, it->path));
  }
  if (it == p_.staging.ingest_bufs.end()) {
    if (c.chunk.start != 0) return need_from(0, c.src_len, 0);
    // A non-empty source that fits in one chunk first tries the unnamed file. If that answers
    // none, the same chunk goes on through a temporary file below, so the leader need not send it
    // again.
    if (c.src_len != 0 && c.chunk.end == c.src_len) {
      if (auto fetched = OSKEL_TRY(fetch_unnamed_buf(k, c))) return *fetched;
    }
    OSKEL_TRY(stage_new_buf(k, c));
    it = p_.staging.ingest_bufs.end() - 1;
  }
  // A direct block is set only for an empty source, so there are no bytes to append.
  if (it->direct) return complete_empty_buf(k, *it, c);
  if (auto more = OSKEL_TRY(append_to_temp(*it->temp, c))) return *more;
  return complete_fetched_buf(k, *it, c);
}

// A buffer sent in one chunk is written without a name, named once whole, and kept open as the
// buffer: one naming and no reopening and reading back for each of the many small files of a
// full sync. None when the file system offers no unnamed file: the copy then takes the way of one
// that comes in pieces.
Result<std::optional<ApplyOutcome>, ReplicationFollowerError> FollowerApply::fetch_unnamed_buf(
    const Kind::IngestBuf& k, const FetchedChunk& c) {
  // The exchange empties the member, so a file handed in is used at most once. Its bytes are not
  // compared with the payload here: the caller must have written exactly this chunk into it.
  std::optional<platform::File> written = std::exchange(written_, std::nullopt);
  if (!written) {
    auto unnamed = platform::File::create_unnamed(files_.directory);
    if (!unnamed) return fail(ReplicationFollowerError(K::Create, std::move(unnamed).error()));
    // Nothing has been staged at this point, so the caller can start over with a temporary file.
    if (!*unnamed) return std::optional<ApplyOutcome>();
    written = std::move(**unnamed);
    if (auto w = written->write_all(c.payload); !w) {
      return fail(ReplicationFollowerError(K::Write, std::move(w).error()));
    }
  }
  platform::File file = std::move(*written);
  const std::filesystem::path path = files_.tick_path(k.buf.tick.start);
  // The bytes are all in the file before it gets a name, so the path does not show a partly
  // written buffer.
  if (auto l = file.link_as(path); !l) {
    return fail(ReplicationFollowerError(K::Rename, std::move(l).error()));
  }
  // Staged as complete, with neither temporary file nor block. The entry lets remove_ingest_buf
  // find the named file if the buffer is deleted later in the exchange.
  p_.staging.ingest_bufs.push_back(StagedIngestBuf{path, k.buf.file_id, {}, {}, {}, {}});
  // The scan reads the payload in memory while the open file becomes the buffer, which holds only
  // as long as both contain the same bytes.
  auto opened = adopt_scanned_ingest_buf(path, std::move(file), c.payload,
                                         scan_ingest_buffer_bytes(c.payload));
  return adopt_fetched_buf(k, path, c, std::move(opened));
}

Outcome FollowerApply::complete_empty_buf(const Kind::IngestBuf& k, StagedIngestBuf& staged,
                                          const FetchedChunk& c) {
  DirectIngestBlock block = std::move(*staged.direct);
  staged.direct.reset();
  auto commit = block.complete();
  if (!commit) {
    return fail(ReplicationFollowerError(K::IngestBufCommit, commit.error().to_error()));
  }
  // The block is completed before its buffer is moved out of the shared handle and into the
  // record.
  IngestBuf opened = std::move(*staged.handle);
  staged.handle.reset();
  p_.changes.push_back(
      created_buf_record(buf_model(k.buf, staged.path), commit->length(), std::move(opened)));
  OSKEL_TRY(fetched_(k.buf.file_id, staged.path, c.src_len));
  return done();
}

Outcome FollowerApply::complete_fetched_buf(const Kind::IngestBuf& k, StagedIngestBuf& staged,
                                            const FetchedChunk& c) {
  StagingTempFile temp = std::move(*staged.temp);
  staged.temp.reset();
  OSKEL_TRY(close_temp_file(std::move(temp), staged.path));
  // The copy is a buffer only when its blocks are whole: the leader serves committed bytes
  // alone. The batch's sync makes the copy durable before anything names it. A copy sent in one
  // chunk is that chunk's bytes, scanned where they are instead of read back from the file.
  const bool whole = c.chunk.start == 0 && c.chunk.end == c.src_len;
  // A whole chunk gets here only when no unnamed file was available. For a copy in pieces the
  // payload is just the last one, such as 4096..6000 of 6000, so the file itself has to be read.
  auto opened =
      whole ? open_scanned_ingest_buf(staged.path, scan_ingest_buffer_bytes(c.payload))
            : IngestBuf::open_writable_unsynced(staged.path);
  return adopt_fetched_buf(k, staged.path, c, std::move(opened));
}

// Takes a complete copy opened as a buffer into the plan, once it holds every byte sent.
Outcome FollowerApply::adopt_fetched_buf(const Kind::IngestBuf& k,
                                         const std::filesystem::path& path, const FetchedChunk& c,
                                         Result<IngestBuf, IngestBufError> opened) {
  const FileId& id = k.buf.file_id;
  if (!opened) {
    return fail(ReplicationFollowerError(K::IngestBufCreate, opened.error().to_error()));
  }
  // Opening can succeed on a copy whose blocks do not account for all its bytes. If 10000 bytes
  // were sent and 9000 count as committed, the copy is refused and no creation is queued.
  if (opened->shared->committed_length() != c.src_len) {
    const std::uint64_t committed = opened->shared->committed_length();
    (void)opened->make_read_only();
    return fail(ReplicationFollowerError::invalid_operation(
        "the ingest buffer " + file_id_text(id) + " holds " + std::to_string(committed) +
        " committed bytes of the " + std::to_string(c.src_len) + " sent"));
  }
  p_.changes.push_back(created_buf_record(buf_model(k.buf, path), c.src_len, std::move(*opened)));
  OSKEL_TRY(fetched_(id, path, c.src_len));
  return done();
}

// ---- metadata updates ---------------------------------------------------------------------------

Result<void, ReplicationFollowerError> FollowerApply::update_metadata(
    const Kind& kind, const Action::UpdateMetadata& update) {
  // The old and the new record must be of the same kind, and only stable and column spans can be
  // updated; a buffer or an index set on either side is an error.
  const bool spans = std::holds_alternative<Kind::StableSpan>(kind.value) &&
                     std::holds_alternative<Kind::StableSpan>(update.kind.value);
  const bool columns = std::holds_alternative<Kind::ColumnSpan>(kind.value) &&
                       std::holds_alternative<Kind::ColumnSpan>(update.kind.value);
  if (!spans && !columns) {
    return fail(ReplicationFollowerError::invalid_operation(
        "metadata update from " + target_of(kind).debug() + " to " +
        target_of(update.kind).debug() + " is not supported"));
  }
  metrics().replication_apply_stable_span_update_metadata.add();
  if (spans) {
    const StableSpanSnapshot& now = std::get<Kind::StableSpan>(update.kind.value).span;
    const StableSpanSnapshot& s = std::get<Kind::StableSpan>(kind.value).span;
    if (s.schema != Schema::Stream) return {};
    // A span the store does not hold is passed over as a success, with no record. For a held one
    // the file stays as it is: the record pairs the local model with the new logical range.
    if (auto local = model_.stream.stable_span_by_id(s.file_id)) {
      p_.updated_stable_spans.insert(s.file_id);
      p_.changes.push_back(span_record(Record::Action::Shrink, *local, now.logical_range));
    }
    return {};
  }
  const ColumnSpanSnapshot& now = std::get<Kind::ColumnSpan>(update.kind.value).span;
  const ColumnSpanSnapshot& s = std::get<Kind::ColumnSpan>(kind.value).span;
  if (s.schema != Schema::Series) return {};
  // Handled like stable spans, against the Series side of the model.
  if (auto local = model_.series.column_span_by_id(s.file_id)) {
    p_.updated_column_spans.insert(s.file_id);
    p_.changes.push_back(column_record(Record::Action::Shrink, *local, now.logical_range));
  }
  return {};
}

// ---- deletions ----------------------------------------------------------------------------------

void FollowerApply::remove(const Kind& kind) {
  std::visit(Overload{
                 [&](const Kind::IngestBuf& k) { remove_ingest_buf(k); },
                 [&](const Kind::StableSpan& k) { remove_stable_span(k); },
                 [&](const Kind::StableSpanIndexSet& k) { remove_index_set(k); },
                 [&](const Kind::ColumnSpan& k) { remove_column_span(k); },
             },
             kind.value);
}

// A buffer can be present in three places, and each is cleared on its own: an open append, a
// staged copy and the store's model. Finding it in none of them is not an error.
void FollowerApply::remove_ingest_buf(const Kind::IngestBuf& k) {
  metrics().replication_apply_ingest_buf_delete.add();
  const FileId& id = k.buf.file_id;
  erase_where(p_.appended_ingest_bufs,
              [&](const AppendedIngestBuf& e) { return e.local.file_id == id; });
  if (auto it = find_by_id(p_.staging.ingest_bufs, id); it != p_.staging.ingest_bufs.end()) {
    discard_temp_file(it->temp);
    // The open block is dropped before its buffer is made read-only and released.
    it->direct.reset();
    if (it->handle) (void)it->handle->make_read_only();
    it->handle.reset();
    if (!p_.staging.checkpoint_keeps(id)) (void)platform::remove_file(it->path);
    // The iterator is invalid from here on. The id stays usable because it belongs to the
    // operation, not to the staged entry.
    erase_where(p_.staging.ingest_bufs, [&](const StagedIngestBuf& e) { return e.file_id == id; });
    forget_undurable(p_.staging, id);
  }
  // The deleted set guards against a second Delete record, for instance after begin_append has
  // already given up the same buffer as read-only.
  if (auto local = lookup_local_ingest_buf(model_, id, k.buf.schema);
      local && !p_.deleted_ingest_bufs.contains(id)) {
    p_.deleted_ingest_bufs.insert(id);
    p_.changes.push_back(deleted_buf_record(*local));
  }
}

void FollowerApply::remove_stable_span(const Kind::StableSpan& k) {
  metrics().replication_apply_stable_span_delete.add();
  const FileId& id = k.span.file_id;
  drop_staged(p_.staging, p_.staging.stable_spans, id);
  // The staged copy is dropped whatever the schema, but a Delete record needs a Stream span that
  // the store holds and that was not deleted before in this exchange.
  if (k.span.schema != Schema::Stream || p_.deleted_stable_spans.contains(id)) return;
  if (auto local = model_.stream.stable_span_by_id(id)) {
    p_.deleted_stable_spans.insert(id);
    p_.changes.push_back(span_record(Record::Action::Delete, *local));
  }
}

void FollowerApply::remove_index_set(const Kind::StableSpanIndexSet& k) {
  metrics().replication_apply_index_set_delete.add();
  const StableSpanSnapshot& s = k.index.source.span();
  drop_staged(p_.staging, p_.staging.index_sets, k.index.file_id);
  if (s.schema != Schema::Stream || p_.deleted_index_sets.contains(k.index.file_id)) return;
  if (auto local = model_.stream.stable_span_by_id(s.file_id)) {
    p_.deleted_index_sets.insert(k.index.file_id);
    // The record is queued only if the span still names this very index set. If it has none or a
    // different one, the id is just remembered as deleted.
    if (local->index_set && local->index_set->file_id == k.index.file_id) {
      IndexSetModel index_set = *local->index_set;
      p_.changes.push_back(index_record(Record::Action::Delete, *local, std::move(index_set)));
    }
  }
}

void FollowerApply::remove_column_span(const Kind::ColumnSpan& k) {
  metrics().replication_apply_column_span_delete.add();
  const FileId& id = k.span.file_id;
  drop_staged(p_.staging, p_.staging.column_spans, id);
  // Follows remove_stable_span, with Series as the schema whose spans the model can list.
  if (k.span.schema != Schema::Series || p_.deleted_column_spans.contains(id)) return;
  if (auto local = model_.series.column_span_by_id(id)) {
    p_.deleted_column_spans.insert(id);
    p_.changes.push_back(column_record(Record::Action::Delete, *local));
  }
}

}  // namespace oskel::bytes
