#pragma once

// The steps of a follower's apply of one leader operation (replication_follower.h): the check
// against the plan, then one application per action and kind of file, and the records the
// finished exchange hands the kernel. Each step changes only the plan it is given; a refused
// operation leaves it as it was.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/store/replication/follower/replication_follower.h"

namespace oskel::bytes {

class LiveSet;
struct StoreFiles;

// The records `finish` hands the kernel.
AppliedReplicationRecord created_buf_record(IngestBufModel model, std::uint64_t length,
                                            std::optional<IngestBuf> opened);
AppliedReplicationRecord deleted_buf_record(const IngestBufModel& local);
AppliedReplicationRecord span_record(AppliedReplicationRecord::Action action, StableSpanModel model,
                                     StableSpanLogicalRange range = {});
AppliedReplicationRecord column_record(AppliedReplicationRecord::Action action,
                                       ColumnSpanModel model, ColumnSpanLogicalRange range = {});
AppliedReplicationRecord index_record(AppliedReplicationRecord::Action action,
                                      StableSpanModel span, IndexSetModel index_set);

// The store's own record of the buffer `id` of `schema`, if it holds one.
std::optional<IngestBufModel> lookup_local_ingest_buf(const KernelModel& model, const FileId& id,
                                                      Schema schema);

template <class T>
auto find_by_id(std::vector<T>& v, const FileId& id) {
  return std::find_if(v.begin(), v.end(), [&](const T& e) { return e.file_id == id; });
}
inline auto find_by_id(std::vector<AppendedIngestBuf>& v, const FileId& id) {
  return std::find_if(v.begin(), v.end(),
                      [&](const AppendedIngestBuf& e) { return e.local.file_id == id; });
}

// Refuses an operation other than the one the plan expects next, or one that breaks off a
// chunked copy (AlreadyComplete once nothing is expected).
Result<void, ReplicationFollowerError> check_planned_operation(const FollowerPlan& plan,
                                                               const ReplicationOperation& op);

// The bytes of one Write: where they lie in the source and how long the source is.
struct FetchedChunk {
  ByteRange chunk;
  std::uint64_t src_len = 0;
  std::span<const std::uint8_t> payload;
};

// One operation's application to the plan, over the store's model and files. A file fetched
// completely is handed to `fetched`, which makes it durable with the others of its batch.
class FollowerApply {
 public:
  using Fetched = std::function<Result<void, ReplicationFollowerError>(
      const FileId&, const std::filesystem::path&, std::uint64_t)>;
  using Outcome = Result<ApplyOutcome, ReplicationFollowerError>;

  // `written`, when given, is a file without a name already holding the chunk's bytes, which a
  // copy of a whole new buffer takes instead of writing its own.
  FollowerApply(FollowerPlan& plan, const KernelModel& model, const StoreFiles& files,
                LiveSet* live, Fetched fetched, std::optional<platform::File> written = {})
      : p_(plan),
        model_(model),
        files_(files),
        live_(live),
        fetched_(std::move(fetched)),
        written_(std::move(written)) {}

  Outcome write(const Kind& kind, const FetchedChunk& c);
  Result<void, ReplicationFollowerError> update_metadata(const Kind& kind,
                                                         const Action::UpdateMetadata& update);
  void remove(const Kind& kind);

 private:
  Outcome write_stable_span(const Kind::StableSpan& k, const FetchedChunk& c);
  Outcome write_index_set(const Kind::StableSpanIndexSet& k, const FetchedChunk& c);
  Outcome write_column_span(const Kind::ColumnSpan& k, const FetchedChunk& c);
  Outcome write_ingest_buf(const Kind::IngestBuf& k, const FetchedChunk& c);
  // A span-like file copied through a temporary file: stable spans, index sets, column spans.
  Outcome copy_file(std::vector<StagedFile>& table, const FileId& id, const FetchedChunk& c,
                    const std::function<std::filesystem::path()>& final_path,
                    const std::function<void(const std::filesystem::path&)>& complete);
  // The leader's further bytes of a buffer the store holds, written as one direct block.
  Outcome append_local_buf(const IngestBufModel& local, const FetchedChunk& c);
  // Begins the block (none answered) or answers what the leader must send instead.
  Result<std::optional<ApplyOutcome>, ReplicationFollowerError> begin_append(
      const IngestBufModel& local, const FetchedChunk& c);
  // A buffer the store does not hold, copied whole.
  Outcome fetch_new_buf(const Kind::IngestBuf& k, const FetchedChunk& c);
  Result<void, ReplicationFollowerError> stage_new_buf(const Kind::IngestBuf& k,
                                                       const FetchedChunk& c);
  Outcome complete_empty_buf(const Kind::IngestBuf& k, StagedIngestBuf& staged,
                             const FetchedChunk& c);
  Outcome complete_fetched_buf(const Kind::IngestBuf& k, StagedIngestBuf& staged,
                               const FetchedChunk& c);
  // A buffer the store does not hold, sent in one chunk, written as an unnamed file; none when
  // there are no such files.
  Result<std::optional<ApplyOutcome>, ReplicationFollowerError> fetch_unnamed_buf(
      const Kind::IngestBuf& k, const FetchedChunk& c);
  Outcome adopt_fetched_buf(const Kind::IngestBuf& k, const std::filesystem::path& path,
                            const FetchedChunk& c, Result<IngestBuf, IngestBufError> opened);

  void remove_ingest_buf(const Kind::IngestBuf& k);
  void remove_stable_span(const Kind::StableSpan& k);
  void remove_index_set(const Kind::StableSpanIndexSet& k);
  void remove_column_span(const Kind::ColumnSpan& k);

  FollowerPlan& p_;
  const KernelModel& model_;
  const StoreFiles& files_;
  LiveSet* live_;
  Fetched fetched_;
  std::optional<platform::File> written_;
};

}  // namespace oskel::bytes
