// The leader's look-ups of the files a follower fetches.

#include <string>
#include <utility>

#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

using K = ReplicationLeaderError::Kind;

// A fetch names a file the follower read from a snapshot; one the leader does not hold is the
// peer's fault (a ReplicationFetchError), which ends the exchange.

}  // namespace

Result<ReplicationLeader::IngestBufFetch, ReplicationLeaderError>
ReplicationLeader::check_ingest_buf_fetch(const KernelReadTransaction& view, const FileId& id,
                                          Schema schema, std::uint64_t length) {
  if (schema == Schema::Docs) {
    return fail(ReplicationLeaderError::invalid_schema("docs", "ingest buffers"));
  }
  const IngestBufModel* buf = view.model().ingest_buf(schema, id);
  if (!buf) {
    return fail(ReplicationLeaderError(
        K::IngestBufOpen, ReplicationFetchError::missing_ingest_buf(id.to_u128()).to_error()));
  }
  auto file = platform::File::open(buf->path, platform::OpenMode::kRead);
  if (!file) return fail(ReplicationLeaderError(K::IngestBufOpen, std::move(file).error()));
  return IngestBufFetch{*buf, std::move(*file), length};
}

Result<ReplicationLeader::StableSpanLookup, ReplicationLeaderError>
ReplicationLeader::lookup_stable_span(const KernelReadTransaction& view, const FileId& id,
                                      Schema schema) {
  if (schema != Schema::Stream) {
    return fail(ReplicationLeaderError::invalid_schema(schema_text(schema), "stable spans"));
  }
  auto span = view.model().stream.stable_span_by_id(id);
  if (!span) {
    return fail(ReplicationLeaderError(
        K::StableSpanOpen, ReplicationFetchError::missing_stable_span(id.to_u128()).to_error()));
  }
  auto stat = platform::stat_path(span->path);
  if (!stat) stat = platform::stat_path(span->path);
  if (!stat) return fail(ReplicationLeaderError(K::StableSpanOpen, std::move(stat).error()));
  return StableSpanLookup{std::move(*span), *stat};
}

}  // namespace oskel::bytes
