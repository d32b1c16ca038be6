// Two stores joined by the messages of the "snapshots" channel, each written as JSON text and read
// back by the other side: a full sync, then an incremental exchange, then an up-to-date answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"
#include "tick_store_test_support.h"

namespace oskel::cluster::snapshots {
namespace {

namespace fs = std::filesystem;
using bytes::Store;

// A temporary directory that lives as long as the object. Tests declare it before the store opened
// in it, so the store handle is destroyed first.
struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-snapshots-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a local
    // string and not a constant.
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Aborts on failure, because a fatal gtest assertion cannot be used in a function that returns a
// value.
std::shared_ptr<Store> open(const fs::path& dir, std::uint8_t mode) {
  auto s = Store::open(dir / "s.oskel", mode, bytes::tickstore::tick_params());
  if (!s) std::abort();
  return std::move(*s);
}

// Writes one record per time and commits them together. The time also forms the high half of the
// id, so 5 becomes the record {"@t":5} with id (5, 0).
void ingest(Store& store, const std::vector<std::uint64_t>& times) {
  auto w = bytes::TickWriter::create(store.kernel_handle());
  ASSERT_TRUE(w);
  for (std::uint64_t t : times) {
    ASSERT_TRUE((*w)->write_record(bytes::StoreFeature::Stream,
                                   "{\"@t\":" + std::to_string(t) + "}", make_u128(t, 0)));
  }
  ASSERT_TRUE((*w)->commit());
}

// The follower's snapshot number and its files by id with their bytes.
std::vector<std::string> files_of(Store& store) {
  // A line holds the kind, the file id and the size, so equal lists mean the same files with the
  // same sizes; the contents are not compared. Sorting makes the result independent of the order
  // in which the snapshot lists its files.
  std::vector<std::string> out;
  auto view = store.kernel().read();
  if (!view) std::abort();
  auto snapshot = bytes::ReplicationSnapshot::capture(*view);
  if (!snapshot) std::abort();
  for (const auto& [key, e] : snapshot->ingest_bufs) {
    out.push_back("buf " + bytes::file_id_text(key.file_id) + " " + std::to_string(e.length));
  }
  for (const auto& [key, s] : snapshot->stable_spans) {
    out.push_back("span " + bytes::file_id_text(key.file_id) + " " + std::to_string(s.file_size));
  }
  view->complete();
  std::sort(out.begin(), out.end());
  return out;
}

// The payload bytes of an exchange: as sent, and after inflating.
struct PayloadCounts {
  std::uint64_t sent = 0;
  std::uint64_t inflated = 0;
};

// One exchange, every control message through its text form; with `compression` 1 the leader
// cuts each Write into pieces with the slicer and deflates them, and the follower inflates each
// piece within its chunk's width. Answers the leader's response kind: 0 up to date, 2 an update.
std::size_t exchange(Store& leader, Store& follower, std::uint8_t compression = 0,
                     PayloadCounts* counts = nullptr) {
  BeginExchangeRequest request{bytes::follower_snapshot_number(follower.kernel()),
                               follower.instance_id(), compression};
  std::string text;
  append_json(text, request);
  const BeginExchangeRequest got = parse_begin_exchange_request(text).value();
  // An empty result means that the follower's snapshot number is already current, which becomes
  // the UpToDate answer below.
  auto begun = leader.begin_leader_exchange(got.for_instance, got.from_snapshot);
  EXPECT_TRUE(begun);
  auto f = follower.begin_replication_follower(leader.instance_id());
  EXPECT_TRUE(f);
  BeginExchangeResponse response;
  if (!*begun) {
    response.value = BeginExchangeResponse::UpToDate{leader.instance_id()};
  } else {
    response.value = BeginExchangeResponse::NeedsUpdate{*(*begun)->manifest().value()};
  }
  text.clear();
  EXPECT_TRUE(append_json(text, response));
  BeginExchangeResponse answer = parse_begin_exchange_response(text).value();
  if (answer.value.index() == 0) {
    EXPECT_TRUE(f->finish());
    return 0;
  }
  // `l` refers into `begun`, which therefore has to stay alive until the leader applies the
  // snapshot at the end.
  bytes::ReplicationLeader& l = **begun;
  // Planning takes the manifest out of `answer`, which is not read afterwards. The follower may
  // return a changed manifest, and the leader must accept it before it serves operations.
  auto planned =
      f->plan(std::move(std::get<BeginExchangeResponse::NeedsUpdate>(answer.value).manifest));
  EXPECT_TRUE(planned) << planned.error().message();
  text.clear();
  BeginOperationsCommand command;
  if (*planned) command.updated_manifest = **planned;
  EXPECT_TRUE(append_json(text, command, false));
  BeginOperationsCommand received = parse_begin_operations_command(text, false).value();
  if (received.updated_manifest) {
    EXPECT_TRUE(l.accept_updated_manifest(std::move(*received.updated_manifest)));
  }
  for (;;) {
    auto served = l.next_operation();
    EXPECT_TRUE(served);
    // The command starts as Completed and is replaced when the leader has an operation to serve,
    // so running out of operations ends the loop through a message like any other.
    SnapshotCommand cmd{SnapshotCommand::Completed{}};
    // The leader accepts no compression and raw deflate, and deflates for any other value.
    const std::uint8_t used = got.compression <= 1 ? got.compression : 1;
    if (*served) cmd = SnapshotCommand{SnapshotCommand::Apply{(*served)->operation, used}};
    text.clear();
    EXPECT_TRUE(append_json(text, cmd));
    SnapshotCommand in = parse_snapshot_command(text).value();
    if (std::holds_alternative<SnapshotCommand::Completed>(in.value)) break;
    const SnapshotCommand::Apply& apply = std::get<SnapshotCommand::Apply>(in.value);
    // A copy, because its chunk is narrowed or replaced as the follower asks for more, while the
    // received command stays unchanged.
    bytes::ReplicationOperation op = apply.operation;
    CurrentPayload current{(*served)->operation, nullptr, std::nullopt};
    std::optional<RequestedRange> asked;
    if (apply.compression != 0 && (*served)->source) {
      // The source is moved out of the served operation, so from here on its payload has to be
      // read through `current` and not through `served`.
      current.source =
          std::make_shared<const bytes::ReplicationLeader::Source>(std::move(*(*served)->source));
    }
    // The same operation is applied repeatedly until the follower answers Continue. Each
    // NeedsPayload reply names the range that the next round has to deliver.
    for (;;) {
      std::vector<std::uint8_t> payload;
      if (auto* w = std::get_if<bytes::Action::Write>(&op.action.value)) {
        if (current.source) {
          // On the first round `asked` is empty; later it holds the range from the last reply. The
          // piece comes with its own operation, whose chunk may be narrower than the range asked
          // for, so the chunk is read again after the assignment.
          PayloadPiece piece = slice_snapshot_payload(current, asked, true).value();
          op = piece.operation;
          const bytes::ByteRange chunk = std::get<bytes::Action::Write>(op.action.value).chunk;
          payload = inflate_raw({reinterpret_cast<const std::uint8_t*>(piece.bytes.data()),
                                 piece.bytes.size()},
                                chunk.end - chunk.start)
                        .value();
          EXPECT_EQ(payload.size(), chunk.end - chunk.start);
          if (counts) {
            counts->sent += piece.bytes.size();
            counts->inflated += payload.size();
          }
        } else {
          payload = bytes::ReplicationLeader::read_payload(*(*served)->source, w->chunk.start,
                                                           w->chunk.end)
                        .value();
          if (counts) {
            counts->sent += payload.size();
            counts->inflated += payload.size();
          }
        }
      }
      // Operations other than Write arrive here with an empty payload.
      auto outcome = f->apply(op, payload);
      EXPECT_TRUE(outcome) << outcome.error().message();
      SnapshotReply reply{SnapshotReply::Continue{}};
      if (!outcome->applied()) {
        reply = SnapshotReply{
            SnapshotReply::NeedsPayload{outcome->needs()->start, outcome->needs()->end}};
      }
      text.clear();
      append_json(text, reply);
      SnapshotReply back = parse_snapshot_reply(text).value();
      if (std::holds_alternative<SnapshotReply::Continue>(back.value)) break;
      const auto& n = std::get<SnapshotReply::NeedsPayload>(back.value);
      asked = RequestedRange{n.start, n.end};
      // Only a Write can ask for payload; for any other action std::get would throw.
      auto& w = std::get<bytes::Action::Write>(op.action.value);
      // An open bound falls back to the edge of the source. A request from an included 100 with no
      // end, on a source of length 400, gives the chunk 100 to 400.
      w.chunk.start = n.start.kind == PayloadBound::Kind::Included ? n.start.position : 0;
      w.chunk.end = n.end.kind == PayloadBound::Kind::Excluded ? n.end.position : w.src_len;
    }
  }
  // The follower finishes first and reports Completed, and only then does the leader apply the
  // snapshot on its side.
  EXPECT_TRUE(f->finish());
  text.clear();
  append_json(text, SnapshotReply{SnapshotReply::Completed{}});
  EXPECT_TRUE(std::holds_alternative<SnapshotReply::Completed>(parse_snapshot_reply(text)->value));
  EXPECT_TRUE(l.apply_snapshot());
  return 2;
}

TEST(SnapshotExchangeMessages, AFollowerReachesItsLeaderThroughTheMessages) {
  Dir leader_dir;
  Dir follower_dir;
  auto leader = open(leader_dir.path, bytes::kOpenStandalone);
  auto follower = open(follower_dir.path, bytes::kOpenClustered);
  ASSERT_TRUE(follower->follow(leader->instance_id()));
  // These records are coalesced and the next one is not, so the first exchange starts from a
  // leader with both coalesced data and a later ingest.
  ingest(*leader, {5, 6, 1005, 2005});
  ASSERT_TRUE(bytes::coalesce_all_streams(leader->kernel(), {}));
  ingest(*leader, {3005});
  EXPECT_EQ(exchange(*leader, *follower), 2u);
  EXPECT_EQ(files_of(*follower), files_of(*leader));
  ingest(*leader, {3006, 4005});
  // The follower now sends the number it reached in the first exchange, so this one starts from
  // that snapshot. The third exchange finds nothing new and answers 0.
  EXPECT_EQ(exchange(*leader, *follower), 2u);
  EXPECT_EQ(files_of(*follower), files_of(*leader));
  EXPECT_EQ(exchange(*leader, *follower), 0u);
}

// The same exchanges with raw deflate: a request asking for an unknown compression gets it too,
// every piece inflates to its chunk's width, the follower's files are the leader's, and the
// repetitive events come out smaller than they are.
TEST(SnapshotExchangeMessages, CompressedPiecesReachTheSameState) {
  for (const std::uint8_t asked : {std::uint8_t{1}, std::uint8_t{7}}) {
    SCOPED_TRACE("compression " + std::to_string(asked));
    Dir leader_dir;
    Dir follower_dir;
    auto leader = open(leader_dir.path, bytes::kOpenStandalone);
    auto follower = open(follower_dir.path, bytes::kOpenClustered);
    ASSERT_TRUE(follower->follow(leader->instance_id()));
    std::vector<std::uint64_t> times;
    // Gives the 665 times 5, 8, 11 and so on up to 1997, whose records differ in little but the
    // number.
    for (std::uint64_t t = 5; t < 2000; t += 3) times.push_back(t);
    ingest(*leader, times);
    ASSERT_TRUE(bytes::coalesce_all_streams(leader->kernel(), {}));
    ingest(*leader, {3005, 3006});
    // One struct is passed to all three exchanges, so it sums the payload of both updates. The
    // last exchange returns before it reaches any payload and adds nothing.
    PayloadCounts counts;
    EXPECT_EQ(exchange(*leader, *follower, asked, &counts), 2u);
    EXPECT_EQ(files_of(*follower), files_of(*leader));
    ingest(*leader, {3007, 4005});
    EXPECT_EQ(exchange(*leader, *follower, asked, &counts), 2u);
    EXPECT_EQ(files_of(*follower), files_of(*leader));
    EXPECT_EQ(exchange(*leader, *follower, asked, &counts), 0u);
    EXPECT_GT(compression_percentage(counts.sent, counts.inflated), 100u);
  }
}

}  // namespace
}  // namespace oskel::cluster::snapshots
