// Comparing a target replication snapshot with the current one: which document collections
// change, which manifest operations turn the current files into the target's, and their order.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/replication_snapshot.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"
#include "replication_record_test_support.h"

namespace oskel::bytes {
namespace {

using testing::fid;
using testing::make_buf;
using testing::make_columns;
using testing::make_index;
using testing::make_span;
using MO = ManifestOperation;
using Options = ReplicationSnapshotBuildOptions;

// A failed build is recorded here as a test failure and then yields an empty list, so a caller
// that expects no operations still fails. ASSERT_TRUE would not compile here, because it returns
// without a value.
std::vector<MO> ops_of(const ReplicationSnapshot& target, const ReplicationSnapshot& current,
                       const Options& options) {
  auto diff = ReplicationSnapshot::build(target, current, options);
  EXPECT_TRUE(diff) << diff.error().message();
  return diff ? diff->operations : std::vector<MO>{};
}

std::string texts(const std::vector<MO>& ops) {
  std::string out;
  for (const MO& op : ops) out += op.text() + "\n";
  return out;
}

// Each call builds a new snapshot with the same contents, so a test can change one copy and
// compare it with another. The second argument for an ingest buffer is its length, 100 for buffer
// 30 and 40 for buffer 31. Index set 20 embeds a record equal to span 1, as both use 0 to 100.
ReplicationSnapshot a_store() {
  ReplicationSnapshot s;
  s.add_document_collection("users", u128{3});
  s.add_document_collection("notes", std::string("v2"));
  s.add_stable_span(make_span(1, 0, 100));
  s.add_stable_span(make_span(2, 100, 200));
  s.add_index_set(make_index(20, 1));
  s.add_ingest_buf(make_buf(30), 100);
  s.add_ingest_buf(make_buf(31, 1), 40);
  s.add_column_span(make_columns(40));
  return s;
}

TEST(ReplicationSnapshotBuild, EqualSnapshotsGiveNothing) {
  // Equal files must give nothing under the replacing options too: a replace starts from a
  // difference, not from a file being present on both sides.
  for (const Options& options : {Options{}, Options::all(), Options::deletes_only()}) {
    auto diff = ReplicationSnapshot::build(a_store(), a_store(), options);
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->document_collections.empty());
    EXPECT_TRUE(diff->operations.empty()) << texts(diff->operations);
  }
}

TEST(ReplicationSnapshotBuild, AFileTheCurrentStoreLacksIsCreated) {
  struct Case {
    const char* name;
    std::function<void(ReplicationSnapshot&)> add;
    MO want;
  };
  const std::vector<Case> cases = {
      {"stable span", [](auto& s) { s.add_stable_span(make_span(3, 200, 300)); },
       MO::CreateStableSpan{make_span(3, 200, 300)}},
      {"index set", [](auto& s) { s.add_index_set(make_index(21, 2)); },
       MO::CreateStableSpanIndexSet{make_index(21, 2)}},
      {"ingest buffer", [](auto& s) { s.add_ingest_buf(make_buf(32, 2), 77); },
       MO::CreateIngestBuf{make_buf(32, 2), 77}},
      {"column span", [](auto& s) { s.add_column_span(make_columns(41, 100, 200)); },
       MO::CreateColumnSpan{make_columns(41, 100, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicationSnapshot target = a_store();
    c.add(target);
    // The list must hold exactly one operation, so the files both sides share add none, even under
    // the replacing options.
    EXPECT_EQ(ops_of(target, a_store(), Options::all()), std::vector<MO>{c.want});
  }
}

// The two lengths and the option choose the operation. Going from 100 to 150 appends bytes 100 up
// to but not including 150, or with replacement deletes the buffer and creates it with length 150.
// Deletes carry the current record, creates and appends the target's. At equal lengths nothing
// comes out, although the records differ in read_head, 1 against 12.
TEST(ReplicationSnapshotBuild, IngestBuffersAreAppendedToOrReplaced) {
  struct Case {
    std::uint64_t current;
    std::uint64_t target;
    bool replace;
    std::vector<MO> want;
  };
  const IngestBufSnapshot cur = [] {
    IngestBufSnapshot b = make_buf(30);
    b.read_head = 1;  // the current record differs, to tell which record an operation carries
    return b;
  }();
  const IngestBufSnapshot tgt = make_buf(30);
  const std::vector<Case> cases = {
      {100, 150, false, {MO::AppendIngestBuf{tgt, ByteRange{100, 150}}}},
      {100, 150, true, {MO::DeleteIngestBuf{cur}, MO::CreateIngestBuf{tgt, 150}}},
      // A shorter target cannot be reached by appending, whatever the options.
      {150, 100, false, {MO::DeleteIngestBuf{cur}, MO::CreateIngestBuf{tgt, 100}}},
      {150, 100, true, {MO::DeleteIngestBuf{cur}, MO::CreateIngestBuf{tgt, 100}}},
      {100, 100, false, {}},
      {100, 100, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + " -> " + std::to_string(c.target) +
                 (c.replace ? " replacing" : ""));
    ReplicationSnapshot target;
    target.add_ingest_buf(tgt, c.target);
    ReplicationSnapshot current;
    current.add_ingest_buf(cur, c.current);
    Options options;
    options.replace_ingest_bufs = c.replace;
    EXPECT_EQ(ops_of(target, current, options), c.want);
  }
}

TEST(ReplicationSnapshotBuild, ChangedSpansAreShrunkOrReplaced) {
  // The current span covers [0, 100).
  struct Case {
    u128 start;
    u128 end;
    bool shrinks;  // else the shrink is impossible
  };
  // A shrink needs the target range to overlap the current one, and the overlap to be smaller than
  // the current range. For 40 to 150 the overlap is 40 to 100, so the start is lost and the shrink
  // works. For 0 to 120 or 0 to 101 it is 0 to 100, nothing is lost, and the build fails.
  const std::vector<Case> cases = {
      {40, 100, true},                         // loses its start
      {0, 60, true},                           // loses its end
      {40, 150, true},                         // loses its start, reaches past its end
      {0, 120, false},                         // the overlap is the whole current range
      {0, 100 + 1, false}, {100, 150, false},  // adjacent: no overlap
      {150, 200, false},                       // apart
      {0, 0, true},                            // an empty target on the boundary overlaps it
  };
  for (const bool columns : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(columns ? "column span " : "stable span ") + format_u128(c.start) +
                   ".." + format_u128(c.end));
      ReplicationSnapshot target;
      ReplicationSnapshot current;
      std::vector<MO> shrink;
      std::vector<MO> replace;
      if (columns) {
        const ColumnSpanSnapshot cur = make_columns(5, 0, 100);
        ColumnSpanSnapshot tgt = cur;
        tgt.logical_range = {c.start, c.end};
        // The sizes differ, 512 against 1, so the records can be told apart: the shrink carries
        // the current record and the create the target's.
        tgt.file_size = 1;
        target.add_column_span(tgt);
        current.add_column_span(cur);
        // The shrink holds the target's range as given, not cut to the overlap: for 40 to 150 it
        // stays 40 to 150, though the current range ends at 100.
        shrink = {MO::ShrinkColumnSpan{cur, tgt.logical_range}};
        replace = {MO::DeleteColumnSpan{cur}, MO::CreateColumnSpan{tgt}};
      } else {
        const StableSpanSnapshot cur = make_span(5, 0, 100);
        StableSpanSnapshot tgt = cur;
        tgt.logical_range = {c.start, c.end};
        tgt.file_size = 1;
        target.add_stable_span(tgt);
        current.add_stable_span(cur);
        shrink = {MO::ShrinkStableSpan{cur, tgt.logical_range}};
        replace = {MO::DeleteStableSpan{cur}, MO::CreateStableSpan{tgt}};
      }
      // These options do not replace, so a span whose range changed has to shrink or fail.
      auto diff = ReplicationSnapshot::build(target, current, Options::deletes_only());
      if (c.shrinks) {
        ASSERT_TRUE(diff) << diff.error().message();
        EXPECT_EQ(diff->operations, shrink);
      } else {
        // The peer's ranges do not fit: an error value that ends the exchange, not a stop.
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error().kind(), SnapshotDiffError::Kind::ImpossibleShrink);
        EXPECT_EQ(diff.error().message(), "attempt to shrink stable span to larger size");
        EXPECT_EQ(diff.error().file_id(), u128{5});
        EXPECT_EQ(diff.error().to_error().category(), ErrorCategory::kInvalidInput);
      }
      // Replacing never shrinks, so it never fails.
      EXPECT_EQ(ops_of(target, current, Options::all()), replace);
    }
  }
}

TEST(ReplicationSnapshotBuild, ImpossibleShrinkNamesTheSpanAndBothRanges) {
  ReplicationSnapshot target;
  target.add_stable_span(make_span(5, 0, 120));
  ReplicationSnapshot current;
  current.add_stable_span(make_span(5, 0, 100));
  auto diff = ReplicationSnapshot::build(target, current, Options{});
  ASSERT_FALSE(diff);
  EXPECT_EQ(
      diff.error().debug(),
      "ImpossibleShrink { file_id: 5, current: StableSpanLogicalRange { start: 0, end: 100 }, "
      "target: StableSpanLogicalRange { start: 0, end: 120 } }");
  // The exchange ends with it as the cause of the side's own error.
  const ReplicationLeaderError leader(ReplicationLeaderError::Kind::BuildSnapshot,
                                      diff.error().to_error());
  EXPECT_EQ(leader.to_error().full_message(),
            "error building the replicated snapshot: attempt to shrink stable span to larger size");
  const ReplicationFollowerError follower(ReplicationFollowerError::Kind::BuildSnapshot,
                                          diff.error().to_error());
  // Wrapping must keep the typed detail of the cause: root() reaches the inner error, and the id 5
  // is still readable there.
  EXPECT_EQ(follower.to_error().root().detail<SnapshotDiffError>()->file_id(), u128{5});
}

TEST(ReplicationSnapshotBuild, FilesOnlyTheCurrentStoreHoldsGoOnlyWhenAsked) {
  ReplicationSnapshot current = a_store();
  current.add_stable_span(make_span(3, 200, 300));
  current.add_index_set(make_index(21, 2));
  current.add_ingest_buf(make_buf(32, 2), 10);
  current.add_column_span(make_columns(41, 100, 200));
  current.add_document_collection("extra", u128{1});

  auto none = ReplicationSnapshot::build(a_store(), current, Options{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->operations.empty()) << texts(none->operations);
  EXPECT_TRUE(none->document_collections.empty());  // a collection only held here stays

  struct Case {
    const char* name;
    bool Options::*option;
    MO want;
  };
  // Each option removes files of its own kind and no other: with delete_stable_spans span 3 goes,
  // while index set 21, buffer 32 and column span 41 stay. The delete carries the current record
  // and, for the buffer, no length, so the 10 does not appear.
  const std::vector<Case> cases = {
      {"stable spans", &Options::delete_stable_spans, MO::DeleteStableSpan{make_span(3, 200, 300)}},
      {"index sets", &Options::delete_index_sets, MO::DeleteStableSpanIndexSet{make_index(21, 2)}},
      {"ingest buffers", &Options::delete_ingest_bufs, MO::DeleteIngestBuf{make_buf(32, 2)}},
      {"column spans", &Options::delete_column_spans,
       MO::DeleteColumnSpan{make_columns(41, 100, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.*c.option = true;
    EXPECT_EQ(ops_of(a_store(), current, options), std::vector<MO>{c.want});
  }
}

// Index sets are matched by schema and file id, and a match ends the comparison. Here set 20
// refers to span 1 in the target and to span 2 in the current store, yet even Options::all() gives
// no operation. A changed index set therefore has to come under a new id to be carried over.
TEST(ReplicationSnapshotBuild, IndexSetsNeverChangeInPlace) {
  ReplicationSnapshot target;
  target.add_index_set(make_index(20, 1));
  ReplicationSnapshot current;
  IndexSetSnapshot other = make_index(20, 2);  // same key, another record
  current.add_index_set(other);
  EXPECT_TRUE(ops_of(target, current, Options::all()).empty());
}

// A change holds the target's value. The collection "same" drops out because the target number 42
// equals the current text by its digits; "changed" goes from 42 to 43, and "new" has no current
// entry.
TEST(ReplicationSnapshotBuild, DocumentCollectionsWhoseValueDiffersAreTakenOver) {
  ReplicationSnapshot target;
  target.add_document_collection("same", u128{42});
  target.add_document_collection("changed", u128{43});
  target.add_document_collection("new", std::string("x"));
  ReplicationSnapshot current;
  current.add_document_collection("same", std::string("42"));
  current.add_document_collection("changed", u128{42});
  auto diff = ReplicationSnapshot::build(target, current, Options::all());
  ASSERT_TRUE(diff);
  auto got = diff->document_collections;
  // Sorting a copy by name keeps the check independent of the order in which build lists the
  // collections.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(got, (std::vector<DocumentCollectionChange>{{"changed", u128{43}},
                                                        {"new", std::string("x")}}));
}

// Equality is not symmetric, so swapping the arguments can change the result. Against a current
// number a target text is parsed, so 42 equals "+42" and "042". Against a current text a target
// number becomes plain digits, so the current "+42" and "042" differ from 42. Two texts compare
// exactly, including case.
TEST(ReplicationSnapshotBuild, DocumentCollectionValueEquality) {
  struct Case {
    DocumentCollectionValue current;
    DocumentCollectionValue target;
    bool equal;
  };
  const u128 big = kU128Max;
  const std::vector<Case> cases = {
      {u128{42}, u128{42}, true},
      {u128{42}, u128{43}, false},
      {std::string("a"), std::string("a"), true},
      {std::string("a"), std::string("A"), false},
      // A target text read as a number.
      {u128{42}, std::string("42"), true},
      {u128{42}, std::string("+42"), true},
      {u128{42}, std::string("042"), true},
      {u128{42}, std::string("-42"), false},
      {u128{42}, std::string("42x"), false},
      {u128{42}, std::string(" 42"), false},
      {u128{0}, std::string(""), false},
      {u128{0}, std::string("+"), false},
      {u128{0}, std::string("-"), false},
      {u128{0}, std::string("++0"), false},
      {big, std::string("340282366920938463463374607431768211455"), true},
      {big, std::string("340282366920938463463374607431768211456"), false},  // beyond 128 bits
      // A target number against a current text: its plain digits, byte-wise.
      {std::string("42"), u128{42}, true},
      {std::string("+42"), u128{42}, false},
      {std::string("042"), u128{42}, false},
  };
  for (const Case& c : cases) {
    auto show = [](const DocumentCollectionValue& v) {
      return std::holds_alternative<u128>(v) ? "number " + format_u128(std::get<u128>(v))
                                             : "text \"" + std::get<std::string>(v) + "\"";
    };
    EXPECT_EQ(document_collection_values_equal(c.current, c.target), c.equal)
        << "current " << show(c.current) << ", target " << show(c.target);
  }
}

TEST(ReplicationSnapshotBuild, OperationsComeOutByGroupActionOrderAndId) {
  // Every group and action at once: replaces and deletes and creates and shrinks and appends.
  ReplicationSnapshot target;
  ReplicationSnapshot current;
  target.add_stable_span(make_span(9, 40, 100));  // shrink
  current.add_stable_span(make_span(9, 0, 100));
  target.add_stable_span(make_span(8, 200, 300));     // create
  current.add_stable_span(make_span(7, 300, 400));    // delete
  target.add_column_span(make_columns(19, 10, 100));  // shrink
  current.add_column_span(make_columns(19, 0, 100));
  current.add_column_span(make_columns(18, 200, 300));  // delete
  target.add_column_span(make_columns(17, 400, 500));   // create
  target.add_ingest_buf(make_buf(29, 5), 150);          // append
  current.add_ingest_buf(make_buf(29, 5), 100);
  // Going from 60 to 50 cannot be done by appending, so this gives a delete and a create without
  // the replace option; in the sorted list the delete of buffer 25 stands between them.
  target.add_ingest_buf(make_buf(28, 1), 50);  // replace: delete then create
  current.add_ingest_buf(make_buf(28, 1), 60);
  target.add_ingest_buf(make_buf(27, 3), 10);   // create
  target.add_ingest_buf(make_buf(26, 3), 10);   // create, same order within the tick: by id
  current.add_ingest_buf(make_buf(25, 9), 10);  // delete
  target.add_index_set(make_index(39, 8));      // create
  current.add_index_set(make_index(38, 7));     // delete

  // The group comes first: stable spans, column spans, ingest buffers, index sets. Within a group
  // deletes precede creates, and shrinks or appends come last, so column span 18 is deleted before
  // 17 is created. Buffers then go by order_within_tick before id: the delete of 28, with order 1,
  // precedes that of 25, with order 9, while 26 precedes 27 because both have order 3.
  const std::vector<MO> want = {
      MO::DeleteStableSpan{make_span(7, 300, 400)},
      MO::CreateStableSpan{make_span(8, 200, 300)},
      MO::ShrinkStableSpan{make_span(9, 0, 100), {40, 100}},
      MO::DeleteColumnSpan{make_columns(18, 200, 300)},
      MO::CreateColumnSpan{make_columns(17, 400, 500)},
      MO::ShrinkColumnSpan{make_columns(19, 0, 100), {10, 100}},
      MO::DeleteIngestBuf{make_buf(28, 1)},
      MO::DeleteIngestBuf{make_buf(25, 9)},
      MO::CreateIngestBuf{make_buf(28, 1), 50},
      MO::CreateIngestBuf{make_buf(26, 3), 10},
      MO::CreateIngestBuf{make_buf(27, 3), 10},
      MO::AppendIngestBuf{make_buf(29, 5), ByteRange{100, 150}},
      MO::DeleteStableSpanIndexSet{make_index(38, 7)},
      MO::CreateStableSpanIndexSet{make_index(39, 8)},
  };
  // These options keep the shrinks and the append in the result; Options::all() would turn them
  // into pairs of delete and create.
  auto got = ops_of(target, current, Options::deletes_only());
  EXPECT_EQ(got, want) << texts(got);
}

TEST(ReplicationSnapshotBuild, LongAndShortListsSortAlike) {
  // Lists beyond 20 operations take the general sort; it must give the stable order of the
  // insertion sort, ties (same key but the generation order) included.
  std::mt19937_64 rng(7);
  for (const std::size_t n : {0, 1, 2, 20, 21, 64, 500}) {
    std::vector<MO> ops;
    for (std::size_t i = 0; i < n; ++i) {
      // Six ids over up to 500 operations force many equal keys. In creates, appends and index set
      // deletes, i goes into a field outside the key, so swapping two equal keys shows as a
      // difference. Buffer deletes and column shrinks with equal keys are identical records, so
      // their order cannot be seen.
      const u128 id = rng() % 6;
      switch (rng() % 6) {
        case 0: ops.push_back(MO::CreateIngestBuf{make_buf(id, rng() % 3), i}); break;
        case 1: ops.push_back(MO::DeleteIngestBuf{make_buf(id, rng() % 3)}); break;
        case 2: ops.push_back(MO::CreateStableSpan{make_span(id, i, i + 1)}); break;
        case 3: ops.push_back(MO::ShrinkColumnSpan{make_columns(id), {1, 2}}); break;
        case 4: ops.push_back(MO::DeleteStableSpanIndexSet{make_index(id, i)}); break;
        default:
          ops.push_back(MO::AppendIngestBuf{make_buf(id, rng() % 3), ByteRange{0, i}});
          break;
      }
    }
    // The reference: a plain stable sort on the documented key.
    auto group_action = [](const MO& op) {
      // Both tables are indexed by the position of the alternative in op.value, so adding or
      // moving an alternative means changing them too. Positions 0 to 2 are the buffer operations,
      // group 2; the actions are 0 for delete, 1 for create and 2 for append or shrink. An append,
      // position 1, with order 2 and id 4 gets the key (2, 2, 2, 4).
      static constexpr int kGroup[] = {2, 2, 2, 0, 0, 0, 3, 3, 1, 1, 1};
      static constexpr int kAction[] = {1, 2, 0, 1, 2, 0, 1, 0, 1, 2, 0};
      const std::size_t v = op.value.index();
      std::uint64_t order = 0;
      if (v <= 2) {
        order = std::visit(
            [](const auto& o) -> std::uint64_t {
              // The visitor is compiled for every alternative, so the field may be named just
              // where the type has a buf; the span and index set operations keep order 0.
              if constexpr (requires { o.buf; }) return o.buf.order_within_tick;
              return 0;
            },
            op.value);
      }
      return std::tuple(kGroup[v], kAction[v], order, op.file_id());
    };
    // The copy is taken before sort_manifest_operations reorders ops in place, so both sorts start
    // from the same generation order.
    std::vector<MO> want = ops;
    std::stable_sort(want.begin(), want.end(),
                     [&](const MO& a, const MO& b) { return group_action(a) < group_action(b); });
    sort_manifest_operations(ops);
    EXPECT_EQ(ops, want) << n << " operations";
  }
}

TEST(ReplicationSnapshotBuild, LookupsTakeTheEntryOut) {
  ReplicationSnapshot s = a_store();
  // The schema is part of the key, so a lookup must name the one its builder sets: Stream for the
  // spans, buffers and index sets here, Series for column spans. A buffer comes out together with
  // its length, 100 for buffer 30.
  const SnapshotKey key{Schema::Stream, fid(1)};
  EXPECT_EQ(s.take_stable_span(key), make_span(1, 0, 100));
  EXPECT_EQ(s.take_stable_span(key), std::nullopt);
  EXPECT_EQ(s.take_stable_span(SnapshotKey{Schema::Series, fid(2)}), std::nullopt);  // other schema
  EXPECT_EQ(s.take_ingest_buf(SnapshotKey{Schema::Stream, fid(30)}),
            (IngestBufSnapshotEntry{make_buf(30), 100}));
  EXPECT_EQ(s.take_column_span(SnapshotKey{Schema::Series, fid(40)}), make_columns(40));
  EXPECT_EQ(s.take_index_set(SnapshotKey{Schema::Stream, fid(20)}), make_index(20, 1));
}

}  // namespace
}  // namespace oskel::bytes
