// A follower refuses a leader's manifest that its store could not hold, before any of it is
// applied: inverted, empty and overlapping ranges, ticks of no width or past the key space, sizes
// and counts that do not fit, files of the wrong schema, unknown parameters, shrinks that widen.
// Each refused manifest leaves the follower's store as it was, still answering reads, and the
// leader's true manifest applies afterwards. Operations must carry the very records the manifest
// named, and a span's source must be as long as its record says.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "replication_pump_support.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using MO = ManifestOperation;
using FK = ReplicationFollowerError::Kind;

// A store must be returned and ADD_FAILURE does not stop the test, so a failed open prints its
// full message and aborts the process.
std::shared_ptr<Store> open_store(const fs::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, tickstore::tick_params());
  if (!store) {
    ADD_FAILURE() << store.error().to_error().full_message();
    std::abort();
  }
  return std::move(*store);
}

// Writes one record per time, such as {"@t":5} for 5, and commits them together. A failed ASSERT
// leaves only this helper, so the caller carries on after it.
void ingest(Store& store, const std::vector<std::uint64_t>& times) {
  auto w = TickWriter::create(store.kernel_handle());
  ASSERT_TRUE(w) << w.error().message();
  for (std::uint64_t t : times) {
    const std::string text = "{\"@t\":" + std::to_string(t) + "}";
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, text, tickstore::at(t)));
  }
  ASSERT_TRUE((*w)->commit());
}

// Puts the number in the upper 64 bits of the key with the lower half zero, so k(1000) is far
// above a plain 1000. Stream ranges in these tests are built this way, while the small column
// spans use plain values.
u128 k(std::uint64_t high) { return make_u128(high, 0); }
const u128 kInterval = k(1000);

// Gives a record whose ranges agree and whose size is not zero. A case then spoils one field, so
// the refusal can be traced to that field.
ColumnSpanSnapshot column_span(u128 id, u128 start, u128 end) {
  ColumnSpanSnapshot s;
  s.file_id = FileId::from_u128(id);
  s.file_size = 100;
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  s.schema = Schema::Series;
  return s;
}

// The stream counterpart of column_span, claiming 2 events in its 100 bytes.
StableSpanSnapshot stable_span(u128 id, u128 start, u128 end) {
  StableSpanSnapshot s;
  s.file_id = FileId::from_u128(id);
  s.file_size = 100;
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  s.physical_count = 2;
  s.schema = Schema::Stream;
  return s;
}

// The second tick value is a width and not an end: a start of k(90'000) with kInterval covers keys
// up to k(91'000).
IngestBufSnapshot tick(u128 id, u128 start, u128 interval, Schema schema = Schema::Stream) {
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(id);
  b.tick = {start, interval};
  b.schema = schema;
  return b;
}

// A leader with a stable span and ticks after it, and a follower of it.
struct Pair {
  // Members are destroyed in reverse order, so declaring the directories first lets both stores go
  // before the directories they live in.
  kerneltest::KernelDir leader_dir;
  kerneltest::KernelDir follower_dir;
  std::shared_ptr<Store> leader = open_store(leader_dir.path, kOpenStandalone);
  std::shared_ptr<Store> follower = open_store(follower_dir.path, kOpenClustered);

  Pair() {
    EXPECT_TRUE(follower->follow(leader->instance_id()));
    // The first batch is coalesced into the stable span, and the second is ingested afterwards so
    // that it stays in ticks. The cases rely on this layout, with a span near the start of the key
    // space and ticks from 3005 on.
    ingest(*leader, {5, 6, 1005});
    EXPECT_TRUE(coalesce_all_streams(leader->kernel(), {}));
    ingest(*leader, {3005, 3006, 4005});
  }

  // The leader's next manifest as the follower reads it, changed by `change`, planned by the
  // follower, then both sides dropped: the plan's failure, or none when it passed.
  std::optional<ReplicationFollowerError> plan_changed(
      const std::function<void(ReplicationManifest&)>& change) {
    // The follower's snapshot number tells the leader where it stands. A begun exchange can still
    // be empty when there is nothing to send, which is a mistake in the test's setup here.
    auto begun =
        leader->begin_leader_exchange(follower->instance_id(),
                                      follower_snapshot_number(follower->kernel()));
    if (!begun || !*begun) {
      ADD_FAILURE() << "the leader has no manifest to send";
      return std::nullopt;
    }
    // The manifest goes through its JSON form, as it would between two nodes. The change is made
    // after parsing, so it is the planning step that has to catch it.
    std::string text;
    append_json(text, *(**begun).manifest().value());
    auto manifest = parse_replication_manifest(text);
    EXPECT_TRUE(manifest);
    change(*manifest);
    auto f = follower->begin_replication_follower(leader->instance_id());
    EXPECT_TRUE(f);
    auto planned = f->plan(std::move(*manifest));
    (**begun).abort();
    // An empty result means the plan passed. The early return above is empty as well, but it has
    // already recorded a test failure.
    if (planned) return std::nullopt;
    return planned.error();
  }
};

// Appends after the leader's own operations, so a bad one is judged together with the real ones
// before it.
void push(ReplicationManifest& m, ManifestOperation op) { m.ops.push_back(std::move(op)); }

// Keeps a change with the text its refusal must contain. The text names the expected check, so a
// manifest turned down for some other reason does not count as a pass.
struct BadManifest {
  std::string name;
  std::function<void(ReplicationManifest&)> change;
  std::string names;  // a part of the refusal's message
};

// Manifests no store can hold, whatever it holds already.
std::vector<BadManifest> bad_manifests() {
  return {
      {"inverted column span",
       [](ReplicationManifest& m) { push(m, MO::CreateColumnSpan{column_span(901, 200, 100)}); },
       "column span 901 has an inverted logical range 200..100"},
      {"inverted physical range of a column span",
       [](ReplicationManifest& m) {
         // The logical range 100..200 stays sound, which leaves the physical range as the only
         // thing to refuse.
         ColumnSpanSnapshot s = column_span(901, 100, 200);
         s.physical_range = {300, 250};
         push(m, MO::CreateColumnSpan{s});
       },
       "column span 901 has an inverted physical range 300..250"},
      {"overlapping column spans",
       [](ReplicationManifest& m) {
         // The two spans share 150..200. Each is fine alone, so the refusal names the second, 902,
         // which finds the first in its way.
         push(m, MO::CreateColumnSpan{column_span(901, 100, 200)});
         push(m, MO::CreateColumnSpan{column_span(902, 150, 250)});
       },
       "column span 902 cannot join the store: "},
      {"column span of the stream schema",
       [](ReplicationManifest& m) {
         ColumnSpanSnapshot s = column_span(901, 100, 200);
         s.schema = Schema::Stream;
         push(m, MO::CreateColumnSpan{s});
       },
       "column span 901 belongs to the stream schema"},
      {"column span without bytes",
       [](ReplicationManifest& m) {
         ColumnSpanSnapshot s = column_span(901, 100, 200);
         s.file_size = 0;
         push(m, MO::CreateColumnSpan{s});
       },
       "column span 901 has no bytes"},
      {"column span with no range",
       [](ReplicationManifest& m) { push(m, MO::CreateColumnSpan{column_span(901, 0, 0)}); },
       "column span 901 has no logical range"},
      {"series tick before a column span",
       [](ReplicationManifest& m) {
         // The tick covers 12'000 to 13'000 and so lies inside the column span 10'000..20'000
         // created just before it.
         push(m, MO::CreateColumnSpan{column_span(901, k(10'000), k(20'000))});
         push(m, MO::CreateIngestBuf{tick(902, k(12'000), kInterval, Schema::Series), 10});
       },
       "ingest buffer 902 of the tick"},
      {"inverted stable span",
       [](ReplicationManifest& m) {
         // The range is far above the ingested times, so it cannot be refused for overlapping the
         // leader's data instead.
         push(m, MO::CreateStableSpan{stable_span(901, k(90'000), k(80'000))});
       },
       "stable span 901 has an inverted logical range"},
      {"stable span over the leader's span",
       [](ReplicationManifest& m) {
         // This range takes in the events at 5 and 6, which the leader's own stable span already
         // holds.
         push(m, MO::CreateStableSpan{stable_span(901, k(0), k(500))});
       },
       "cannot join the store: new stable span"},
      {"stable span with more events than bytes",
       [](ReplicationManifest& m) {
         StableSpanSnapshot s = stable_span(901, k(90'000), k(91'000));
         // One event more than the file has bytes, so the count cannot be true.
         s.physical_count = 101;
         push(m, MO::CreateStableSpan{s});
       },
       "stable span 901 claims 101 events in 100 bytes"},
      {"index set of a bad span",
       [](ReplicationManifest& m) {
         IndexSetSnapshot x;
         x.file_id = FileId::from_u128(903);
         // The source span is described only inside the index set and is not created by an
         // operation of its own, yet it gets the same range check.
         x.source = IndexSetSource::stable_span(stable_span(901, k(95'000), k(94'000)));
         push(m, MO::CreateStableSpanIndexSet{x});
       },
       "stable span 901 has an inverted logical range"},
      {"tick of no width",
       [](ReplicationManifest& m) { push(m, MO::CreateIngestBuf{tick(901, k(90'000), 0), 10}); },
       "ingest buffer 901 has a tick of no width"},
      {"tick past the end of the key space",
       [](ReplicationManifest& m) {
         // The start is 10 below the largest key, so adding the interval would wrap around to a
         // small end. The check has to notice this rather than compare the wrapped value.
         push(m, MO::CreateIngestBuf{tick(901, ~u128{0} - 10, kInterval), 10});
       },
       "ingest buffer 901's tick reaches past the end of the key space"},
      {"overlapping ticks",
       [](ReplicationManifest& m) {
         // The tick runs from 3'500 to 4'500 and so collides with the tick that holds the event at
         // 4005.
         push(m, MO::CreateIngestBuf{tick(901, k(3'500), kInterval), 10});
       },
       "the stream tick "},
      {"tick of the docs schema",
       [](ReplicationManifest& m) {
         push(m, MO::CreateIngestBuf{tick(901, k(90'000), kInterval, Schema::Docs), 10});
       },
       "ingest buffer 901 belongs to the docs schema"},
      {"inverted append",
       [](ReplicationManifest& m) {
         push(m, MO::AppendIngestBuf{tick(901, k(90'000), kInterval), ByteRange{50, 10}});
       },
       "ingest buffer 901 has an inverted byte range 50..10"},
      {"unknown parameter",
       [](ReplicationManifest& m) {
         m.params.push_back({ManifestText::owned("no_such_param"), ManifestText::owned("1")});
       },
       "the parameter no_such_param = 1 cannot be set"},
      {"parameter out of range",
       [](ReplicationManifest& m) {
         // The name is a real parameter this time and only the value is too large. Both cases
         // share one wording, so the message repeats the name and the value.
         m.params.push_back({ManifestText::owned("replication_follower_stale_timeout_secs"),
                             ManifestText::owned("99999999999")});
       },
       "the parameter replication_follower_stale_timeout_secs = 99999999999 cannot be set"},
  };
}

TEST(ReplicationManifestChecks, BadManifestsAreRefusedAndChangeNothing) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full sync");
    // One pair serves the whole list, so each case also runs on a follower that has already
    // refused the cases before it. In the full sync round nothing has been applied yet, and the
    // manifest stays a full one.
    Pair pair;
    std::uint64_t next = 6005;
    for (const BadManifest& bad : bad_manifests()) {
      SCOPED_TRACE(bad.name);
      if (incremental) {
        // Caught up, then one more event: the leader's next manifest is incremental.
        ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
        // Without a new event a caught-up follower would have nothing to receive. The time moves
        // on by 1000 per case, so each event is new.
        ingest(*pair.leader, {next});
        next += 1000;
      }
      // Taken after the catch-up and before planning, so a difference later can only come from the
      // refused manifest.
      const auto events = tickstore::read_stream(pair.follower->kernel());
      const auto files = pump::model_files(pair.follower->kernel());
      const std::optional<ReplicationFollowerError> refused = pair.plan_changed(bad.change);
      ASSERT_TRUE(refused) << "the manifest was planned";
      EXPECT_EQ(refused->kind(), FK::InvalidManifest) << refused->message();
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(refused->message().rfind("received an invalid manifest: ", 0), 0u)
          << refused->message();
      EXPECT_NE(refused->message().find(bad.names), std::string::npos) << refused->message();
      // Nothing of it reached the store, which still answers.
      EXPECT_EQ(pump::model_files(pair.follower->kernel()), files);
      EXPECT_EQ(tickstore::read_stream(pair.follower->kernel()), events);
    }
    // The leader's own manifest still applies.
    ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
    EXPECT_EQ(tickstore::read_stream(pair.follower->kernel()),
              tickstore::read_stream(pair.leader->kernel()));
    EXPECT_EQ(pump::model_files(pair.follower->kernel()), pump::model_files(pair.leader->kernel()));
  }
}

// An incremental manifest is judged against the files the follower holds.
TEST(ReplicationManifestChecks, IncrementalManifestsAgainstTheLocalFiles) {
  Pair pair;
  ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
  std::uint64_t next = 6005;
  auto view = pair.follower->kernel().read();
  ASSERT_TRUE(view);
  // The first span by range is the coalesced one. It is copied, so its values can be used after
  // the view is completed.
  const StableSpanModel local = view->model().stream.spans().by_range().first()->second;
  view->complete();
  StableSpanSnapshot span;
  // The record repeats the follower's own values, so the shrink and the deletion below name a file
  // it really holds and cannot fail for a mismatched record.
  span.file_id = local.file_id;
  span.file_size = local.file_size;
  span.logical_range = local.logical_range;
  span.physical_range = local.physical_range;
  span.physical_count = local.physical_count;
  span.sequence_recover_max = local.sequence_recover_max;

  struct Case {
    std::string name;
    std::function<void(ReplicationManifest&)> change;
    std::string names;
  };
  const std::vector<Case> cases = {
      {"a shrink that widens the span",
       [&](ReplicationManifest& m) {
         // The start is kept and the end moves up by one interval, so the requested range is
         // larger than the span itself.
         push(m, MO::ShrinkStableSpan{span, {local.logical_range.start,
                                             local.logical_range.end + kInterval}});
       },
       "the shrink of stable span " + file_id_text(local.file_id) + " to "},
      {"a span over the local one",
       [&](ReplicationManifest& m) {
         // Another file claims exactly the range of the span the follower already holds, and
         // nothing in the manifest removes that span first.
         push(m, MO::CreateStableSpan{stable_span(901, local.logical_range.start,
                                                  local.logical_range.end)});
       },
       "stable span 901 cannot join the store: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
    // The follower has just caught up, so this event makes the leader's next manifest an
    // incremental one.
    ingest(*pair.leader, {next});
    next += 1000;
    const auto events = tickstore::read_stream(pair.follower->kernel());
    const std::optional<ReplicationFollowerError> refused = pair.plan_changed(c.change);
    ASSERT_TRUE(refused) << "the manifest was planned";
    EXPECT_EQ(refused->kind(), FK::InvalidManifest) << refused->message();
    EXPECT_NE(refused->message().find(c.names), std::string::npos) << refused->message();
    EXPECT_EQ(tickstore::read_stream(pair.follower->kernel()), events);
  }
  // Deleting the local span first makes room for another over its range.
  ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
  ingest(*pair.leader, {next});
  EXPECT_FALSE(pair.plan_changed([&](ReplicationManifest& m) {
    // The deletion must come first, because the plan takes operations in order. A creation over
    // the same range without it was refused in the case above.
    push(m, MO::DeleteStableSpan{span});
    push(m, MO::CreateStableSpan{stable_span(901, local.logical_range.start,
                                             local.logical_range.end)});
  }));
  // The plan was dropped without being applied, so the local span is still there and the leader's
  // real manifest goes through.
  ASSERT_EQ(pump::exchange(*pair.leader, *pair.follower).failure, "");
  EXPECT_EQ(tickstore::read_stream(pair.follower->kernel()),
            tickstore::read_stream(pair.leader->kernel()));
}

// The operations of an exchange carry the records the checked manifest named.
TEST(ReplicationManifestChecks, OperationsCarryThePlannedRecords) {
  kerneltest::KernelDir dir;
  // Only a follower is opened. The leader is just an id, which lets the test write the manifest
  // and the operations by hand.
  auto store = open_store(dir.path, kOpenClustered);
  const InstanceId leader = FileId::from_u128(77);
  ASSERT_TRUE(store->follow(leader));
  auto f = store->begin_replication_follower(leader);
  ASSERT_TRUE(f);
  const ColumnSpanSnapshot planned = column_span(901, 100, 200);
  ReplicationManifest m;
  m.is_full_sync = false;
  m.leader = leader;
  m.replication_group = ReplicationGroupId{3};
  m.to_snapshot = {1, 1};
  push(m, MO::CreateColumnSpan{planned});
  ASSERT_TRUE(f->plan(std::move(m)));
  // Exactly the 100 bytes the planned record gives as its file size.
  const std::vector<std::uint8_t> bytes(100, 7);
  // The same file with another range than planned.
  ColumnSpanSnapshot other = planned;
  // The file id is unchanged and only the range differs, which shows that an operation is matched
  // on its whole record and not just on its id.
  other.logical_range = {200, 100};
  auto changed = f->apply({Kind::ColumnSpan{other}, Action::Write{100, ByteRange{0, 100}}}, bytes);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), FK::InvalidKind);
  // A source of another length than the span's.
  auto longer = f->apply({Kind::ColumnSpan{planned}, Action::Write{150, ByteRange{0, 100}}}, bytes);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            "received an invalid operation: column span 901 is 100 bytes long, but its source is "
            "150 bytes");
  // The right operation still applies after two refusals, so a refused operation neither ends the
  // exchange nor uses up the planned one.
  EXPECT_TRUE(
      f->apply({Kind::ColumnSpan{planned}, Action::Write{100, ByteRange{0, 100}}}, bytes)
          ->applied());
  ASSERT_TRUE(f->finish());
  auto view = store->kernel().read();
  ASSERT_TRUE(view);
  // The stored range is the planned 100..200, so nothing of the altered record was kept.
  EXPECT_EQ(view->model().series.column_span_by_id(planned.file_id)->logical_range,
            planned.logical_range);
  view->complete();
}

}  // namespace
}  // namespace oskel::bytes
