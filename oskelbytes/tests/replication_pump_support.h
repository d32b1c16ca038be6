#pragma once

// Two stores in one process joined the way the snapshots channel joins a follower to its leader:
// every manifest and operation crosses as JSON text and is read back before the other side sees
// it, in the order of an exchange (request, manifest, planned manifest, then each operation with
// its bytes, the follower asking for the rest of a file until it has all of it, then completion).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes::pump {

namespace fs = std::filesystem;

// How one exchange ended.
struct ExchangeResult {
  bool up_to_date = false;
  bool full_sync = false;
  std::size_t operations = 0;
  std::uint64_t bytes_served = 0;
  // The first failure, as "<side>: <message>"; empty when the exchange completed.
  std::string failure;
};

// Every text that crossed, in order.
using Transcript = std::vector<std::string>;

inline std::string failure_text(const Error& e) { return e.full_message(); }

// The byte range a NeedsPayload asks for, within a source of `length` bytes.
inline ByteRange requested(const ApplyOutcome::NeedsPayload& n, std::uint64_t length) {
  auto pos = [](const PayloadBound& b, std::uint64_t unbounded) -> std::uint64_t {
    switch (b.kind) {
      case PayloadBound::Kind::Included: return b.position;
      case PayloadBound::Kind::Excluded: return b.position + 1;
      case PayloadBound::Kind::Unbounded: break;
    }
    return unbounded;
  };
  ByteRange r;
  r.start = pos(n.start, 0);
  r.end = n.end.kind == PayloadBound::Kind::Included   ? n.end.position + 1
          : n.end.kind == PayloadBound::Kind::Excluded ? n.end.position
                                                       : length;
  return r;
}

struct PumpOptions {
  // The largest piece of a file sent at once.
  std::uint64_t piece = 1 << 20;
  // Stop the exchange (both sides dropped without completion) after this many operations.
  std::optional<std::size_t> cut_after;
  Transcript* transcript = nullptr;
};

// One exchange between the two stores.
inline ExchangeResult exchange(Store& leader, Store& follower, const PumpOptions& options = {}) {
  ExchangeResult out;
  auto log = [&](const std::string& text) {
    if (options.transcript) options.transcript->push_back(text);
  };
  auto from = follower_snapshot_number(follower.kernel());
  // BeginExchangeRequest: the follower's last snapshot and its instance.
  std::string request = "{\"from_snapshot\":";
  if (from) {
    append_json(request, *from);
  } else {
    request += "null";
  }
  request += ",\"for_instance\":";
  append_json_identifier(request, follower.instance_id());
  request += ",\"compression\":0}";
  log(request);
  std::optional<SnapshotNumber> from_read;
  if (from) {
    std::string text;
    append_json(text, *from);
    json::JsonPullReader r(text);
    from_read = read_snapshot_number(r, "struct FollowerSnapshotNumber").value();
  }
  auto begun = leader.begin_leader_exchange(follower.instance_id(), from_read);
  if (!begun) {
    out.failure = "leader: " + failure_text(begun.error().to_error());
    return out;
  }
  auto follower_side = follower.begin_replication_follower(leader.instance_id());
  if (!follower_side) {
    out.failure = "follower: " + failure_text(follower_side.error().to_error());
    return out;
  }
  ReplicationFollower& f = *follower_side;
  if (!*begun) {
    out.up_to_date = true;
    std::string text = "{\"UpToDate\":{\"up_to_date\":{\"leader\":";
    append_json_identifier(text, leader.instance_id());
    text += "}}}";
    log(text);
    if (auto r = f.finish(); !r) out.failure = "follower: " + failure_text(r.error().to_error());
    return out;
  }
  ReplicationLeader& l = **begun;
  std::string manifest_text;
  append_json(manifest_text, *l.manifest().value());
  log(manifest_text);
  auto manifest = parse_replication_manifest(manifest_text);
  if (!manifest) {
    out.failure = "follower: " + manifest.error().message();
    return out;
  }
  auto planned = f.plan(std::move(*manifest));
  if (!planned) {
    out.failure = "follower: " + failure_text(planned.error().to_error());
    return out;
  }
  out.full_sync = l.manifest().value()->is_full_sync;
  if (*planned) {
    std::string updated;
    append_json(updated, **planned);
    log(updated);
    auto back = parse_replication_manifest(updated);
    if (!back) {
      out.failure = "leader: " + back.error().message();
      return out;
    }
    if (auto r = l.accept_updated_manifest(std::move(*back)); !r) {
      out.failure = "leader: " + failure_text(r.error().to_error());
      return out;
    }
  } else {
    log("{\"updated_manifest\":null}");
  }
  // One buffer for every piece, as a sender reuses its message buffer.
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (options.cut_after && out.operations >= *options.cut_after) {
      out.failure = "cut";
      return out;
    }
    auto served = l.next_operation();
    if (!served) {
      out.failure = "leader: " + failure_text(served.error().to_error());
      return out;
    }
    if (!*served) break;
    ++out.operations;
    ReplicationOperation op = (*served)->operation;
    // Sends the operation narrowed to [start, end) with those bytes; the follower's answer.
    auto send = [&](std::uint64_t start, std::uint64_t end) -> Result<ApplyOutcome, Error> {
      std::span<const std::uint8_t> bytes;
      if (auto* w = std::get_if<Action::Write>(&op.action.value)) {
        end = std::min(end, start + options.piece);
        w->chunk = ByteRange{start, end};
        if (end < start)
          return fail(ReplicationLeaderError(ReplicationLeaderError::Kind::InvalidChunkRange)
                          .to_error());
        buffer.resize(end - start);
        auto read = ReplicationLeader::read_payload_into(*(*served)->source, start, buffer);
        if (!read) return fail(read.error().to_error());
        bytes = buffer;
        out.bytes_served += bytes.size();
      }
      std::string text;
      append_json(text, op);
      log(text);
      auto back = parse_replication_operation(text);
      if (!back) return fail(back.error().to_error());
      auto applied = f.apply(*back, bytes);
      if (!applied) return fail(applied.error().to_error());
      return *applied;
    };
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (const auto* w = std::get_if<Action::Write>(&op.action.value)) {
      start = w->chunk.start;
      end = w->chunk.end;
    }
    auto outcome = send(start, end);
    while (outcome && !outcome->applied()) {
      const ByteRange want = requested(*outcome->needs(), (*served)->source->length);
      log(want.start == 0 && outcome->needs()->start.kind == PayloadBound::Kind::Unbounded
              ? "{\"NeedsPayload\":{\"start\":\"Unbounded\",\"end\":\"Unbounded\"}}"
              : "{\"NeedsPayload\":{\"start\":{\"Included\":" + std::to_string(want.start) +
                    "},\"end\":{\"Excluded\":" + std::to_string(want.end) + "}}}");
      outcome = send(want.start, want.end);
    }
    if (!outcome) {
      out.failure = "follower: " + failure_text(outcome.error());
      return out;
    }
    log("\"Continue\"");
  }
  log("\"Completed\"");
  if (auto r = f.finish(); !r) {
    out.failure = "follower: " + failure_text(r.error().to_error());
    return out;
  }
  if (auto r = l.apply_snapshot(); !r) {
    out.failure = "leader: " + failure_text(r.error().to_error());
    return out;
  }
  return out;
}

// The bytes of a file (empty when it cannot be read).
inline std::string file_bytes(const fs::path& path) {
  auto f = platform::File::open(path, platform::OpenMode::kRead);
  if (!f) return {};
  auto all = f->read_all();
  return all ? *all : std::string();
}

// Every data file of a store's model by file id, with its bytes (ingest buffers up to their
// committed length): what two stores must hold alike.
inline std::map<std::string, std::string> model_files(Kernel& kernel) {
  std::map<std::string, std::string> out;
  auto view = kernel.read();
  if (!view) std::abort();
  auto capture = ReplicationSnapshot::capture(*view);
  if (!capture) std::abort();
  const KernelModel& m = view->model();
  for (const auto* ticks : {&m.stream.ticks(), &m.series.ticks()}) {
    for (const auto& [range, bufs] : ticks->by_range()) {
      for (const IngestBufModel& b : bufs) {
        std::string bytes = file_bytes(b.path);
        const auto it = capture->ingest_bufs.find(SnapshotKey{b.schema, b.file_id});
        if (it != capture->ingest_bufs.end())
          bytes.resize(std::min<std::size_t>(bytes.size(), it->second.length));
        out["buf " + file_id_text(b.file_id)] = std::move(bytes);
      }
    }
  }
  for (const auto& [range, s] : m.stream.spans().by_range()) {
    out["span " + file_id_text(s.file_id)] = file_bytes(s.path);
    if (s.index_set)
      out["index " + file_id_text(s.index_set->file_id)] = file_bytes(s.index_set->path);
  }
  for (const auto& [range, c] : m.series.spans().by_range()) {
    out["cols " + file_id_text(c.file_id)] = file_bytes(c.path);
  }
  view->complete();
  return out;
}

}  // namespace oskel::bytes::pump
