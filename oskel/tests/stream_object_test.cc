// The `stream` object over a real store: its capabilities in their order, whole-stream selects
// over ranges (empty, inverted, at the top of the id space), read hints, partitions planned over
// a snapshot and read later (clipped to the query, limited to their files), one large span read
// as several partitions, snapshot file lists without quarantined files, writes, deletes and
// close.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_span_split.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/panic.h"

namespace oskel::tables {
namespace {

namespace fs = std::filesystem;
using bytes::KeyBound;
using bytes::ReadDirection;
using bytes::StoreError;
using bytes::StreamReadError;

// The largest id. Excluded as a start it leaves no id to read, and included as an end it has no
// successor to serve as an exclusive bound, so the range tests use it to catch an increment that
// wraps to 0.
constexpr u128 kMaxId = ~u128{0};
// Ticks of 1,000 time units (the high half of an id).
constexpr std::uint64_t kTick = 1000;

using TempDir = test_support::TempDir;

// The text is absent when a byte filter rejected the record, which the default comparison keeps
// apart from a record whose text is empty.
struct Row {
  u128 id;
  std::optional<std::string> text;
  friend bool operator==(const Row&, const Row&) = default;
};

// Every record of a source, then the source closed.
Result<std::vector<Row>> drain(StreamSource& source) {
  std::vector<Row> rows;
  // One step may hand over several records through the callback, so the loop ends on Exhausted and
  // not on a step without rows. An error returns at once, without the close below.
  for (;;) {
    auto step = source.next([&](const bytes::DecodedRecord& r) -> Result<void> {
      // The payload is copied into a string owned by the row, so rows can be compared after the
      // source has moved on or been closed.
      rows.push_back({r.id, r.payload ? std::optional<std::string>(*r.payload) : std::nullopt});
      return {};
    });
    if (!step) return fail(std::move(step).error());
    if (*step == bytes::ReadStep::Exhausted) break;
  }
  // Closing ends the reader. CloseWaitsForReaders relies on this: the store refuses to close until
  // its open source has been through here. The close error has a type of its own and is converted
  // to the common one.
  if (auto c = source.close(); !c) return fail(c.error().to_error());
  return rows;
}

std::vector<u128> ids(const std::vector<Row>& rows) {
  std::vector<u128> out;
  for (const Row& r : rows) out.push_back(r.id);
  return out;
}

// Both ends are included, so id_span(3, 7) is 3, 4, 5, 6, 7, and a first above last gives an empty
// list. The last id must be below kMaxId, since ++i would wrap to 0 and the loop would not end.
std::vector<u128> id_span(u128 first, u128 last) {
  std::vector<u128> out;
  for (u128 i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// A fresh store in its own directory with the `stream` object over it. The directory is declared
// first and therefore destroyed last, after the object and this handle to the store.
struct StreamStore {
  TempDir dir;
  std::shared_ptr<bytes::Store> store;
  runtime::ObjectHandle object;

  StreamStore() {
    bytes::StoreParams params;
    // The interval sits in the high half of an id, like the time. Times 0 to 999 share the first
    // tick, and 2 * kTick starts the third. Tests choose write times by this to decide which
    // records share a tick.
    params.tick_interval = oskel::bytes::TickInterval(make_u128(kTick, 0));
    auto s = bytes::Store::open(dir.path / "s.oskel", bytes::kOpenStandalone, params);
    // ASSERT macros contain a plain return and cannot be used in a constructor, and a test could
    // do nothing without a store. The failure is therefore recorded with its causes and the
    // process aborted.
    if (!s) {
      ADD_FAILURE() << s.error().to_error().full_message();
      std::abort();
    }
    store = std::move(*s);
    object = make_stream(store);
  }

  // The caller's `held` owns the capability and the returned reference points into it, so `held`
  // must outlive each use of the reference. A reference has no empty value to return on failure,
  // hence the abort.
  bytes::StreamWriteCapability& writer(std::unique_ptr<runtime::WriteJsonRecordsOperations>& held) {
    auto taken = runtime::take_capability<runtime::WriteJsonRecordsCapability>(*object);
    if (!taken) {
      ADD_FAILURE() << taken.error().message();
      std::abort();
    }
    held = std::move(*taken);
    return dynamic_cast<bytes::StreamWriteCapability&>(*held);
  }

  // Writes the texts at time `t` in one transaction; the keys the writer gave them.
  std::vector<u128> write(std::uint64_t t, const std::vector<std::string>& texts) {
    // Declared before the reference and the transaction, so the capability is still alive when the
    // transaction commits and when it is destroyed.
    std::unique_ptr<runtime::WriteJsonRecordsOperations> held;
    bytes::StreamWriteCapability& w = writer(held);
    runtime::WriteTransaction txn;
    std::vector<u128> keys;
    for (const std::string& text : texts) {
      // Only the time is given, in the high half. The writer fills the low half with a sequence
      // number, so the first records at time 0 get the ids 1, 2, 3 that the tests name directly.
      auto key = w.write_validating(txn, text, make_u128(t, 0));
      EXPECT_TRUE(key) << key.error().full_message();
      if (!key) return keys;
      u128 k = 0;  // little-endian, the sequence first
      // The loop runs from byte 15 down, shifting what it has up by eight bits each time, so byte
      // 0 ends lowest. For time 2000 and sequence 1, byte 0 is 01 and bytes 8 and 9 are D0 07,
      // which gives make_u128(2000, 1).
      for (int i = 15; i >= 0; --i) k = (k << 8) | (*key)[static_cast<std::size_t>(i)];
      keys.push_back(k);
    }
    EXPECT_TRUE(txn.commit_enlistments());
    return keys;
  }
  // The records share one text, so this form suits tests that look only at ids. Tests that must
  // tell rows apart pass their own texts.
  std::vector<u128> write(std::uint64_t t, int count) {
    return write(t, std::vector<std::string>(static_cast<std::size_t>(count), R"({"a":1})"));
  }

  // Takes the path of a query: the select capability, its conversion of a request into a source,
  // then a full read. Failures come back as values because several tests check which stage
  // refused. `taken` stays in scope until the source is drained.
  Result<std::vector<Row>> select(StreamIdRange range,
                                  ReadDirection direction = ReadDirection::Forwards,
                                  std::vector<ReadHint> hints = {}) {
    auto taken = runtime::take_capability<runtime::SelectCapability>(*object);
    if (!taken) return fail(std::move(taken).error());
    // A cast to a reference throws if the object offers some other select implementation, so a
    // wrong type cannot pass unnoticed.
    auto& conversion = dynamic_cast<StreamSelect&>(**taken);
    StreamReadRequest request;
    request.id_range = range;
    request.sort_direction = direction;
    request.hints = std::move(hints);
    auto source = conversion.convert(std::nullopt, {}, std::move(request));
    if (!source) return fail(std::move(source).error());
    return drain(*source);
  }

  // Partition planning and reading look up the storage state as a source inside the query's
  // snapshot. PartitionReadFailures shows the errors for a snapshot without that source and for
  // adding it twice.
  queries::Snapshot snapshot() {
    queries::Snapshot snap;
    auto storage = StorageEngineSnapshot::create(*store);
    EXPECT_TRUE(storage);
    EXPECT_TRUE(add_storage_source(snap, std::move(*storage)));
    return snap;
  }

  std::unique_ptr<StreamPartitionSelect> partitioned() {
    auto taken = runtime::take_capability<runtime::PartitionSelectCapability>(*object);
    EXPECT_TRUE(taken);
    // release() gives up the capability pointer and the new unique_ptr takes over the same object
    // under its concrete type, so that there is one owner throughout.
    return std::unique_ptr<StreamPartitionSelect>(
        dynamic_cast<StreamPartitionSelect*>(taken->release()));
  }

  bytes::LiveSet& live() { return *store->kernel().live_set(); }
  // Flattens the ingest buffers of the ticks into one list of copies. The read transaction is
  // completed before returning, so the list can be kept without holding a reader open on the
  // store.
  std::vector<bytes::IngestBufModel> stream_bufs() {
    auto txn = store->kernel().read();
    std::vector<bytes::IngestBufModel> out;
    for (const auto& [tick, bufs] : txn->model().stream.ticks().by_range()) {
      out.insert(out.end(), bufs.begin(), bufs.end());
    }
    txn->complete();
    return out;
  }
};

// Short forms for the tables below: range(in(3), ex(7)) reads ids 3 to 6, and kAll on a side
// leaves that side open.
StreamIdRange range(KeyBound start, KeyBound end) { return StreamIdRange{start, end}; }
const KeyBound kAll = KeyBound::unbounded();
KeyBound in(u128 v) { return KeyBound::included(v); }
KeyBound ex(u128 v) { return KeyBound::excluded(v); }

TEST(StreamObject, OffersItsCapabilitiesInOrder) {
  StreamStore s;
  EXPECT_EQ(s.object->name(), "stream");
  EXPECT_EQ(runtime::describe(*s.object), "stream");
  std::vector<std::string_view> labels;
  for (const auto& e : runtime::capability_labels(*s.object)) labels.push_back(e.label);
  // The labels are compared as a whole list, so adding, dropping or reordering a capability fails
  // here and the expected list must change with it.
  EXPECT_EQ(labels, (std::vector<std::string_view>{"id range optimized", "sort direction optimized",
                                                   "partition optimized", "optimized for raw JSON",
                                                   "select", "partition records", "update",
                                                   "delete", "close"}));
  EXPECT_FALSE(runtime::offers_capability<runtime::RequireImmediateMetadata>(*s.object));
  EXPECT_FALSE(runtime::offers_capability<runtime::ThisMembersMetadata>(*s.object));
}

// Ids 1..25 at time 0 and 1..3 at time 2000 (another tick).
TEST(StreamObject, SelectReadsTheRequestedRange) {
  StreamStore s;
  s.write(0, 25);
  s.write(2 * kTick, 3);
  const std::vector<u128> later = {make_u128(2 * kTick, 1), make_u128(2 * kTick, 2),
                                   make_u128(2 * kTick, 3)};
  // The time is the high half of an id, so the records at time 2000 sort after id 25 although
  // their sequence numbers start again at 1.
  auto all = id_span(1, 25);
  all.insert(all.end(), later.begin(), later.end());
  auto from20 = id_span(20, 25);
  from20.insert(from20.end(), later.begin(), later.end());
  struct Case {
    const char* name;
    StreamIdRange range;
    std::vector<u128> expected;
  };
  const std::vector<Case> cases = {
      {"everything", range(kAll, kAll), all},
      {"inclusive both ends", range(in(3), in(7)), id_span(3, 7)},
      {"an empty range reads nothing", range(in(5), ex(5)), {}},
      {"exclusive start at the largest id reads nothing", range(ex(kMaxId), kAll), {}},
      {"inclusive end at the largest id reaches the end", range(in(20), in(kMaxId)), from20},
      {"exclusive start and inclusive end at the largest id", range(ex(kMaxId), in(kMaxId)), {}},
  };
  // A backward read must give exactly the reverse of the forward one, also at the edges. An
  // excluded start at kMaxId must yield nothing; wrapped to 0 it would yield the whole stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = s.select(c.range);
    ASSERT_TRUE(rows) << rows.error().full_message();
    EXPECT_EQ(ids(*rows), c.expected);
    auto back = s.select(c.range, ReadDirection::Backwards);
    ASSERT_TRUE(back) << back.error().full_message();
    EXPECT_EQ(ids(*back), std::vector<u128>(c.expected.rbegin(), c.expected.rend()));
  }
}

TEST(StreamObject, AnEndBelowTheStartIsAnInvalidReadRange) {
  StreamStore s;
  s.write(0, 10);
  struct Case {
    StreamIdRange range;
    const char* bounds;
  };
  // An excluded start counts from the next id. Excluded(5)..Excluded(5) thus starts at 6 and ends
  // before 5, which is invalid, while Included(5)..Excluded(5) in the test above is merely empty.
  // The error prints the bounds as they were given, not as they were converted.
  const std::vector<Case> cases = {
      {range(in(6), ex(5)), "range bounds Included(6)..Excluded(5) are invalid"},
      {range(ex(5), ex(5)), "range bounds Excluded(5)..Excluded(5) are invalid"},
      {range(ex(kMaxId), in(5)),
       "range bounds Excluded(340282366920938463463374607431768211455)..Included(5) are invalid"},
  };
  for (const Case& c : cases) {
    auto rows = s.select(c.range);
    ASSERT_FALSE(rows);
    // The failure is checked at three depths: the outer store error says which operation failed,
    // the chain holds the stream's own kind, and the root carries the bounds. Callers may match on
    // each of them.
    EXPECT_TRUE(
        rows.error().is(bytes::kStoreDomain, static_cast<int>(StoreError::Kind::ReadStream)));
    EXPECT_EQ(rows.error().message(), "error reading from a store");
    EXPECT_TRUE(rows.error().contains(bytes::kStreamReadDomain,
                                      static_cast<int>(StreamReadError::Kind::InvalidReadRange)));
    EXPECT_EQ(rows.error().root().message(), c.bounds);
  }
  // Nothing was left running: the store closes.
  EXPECT_TRUE(s.store->kernel().close());
}

// Passes texts without "skip"; counts the matcher states handed out.
class SkipFilter final : public ByteFilter {
 public:
  // The method is const because the filter is shared by reads, so the count has to be mutable. The
  // matcher it returns may keep state of its own for the read that asked for it.
  std::unique_ptr<ByteFilterMatcher> new_matcher_state() const override {
    ++states;
    struct Matcher final : ByteFilterMatcher {
      bool matches(std::string_view text) override {
        // True lets the record's text through; a text containing "skip" gives false.
        return text.find("skip") == std::string_view::npos;
      }
    };
    return std::make_unique<Matcher>();
  }
  mutable int states = 0;
};

TEST(StreamObject, TheLastHintOfEachKindCounts) {
  const bytes::IndexId index{};
  auto first_filter = std::make_shared<SkipFilter>();
  auto second_filter = std::make_shared<SkipFilter>();
  std::vector<ReadHint> hints;
  hints.emplace_back(first_filter);
  hints.emplace_back(bytes::IndexCondition::lookup(index, {1}));
  hints.emplace_back(second_filter);
  hints.emplace_back(bytes::IndexCondition::either(bytes::IndexCondition::lookup(index, {1}),
                                                   bytes::IndexCondition::lookup(index, {2})));
  // The hints alternate between filters and index conditions, so a split that kept the first of a
  // kind, or joined them, would give another result. The earlier lookup is dropped, not combined
  // with the later condition.
  SplitReadHints split = split_read_hints(std::move(hints));
  ASSERT_TRUE(split.index);
  // Only the last hint has kind Or; the earlier index hint is a plain lookup.
  EXPECT_EQ(split.index->kind(), bytes::IndexCondition::Kind::Or);
  EXPECT_EQ(split.byte_filter, second_filter);

  SplitReadHints none = split_read_hints({});
  EXPECT_FALSE(none.index);
  EXPECT_EQ(none.byte_filter, nullptr);
}

TEST(StreamObject, TheByteFilterHoldsBackTheTextOfRejectedRecords) {
  StreamStore s;
  // The ids are pinned here because the rows expected below name them.
  ASSERT_EQ(s.write(0, {R"({"keep":1})", R"({"keep":1})", R"({"skip":1})"}),
            (std::vector<u128>{1, 2, 3}));
  auto filter = std::make_shared<SkipFilter>();
  auto rows = s.select(range(kAll, kAll), ReadDirection::Forwards, {ReadHint(filter)});
  ASSERT_TRUE(rows) << rows.error().full_message();
  // The rejected record still arrives, with its id and without a text. A consumer must therefore
  // check the payload and may not take the number of rows as the number of matches.
  EXPECT_EQ(*rows,
            (std::vector<Row>{{1, R"({"keep":1})"}, {2, R"({"keep":1})"}, {3, std::nullopt}}));
  // One matcher served three records: the state is made once for the read, not once for each
  // record.
  EXPECT_EQ(filter->states, 1);
}

// One partition over the stream, then read with the partition's range replaced.
TEST(StreamObject, APartitionReadIsClippedToTheQuery) {
  StreamStore s;
  s.write(0, 25);
  queries::Snapshot snap = s.snapshot();
  auto ops = s.partitioned();
  PartitionSelectRequest plan_request;
  // A single partition is requested so that one file list covers the stream. The cases then pair
  // that list with ranges of their own.
  plan_request.single = true;
  auto planned = ops->plan_partitions(snap, std::move(plan_request));
  ASSERT_TRUE(planned) << planned.error().full_message();
  ASSERT_EQ(planned->size(), 1u);
  const std::vector<PartitionFile> files = planned->front().files;
  ASSERT_EQ(files.size(), 1u);

  struct Case {
    const char* name;
    IdRange partition;
    StreamIdRange query;
    // An empty list and no list mean different things: the first is a read that succeeds without
    // rows, the second a read that is refused.
    std::optional<std::vector<u128>> expected;  // none: the does-not-intersect error
    const char* error;
  };
  // The rows are the ids common to both ranges: [10, 20) with [15, 30) leaves 15 to 19. A query
  // from 20 onwards only touches the exclusive end and is refused, yet the empty query [20, 20) at
  // the same place succeeds without rows, as does an empty partition inside the query.
  const std::vector<Case> cases = {
      {"unbounded query", {10, 20}, range(kAll, kAll), id_span(10, 19), ""},
      {"overlapping query", {10, 20}, range(in(15), ex(30)), id_span(15, 19), ""},
      {"query after the partition",
       {10, 20},
       range(in(20), kAll),
       std::nullopt,
       "the partition range (Included(10)..Excluded(20)) doesn't intersect the query "
       "(Included(20)..Unbounded)"},
      {"empty partition inside the query", {10, 10}, range(in(5), ex(15)), std::vector<u128>{}, ""},
      {"empty partition before the query",
       {10, 10},
       range(in(20), kAll),
       std::nullopt,
       "the partition range (Included(10)..Excluded(10)) doesn't intersect the query "
       "(Included(20)..Unbounded)"},
      {"empty query at the partition's end",
       {10, 20},
       range(in(20), ex(20)),
       std::vector<u128>{},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReadRequest request;
    request.id_range = c.query;
    auto source =
        ops->read_partition(snap, StreamPartition{c.partition, files}, {}, std::move(request));
    // The refusal comes from read_partition itself, before a source exists, so there is nothing to
    // drain or close.
    if (!c.expected) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(source) << source.error().full_message();
    auto rows = drain(*source);
    ASSERT_TRUE(rows) << rows.error().full_message();
    EXPECT_EQ(ids(*rows), *c.expected);
  }
}

TEST(StreamObject, PartitionsPlannedOverASnapshotReadItsStateLater) {
  StreamStore s;
  std::vector<u128> before = s.write(0, 4);
  // The ids of the later tick are appended after those of time 0, which is also the order in which
  // the planned partitions are read below.
  for (u128 k : s.write(3 * kTick, 2)) before.push_back(k);
  queries::Snapshot snap = s.snapshot();
  auto ops = s.partitioned();
  auto planned = ops->plan_partitions(snap, {});
  ASSERT_TRUE(planned) << planned.error().full_message();
  // One partition per region: the two ticks.
  ASSERT_EQ(planned->size(), 2u);
  // Written after the snapshot, into the same buffers and a new tick.
  s.write(0, 3);
  s.write(3 * kTick, 1);
  s.write(5 * kTick, 1);

  std::vector<u128> read;
  for (const StreamPartition& p : *planned) {
    ASSERT_EQ(p.files.size(), 1u);
    // The byte range records how far into the buffer the snapshot sees. Records appended to the
    // same file afterwards lie beyond its end, which is how a late read still gives the old state.
    ASSERT_TRUE(p.files[0].byte_range);
    EXPECT_EQ(p.files[0].byte_range->start, 0u);
    auto source = ops->read_partition(snap, p, {}, {});
    ASSERT_TRUE(source) << source.error().full_message();
    auto rows = drain(*source);
    ASSERT_TRUE(rows) << rows.error().full_message();
    for (u128 id : ids(*rows)) read.push_back(id);
  }
  // Comparing whole lists covers order, gaps and repeats at once, as well as the absence of the
  // five records written after the snapshot.
  EXPECT_EQ(read, before);
  EXPECT_EQ(before,
            (std::vector<u128>{1, 2, 3, 4, make_u128(3 * kTick, 1), make_u128(3 * kTick, 2)}));

  // A fresh snapshot sees the later records.
  auto all = s.partitioned()->plan_partitions(s.snapshot(), {});
  ASSERT_TRUE(all);
  // Times 0, 3000 and 5000 lie in three different ticks, and each gives one partition.
  EXPECT_EQ(all->size(), 3u);
}

// A partitioned read cuts a run that is one large stable span into id ranges of the same span
// file at page boundaries, each read from its first page by seek. Whatever the bounds (also
// bounds inside a page) and the direction, the pieces follow each other in the read's order and
// their rows together are the unsplit read's, row for row; a span of one page or below two
// pieces stays whole, a single read is not cut and a windowed one only at window boundaries.
TEST(StreamObject, OneLargeSpanIsReadAsSeveralPartitions) {
  struct Store {
    const char* name;
    int transactions, per_transaction;
    // The first number is the least size of a piece in bytes, the second the most pieces. The
    // second store allows pieces of one byte and still expects one, because a cut can fall only
    // between pages and its span has a single page.
    SpanSplitPolicy policy;
    std::size_t pieces;  // for the unbounded read
  };
  const std::vector<Store> stores = {
      {"a span of many pages", 40, 50, SpanSplitPolicy{4096, 5}, 5},
      {"a span of one page", 2, 3, SpanSplitPolicy{1, 4}, 1},
  };
  for (const Store& st : stores) {
    SCOPED_TRACE(st.name);
    StreamStore s;
    int n = 0;
    for (int t = 0; t < st.transactions; ++t) {
      std::vector<std::string> texts;
      for (int i = 0; i < st.per_transaction; ++i, ++n) {
        // The running number makes each text unique, so a repeated or swapped row shows up. The
        // padding varies from 20 to 69 characters, so pages do not hold a regular number of
        // events.
        texts.push_back(R"({"n":)" + std::to_string(n) + R"(,"pad":")" +
                        std::string(static_cast<std::size_t>(20 + n % 50), 'x') + R"("})");
      }
      // Forty transactions 20 units apart end at time 780, inside the first tick of 1,000 units.
      // That keeps the events together, so that coalescing leaves one span to cut.
      s.write(static_cast<std::uint64_t>(t) * 20, texts);
    }
    ASSERT_TRUE(bytes::coalesce_all_streams(s.store->kernel(), {}));
    auto all = s.select(range(kAll, kAll));
    ASSERT_TRUE(all) << all.error().full_message();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(n));
    // Bounds are picked by position in this list, since the writer chose the ids. With 2,000
    // events `last` is 1999, and the second bound below covers positions 1 to 1997.
    const std::vector<u128> id = ids(*all);
    const std::size_t last = id.size() - 1;

    queries::Snapshot snap = s.snapshot();
    auto ops = s.partitioned();
    // Appends the rows of one planned piece, read within `bound`, to `rows`.
    const auto read_piece = [&](const StreamPartition& p, const StreamIdRange& bound,
                                ReadDirection direction, std::vector<Row>& rows) {
      // The request carries the query's bound, not the piece's own range. Clipping one to the
      // other is left to read_partition, as in a real query.
      StreamReadRequest request;
      request.id_range = bound;
      request.sort_direction = direction;
      auto source = ops->read_partition(snap, p, {}, std::move(request));
      ASSERT_TRUE(source) << source.error().full_message();
      auto part = drain(*source);
      ASSERT_TRUE(part) << part.error().full_message();
      rows.insert(rows.end(), part->begin(), part->end());
    };
    // The default policy keeps these small spans whole.
    auto whole = plan_stream_partitions(snap, {});
    ASSERT_TRUE(whole) << whole.error().full_message();
    EXPECT_EQ(whole->size(), 1u);

    const std::vector<std::pair<const char*, StreamIdRange>> bounds = {
        {"unbounded", range(kAll, kAll)},
        {"inside a page", range(in(id[1]), ex(id[last - 1]))},
        {"excluded start, included end", range(ex(id[last / 3]), in(id[2 * last / 3]))},
        {"one event", range(in(id[last / 2]), in(id[last / 2]))},
        {"empty", range(in(id[last / 2]), ex(id[last / 2]))},
    };
    for (ReadDirection direction : {ReadDirection::Forwards, ReadDirection::Backwards}) {
      for (const auto& [name, bound] : bounds) {
        SCOPED_TRACE(std::string(name) +
                     (direction == ReadDirection::Forwards ? " forwards" : " backwards"));
        // The same bound read through the plain select is the reference for the pieces, so no
        // expected rows have to be worked out by hand.
        auto unsplit = s.select(bound, direction);
        ASSERT_TRUE(unsplit) << unsplit.error().full_message();
        PartitionSelectRequest plan_request;
        plan_request.id_range = bound;
        plan_request.sort_direction = direction;
        auto planned = plan_stream_partitions(snap, std::move(plan_request), st.policy);
        ASSERT_TRUE(planned) << planned.error().full_message();
        // The number of pieces is fixed only for the unbounded read. Narrower bounds cover fewer
        // pages and may leave fewer places to cut.
        if (std::string_view(name) == "unbounded") {
          EXPECT_EQ(planned->size(), st.pieces);
        }
        std::vector<Row> rows;
        for (std::size_t i = 0; i < planned->size(); ++i) {
          const StreamPartition& p = (*planned)[i];
          if (i > 0) {
            const StreamPartition& before = (*planned)[i - 1];
            // Ends are exclusive, so a shared bound means neither a gap nor an overlap. Forwards
            // the pieces run [a, b), [b, c); backwards they come as [b, c), [a, b), and the later
            // piece ends where the earlier one starts.
            if (direction == ReadDirection::Forwards) {
              EXPECT_EQ(before.range.end, p.range.start);
            } else {
              EXPECT_EQ(p.range.end, before.range.start);
            }
            // Every piece reads the one span.
            EXPECT_EQ(p.files.size(), 1u);
            EXPECT_EQ(p.files.front().id, before.files.front().id);
          }
          // An ASSERT inside the lambda returns only from the lambda. This wrapper stops the test
          // as well, so a failed read is not followed by a misleading comparison of partial rows.
          ASSERT_NO_FATAL_FAILURE(read_piece(p, bound, direction, rows));
        }
        EXPECT_EQ(rows, *unsplit);
      }
    }

    PartitionSelectRequest single;
    single.single = true;
    auto one = plan_stream_partitions(snap, std::move(single), st.policy);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    // A windowed read is cut only at window boundaries, so that every window lies in one piece
    // as it lies in one partition of several files; a window wider than the span stays whole.
    struct Grid {
      u128 origin, interval;
      bool cut;
    };
    // The events lie at times 0 to 780. The first grid has windows of 1,000,000 units, so no
    // boundary falls among them. The second has boundaries at 30, 130 and so on up to 730, the
    // third at each multiple of 20. The one-page store stays whole even where a boundary separates
    // its two transactions.
    for (const Grid& g : {Grid{0, make_u128(kTick * 1000, 0), false},
                          Grid{make_u128(30, 0), make_u128(100, 0), st.pieces > 1},
                          Grid{0, make_u128(20, 0), st.pieces > 1}}) {
      for (ReadDirection direction : {ReadDirection::Forwards, ReadDirection::Backwards}) {
        PartitionSelectRequest windowed;
        windowed.windowing = StreamWindowing{g.origin, g.interval};
        windowed.sort_direction = direction;
        auto grid = plan_stream_partitions(snap, std::move(windowed), st.policy);
        ASSERT_TRUE(grid) << grid.error().full_message();
        EXPECT_EQ(grid->size() > 1, g.cut);
        std::vector<Row> rows;
        for (std::size_t i = 0; i < grid->size(); ++i) {
          const StreamPartition& p = (*grid)[i];
          if (i > 0) {
            // The bound shared with the preceding piece is the start of this one forwards and its
            // end backwards. The outermost bounds are not checked, as they need not lie on the
            // grid.
            const u128 boundary =
                direction == ReadDirection::Forwards ? p.range.start : p.range.end;
            // With origin 30 and interval 100, a cut at time 130 gives (130 - 30) % 100 = 0. A cut
            // inside a window would leave a remainder, and the window's events would be spread
            // over two pieces.
            EXPECT_EQ((boundary - g.origin) % g.interval, 0u);
          }
          ASSERT_NO_FATAL_FAILURE(read_piece(p, range(kAll, kAll), direction, rows));
        }
        auto unsplit = s.select(range(kAll, kAll), direction);
        ASSERT_TRUE(unsplit) << unsplit.error().full_message();
        EXPECT_EQ(rows, *unsplit);
      }
    }
  }
}

// Without a piece limit, a large span is cut into twice as many pieces as the processors the
// planning thread may run on: a query pinned to one core reads two pieces, not twice the
// machine's processors.
TEST(StreamObject, ALargeSpanIsCutByTheProcessorsTheQueryMayRunOn) {
  StreamStore s;
  int n = 0;
  for (int t = 0; t < 40; ++t) {
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i, ++n) {
      texts.push_back(R"({"n":)" + std::to_string(n) + R"(,"pad":")" +
                      std::string(static_cast<std::size_t>(20 + n % 50), 'x') + R"("})");
    }
    s.write(static_cast<std::uint64_t>(t) * 20, texts);
  }
  ASSERT_TRUE(bytes::coalesce_all_streams(s.store->kernel(), {}));
  queries::Snapshot snap = s.snapshot();
  auto unsplit = s.select(range(kAll, kAll));
  ASSERT_TRUE(unsplit) << unsplit.error().full_message();
  ASSERT_EQ(unsplit->size(), static_cast<std::size_t>(n));

  // An affinity set for pid 0 applies to the calling thread alone. The narrowing therefore happens
  // on a thread of its own, and an assertion that leaves the lambda early cannot leave the test
  // runner pinned.
  std::thread([&] {
    cpu_set_t given;
    CPU_ZERO(&given);
    ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
    std::vector<int> cpus;
    // At most two processors are taken, and only from those the thread was given, since asking for
    // others could be refused. On a machine that allows one, the loop below runs once.
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
      if (CPU_ISSET(c, &given)) cpus.push_back(c);
    }
    for (std::size_t take = 1; take <= cpus.size(); ++take) {
      SCOPED_TRACE(take);
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &narrow);
      ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
      // Pieces of one 4 KiB page at least: the span has far more pages than pieces.
      auto planned = plan_stream_partitions(snap, {}, SpanSplitPolicy{4096, 0});
      ASSERT_TRUE(planned) << planned.error().full_message();
      // With no piece limit in the policy the count follows the thread's mask at planning time:
      // one processor gives two pieces, two give four.
      EXPECT_EQ(planned->size(), 2 * take);
      std::vector<Row> rows;
      for (const StreamPartition& p : *planned) {
        // The capability is a temporary that is gone at the end of this statement, while the
        // source is drained afterwards. The source must therefore not depend on the object that
        // made it.
        auto source = s.partitioned()->read_partition(snap, p, {}, {});
        ASSERT_TRUE(source) << source.error().full_message();
        auto part = drain(*source);
        ASSERT_TRUE(part) << part.error().full_message();
        rows.insert(rows.end(), part->begin(), part->end());
      }
      EXPECT_EQ(rows, *unsplit);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);
  }).join();
}

TEST(StreamObject, WindowedAndSinglePartitioning) {
  StreamStore s;
  s.write(0, 2);
  s.write(1 * kTick, 2);
  s.write(4 * kTick, 2);
  queries::Snapshot snap = s.snapshot();
  auto ops = s.partitioned();

  PartitionSelectRequest windowed;
  windowed.windowing = StreamWindowing{0, make_u128(2 * kTick, 0)};
  auto w = ops->plan_partitions(snap, std::move(windowed));
  ASSERT_TRUE(w) << w.error().full_message();
  std::vector<IdRange> ranges;
  for (const auto& p : *w) ranges.push_back(p.range);
  // Windows of two ticks: [0, 2000) holds the first two ticks, [4000, 6000) the last; nothing
  // reads the empty window between them.
  ASSERT_EQ(ranges.size(), 2u);
  // The ranges follow the window grid and not the data: the last one ends at 6000 although its
  // records lie at 4000.
  EXPECT_EQ(ranges[0].start, 0u);
  EXPECT_EQ(ranges[0].end, make_u128(2 * kTick, 0));
  EXPECT_EQ(ranges[1].end, make_u128(6 * kTick, 0));
  // Each tick has a buffer of its own, so the first window reads two files, and the single
  // partition below reads all three.
  EXPECT_EQ((*w)[0].files.size(), 2u);

  PartitionSelectRequest single;
  single.single = true;
  auto one = ops->plan_partitions(snap, std::move(single));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().files.size(), 3u);

  // A window interval of 0 is refused as a value; windowing with single partitioning is a
  // planner fault.
  PartitionSelectRequest zero;
  zero.windowing = StreamWindowing{0, 0};
  auto refused = ops->plan_partitions(snap, std::move(zero));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().is(bytes::kStoreDomain, static_cast<int>(StoreError::Kind::ReadStream)));
  EXPECT_EQ(refused.error().root().message(),
            "the window interval of a partitioned read must not be zero");
  PartitionSelectRequest both;
  both.windowing = StreamWindowing{0, 10};
  both.single = true;
  EXPECT_THROW((void)ops->plan_partitions(snap, std::move(both)), Panic);
  // Nothing was left running.
  snap = queries::Snapshot();
  // The snapshot is let go first, so a successful close shows that neither the refused plan nor
  // the one that threw left a reader behind.
  EXPECT_TRUE(s.store->kernel().close());
}

TEST(StreamObject, PartitionReadFailures) {
  StreamStore s;
  s.write(0, 5);
  queries::Snapshot snap = s.snapshot();
  auto ops = s.partitioned();
  auto planned = ops->plan_partitions(snap, {});
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 1u);
  // The cases below each copy this valid partition and change one thing, so the error can come
  // only from that change.
  const StreamPartition good = planned->front();

  // Without the storage source.
  EXPECT_EQ(ops->plan_partitions(queries::Snapshot(), {}).error().message(),
            "the snapshot doesn't include a source for the event stream");
  EXPECT_EQ(ops->read_partition(queries::Snapshot(), good, {}, {}).error().message(),
            "the snapshot doesn't include a source for the event stream");
  // A second storage source.
  auto again = StorageEngineSnapshot::create(*s.store);
  ASSERT_TRUE(again);
  // The failed addition must leave the first source in place, because the reads below still use
  // this snapshot.
  EXPECT_EQ(add_storage_source(snap, std::move(*again)).error().message(),
            "the snapshot already has a `oskel::byte_storage::StorageEngineSnapshot` source in it");

  StreamPartition offset = good;
  offset.files[0].byte_range->start = 1;
  EXPECT_EQ(ops->read_partition(snap, offset, {}, {}).error().message(),
            "byte ranges starting at positions other than zero are not currently supported");

  // A file the planning does not find.
  StreamPartition unknown = good;
  // The list still holds the valid file, and one unknown id is enough to refuse the whole read.
  // Skipping it would silently drop records from the result.
  unknown.files.push_back(PartitionFile{12345, ByteRange{0, 10}, std::nullopt});
  auto missing = ops->read_partition(snap, unknown, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().is(bytes::kStoreDomain, static_cast<int>(StoreError::Kind::ReadStream)));
  EXPECT_TRUE(missing.error().contains(bytes::kStreamReadDomain,
                                       static_cast<int>(StreamReadError::Kind::InvalidFileSet)));

  // A byte limit beyond what the snapshot sees is refused too.
  StreamPartition longer = good;
  // A single byte past the planned end is refused and not trimmed, so a read cannot reach beyond
  // the state the snapshot stands for.
  longer.files[0].byte_range->end += 1;
  EXPECT_FALSE(ops->read_partition(snap, longer, {}, {}));
}

TEST(StreamObject, SettledPartitionsGetACacheKey) {
  // The margin is a distance between ids and fits in the low half, so it is less than one unit of
  // time.
  const u128 margin = 3'000'000'000;
  struct Case {
    u128 end;
    std::uint64_t now;
    bool settled;
  };
  const std::vector<Case> cases = {
      {make_u128(5, 0) - margin, 5, true},
      {make_u128(5, 0) - margin + 1, 5, false},
      {0, 0, false},  // no time before the margin
      {0, 1, true},
  };
  // A partition counts as settled when its end is at most the current time, taken as an id, minus
  // the margin. At time 5 an end exactly there is settled and the next id is not. At time 0 the
  // subtraction has no valid result; wrapped, it would make an end of 0 look settled.
  for (const Case& c : cases) EXPECT_EQ(partition_is_settled(c.end, c.now), c.settled);

  StreamStore s;
  s.write(0, 3);
  queries::Snapshot snap = s.snapshot();
  auto ops = s.partitioned();
  auto planned = ops->plan_partitions(snap, {});
  ASSERT_TRUE(planned);
  const StreamPartition& p = planned->front();
  auto uncached = ops->read_partition(snap, p, {}, {});
  ASSERT_TRUE(uncached);
  EXPECT_FALSE(uncached->rowset_cache_key());
  // The key depends on the query's time: without one there is no key. A time of 2000 lies a whole
  // tick past the end of the tick that holds the records, far more than the margin.
  auto cached = ops->read_partition(snap, p, StreamQueryArguments{2 * kTick}, {});
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->rowset_cache_key());
  // The key is computed from the partition alone, so a later query that plans the same partition
  // arrives at the same key.
  EXPECT_EQ(*cached->rowset_cache_key(), partition_cache_key(p));
}

TEST(StreamObject, SnapshotFilesLeaveQuarantinedFilesOut) {
  StreamStore s;
  s.write(0, 3);
  s.write(2 * kTick, 2);
  const std::vector<bytes::IngestBufModel> bufs = s.stream_bufs();
  ASSERT_EQ(bufs.size(), 2u);

  auto snapshot = StorageEngineSnapshot::create(*s.store);
  ASSERT_TRUE(snapshot);
  auto files = (*snapshot)->files();
  ASSERT_TRUE(files) << files.error().to_error().full_message();
  ASSERT_EQ(files->size(), 2u);
  for (const PartitionFile& f : *files) {
    // A file listed by the snapshot is limited by bytes only; it carries no id range.
    EXPECT_FALSE(f.id_range);
    ASSERT_TRUE(f.byte_range);
    EXPECT_EQ(f.byte_range->start, 0u);
    EXPECT_GT(f.byte_range->end, 0u);
  }

  // Two failures are not a quarantine; the third is.
  for (int i = 0; i < 2; ++i) bytes::Quarantine::add_ingest_buf(s.live(), bufs[0]);
  EXPECT_EQ((*snapshot)->files()->size(), 2u);
  // The snapshot is the one taken before the failures. Its file list is worked out when asked for,
  // so a quarantine declared later still takes effect.
  bytes::Quarantine::add_ingest_buf(s.live(), bufs[0]);
  files = (*snapshot)->files();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().id, bufs[1].file_id.to_u128());

  // Partitions leave the quarantined file out as well.
  queries::Snapshot snap = s.snapshot();
  auto planned = s.partitioned()->plan_partitions(snap, {});
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 1u);
  // What remains is the buffer of the other tick, so the plan has one partition instead of two.
  EXPECT_EQ(planned->front().files.front().id, bufs[1].file_id.to_u128());
}

TEST(StreamObject, WritesKeepTheirProvideTime) {
  StreamStore s;
  std::unique_ptr<runtime::WriteJsonRecordsOperations> held_a, held_b;
  // Reading the clock on both sides of the two calls brackets their times, so the order can be
  // checked without sleeping or assuming an exact value.
  const u128 before = current_event_id();
  bytes::StreamWriteCapability& a = s.writer(held_a);
  bytes::StreamWriteCapability& b = s.writer(held_b);
  const u128 after = current_event_id();
  EXPECT_LE(before, a.provided_at());
  EXPECT_LE(a.provided_at(), b.provided_at());
  EXPECT_LE(b.provided_at(), after);
  // The cast keeps the low 64 bits, where the sequence number goes. A provide time must leave them
  // empty, like the ids passed by the write helper.
  EXPECT_EQ(static_cast<std::uint64_t>(a.provided_at()), 0u);  // the low half is 0

  runtime::WriteTransaction txn;
  // Invalid records are refused before anything is written.
  EXPECT_FALSE(a.write_validating(txn, "[1]", make_u128(0, 0)));
  // This text is valid JSON but has a space after the colon, and the same record without it is
  // accepted next. The writer wants the compact form and does not rewrite its input.
  EXPECT_FALSE(a.write_validating(txn, R"({"a": 1})", make_u128(0, 0)));
  auto key = a.write_validating(txn, R"({"a":1})", make_u128(0, 0));
  ASSERT_TRUE(key) << key.error().full_message();
  // The two refused records do not spoil the transaction: the accepted one still commits.
  ASSERT_TRUE(txn.commit_enlistments());

  runtime::WriteTransaction removal;
  auto removed = a.remove(removal, 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "use a `delete` statement to remove records from the event stream");
  ASSERT_TRUE(removal.commit_enlistments());
  auto rows = s.select(range(kAll, kAll));
  ASSERT_TRUE(rows);
  // The only record has id 1, so the refused ones used up no sequence number, and the refused
  // removal took nothing away.
  EXPECT_EQ(ids(*rows), std::vector<u128>{1});
}

TEST(StreamObject, DeleteRemovesTheRange) {
  StreamStore s;
  s.write(0, 25);
  // The end is excluded, so ids 5 to 9 go and 10 stays.
  auto deletion = std::make_shared<const StreamDeleteSpecification>(range(in(5), ex(10)),
                                                                    std::vector<ReadHint>{});
  auto taken = runtime::take_capability<runtime::DeleteJsonRecordsCapability>(*s.object, deletion);
  ASSERT_TRUE(taken) << taken.error().full_message();
  auto& ops = dynamic_cast<StreamDeleteOperations&>(**taken);

  // One maintenance at a time.
  auto second = runtime::take_capability<runtime::DeleteJsonRecordsCapability>(*s.object, deletion);
  // The first capability is still held by `taken`; holding it is what counts as running
  // maintenance.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "maintenance is already running");

  // The deletion runs in steps and reports whether more is left, so it is repeated until that
  // turns false. Only then is it finished.
  for (;;) {
    auto more = ops.run_keys(
        [](u128) -> Result<bytes::DeleteDecision> { return bytes::DeleteDecision::Delete; });
    ASSERT_TRUE(more) << more.error().to_error().full_message();
    if (!*more) break;
  }
  ASSERT_TRUE(ops.finish());
  // Releasing the capability ends the maintenance. Without this the next request further down
  // would be refused like the second one above.
  taken->reset();

  std::vector<u128> expected = id_span(1, 4);
  for (u128 id : id_span(10, 25)) expected.push_back(id);
  auto rows = s.select(range(kAll, kAll));
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(ids(*rows), expected);

  // Bounds at the largest id delete nothing and stop nothing.
  auto top = runtime::take_capability<runtime::DeleteJsonRecordsCapability>(
      *s.object, std::make_shared<const StreamDeleteSpecification>(range(ex(kMaxId), in(kMaxId)),
                                                                   std::vector<ReadHint>{}));
  ASSERT_TRUE(top) << top.error().full_message();
  auto& top_ops = dynamic_cast<StreamDeleteOperations&>(**top);
  for (;;) {
    auto more = top_ops.run_keys(
        [](u128) -> Result<bytes::DeleteDecision> { return bytes::DeleteDecision::Delete; });
    ASSERT_TRUE(more) << more.error().to_error().full_message();
    if (!*more) break;
  }
  // The range above the largest id is empty. The deletion must still run to its end and finish
  // normally, without wrapping round to the start of the stream.
  ASSERT_TRUE(top_ops.finish());
  top->reset();
  rows = s.select(range(kAll, kAll));
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids(*rows), expected);

  // A specification of another object is refused.
  auto foreign = runtime::take_capability<runtime::DeleteJsonRecordsCapability>(
      *s.object, std::make_shared<const runtime::DeleteSpecification>());
  // The base specification carries no stream range, so the object has to check the type it was
  // handed before using it.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "the delete specification is not one of the event stream");
}

TEST(StreamObject, CloseWaitsForReaders) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> pauses = {
      {std::chrono::milliseconds(50), std::chrono::milliseconds(5)},
      {std::chrono::seconds(1), std::chrono::milliseconds(10)},
      {std::chrono::milliseconds(5), std::chrono::milliseconds(1)},
      {std::chrono::nanoseconds(0), std::chrono::milliseconds(1)},
  };
  // The expected pauses fit a tenth of the limit kept between 1 and 10 ms: 50 ms gives 5, 1 s
  // would give 100 and is held to 10, 5 ms would give half a millisecond and is raised to 1. A
  // limit of 0 still gets a pause, so retries do not spin.
  for (const auto& [limit, pause] : pauses) EXPECT_EQ(close_retry_pause(limit), pause);

  StreamStore s;
  s.write(0, 2);
  auto close = runtime::take_capability<runtime::CloseCapability>(*s.object);
  ASSERT_TRUE(close);
  auto select = runtime::take_capability<runtime::SelectCapability>(*s.object);
  ASSERT_TRUE(select);
  // The source is deliberately left undrained: an open source is the reader that the next calls
  // run into.
  auto source = dynamic_cast<StreamSelect&>(**select).convert(std::nullopt, {}, {});
  ASSERT_TRUE(source);
  // An open reader keeps the store open.
  EXPECT_FALSE((*close)->close());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*close)->close_within(std::chrono::milliseconds(20)));
  // Giving up early would be wrong, since the reader might still finish within the limit. No upper
  // bound is checked, because a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // Draining closes the source, after which the same call with the same limit succeeds.
  ASSERT_TRUE(drain(*source));
  EXPECT_TRUE((*close)->close_within(std::chrono::milliseconds(20)));
  // Closing again succeeds; reads then fail to begin.
  EXPECT_TRUE((*close)->close());
  auto after = s.select(range(kAll, kAll));
  ASSERT_FALSE(after);
  // The read fails when it tries to begin, so the error has another kind than the ReadStream of an
  // invalid range, and callers can tell a closed store from a bad request.
  EXPECT_TRUE(
      after.error().is(bytes::kStoreDomain, static_cast<int>(StoreError::Kind::BeginTransaction)));
}

}  // namespace
}  // namespace oskel::tables
