// The operation set: flags raised per kind (before anything can fail), repeated ids stopped,
// ignored or kept as each kind says, the compound adds of index sets, and the records derived
// when an operation is added.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

// Gives the text of a panic, or a marker when the call returns normally, so that both outcomes can
// be compared as strings. Other exceptions are not caught.
std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no stop>";
}

using Flags = Operations::Flags;

// The id goes into both the file id and the path, so id 5 gives /s/buf-5.tick and a derived record
// can be checked by its file name. The first number of the tick range, 20, is what the record
// later shows as its tick start.
IngestBufModel ingest(u128 id, Schema schema = Schema::Stream) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(id);
  b.path = "/s/buf-" + format_u128(id) + ".tick";
  b.tick_range = {20, 10};
  b.schema = schema;
  return b;
}

IndexSetModel index_set(u128 id) {
  IndexSetModel m;
  m.file_id = FileId::from_u128(id);
  m.path = "/s/ix-" + format_u128(id) + ".index";
  return m;
}

// Without a second id the span has no index set, and adding it then touches no index set list.
// With one, the add must handle the index set as well.
StableSpanModel span(u128 id, std::optional<u128> index = std::nullopt) {
  StableSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = "/s/span-" + format_u128(id) + ".span";
  s.logical_range = {0, 10};
  s.physical_range = {0, 10};
  s.file_size = 100;
  if (index) s.index_set = index_set(*index);
  return s;
}

ColumnSpanModel column(u128 id) {
  ColumnSpanModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "/s/c-" + format_u128(id) + ".cols";
  c.logical_range = {0, 10};
  c.physical_range = {0, 10};
  return c;
}

// The collection name is built from the id as well, so collections with different ids differ in
// name too.
DocumentCollectionModel collection(u128 id) {
  DocumentCollectionModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "/s/c-" + format_u128(id) + ".docc";
  c.name = "coll" + format_u128(id);
  return c;
}

// Most tests need only a committed length, so the shared writer part is null here. The test on
// dropping a set passes a real one.
IngestBufWriteState write_state(std::uint64_t length) { return {IngestBufCommit(length), nullptr}; }

// The arguments follow the member order of the flags, so the rows of ones and zeros below read by
// position. The last one has a default because a single call in these tests raises it.
Flags flags_of(bool has, bool releases, bool metadata, bool write_state, bool write_lock,
               bool maintenance_lock, bool replicated = false) {
  return {has, releases, metadata, write_state, write_lock, maintenance_lock, replicated};
}

// One add of each kind, for id 7.
struct Kind {
  const char* name;
  // Runs twice on the same set, so it must build the same id both times.
  std::function<void(Operations&)> add;
  // The complete state expected after one add. Flags that must stay down are checked along with
  // those that must go up.
  Flags flags;
  // Stops means the second add panics. Ignored means it returns quietly and the list keeps its
  // length.
  enum Repeat { Stops, Ignored } repeat;
  // The size of the kind's own list.
  std::function<std::size_t(const Operations&)> size;
};

// The table has a pattern to keep when adding a row: the deletes ignore a repeat, and the other
// kinds stop on it. The second flag is up for the deletes and for the collection update, and the
// third is down only for the two append kinds.
std::vector<Kind> kinds() {
  using K = Kind;
  return {
      {"CreateDocumentCollection",
       [](Operations& o) { o.add_create_document_collection(collection(7)); },
       flags_of(1, 0, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.create_document_collections().size(); }},
      {"CreateStreamBuf", [](Operations& o) { o.add_create_stream_buf(ingest(7)); },
       flags_of(1, 0, 1, 0, 0, 0), K::Stops,
       [](const Operations& o) { return o.create_stream_bufs().size(); }},
      {"CreateStableSpan", [](Operations& o) { o.add_create_stable_span(span(7)); },
       flags_of(1, 0, 1, 0, 0, 1), K::Stops,
       [](const Operations& o) { return o.create_stable_spans().size(); }},
      {"CreateIndexSet", [](Operations& o) { o.add_create_index_set(index_set(7)); },
       flags_of(1, 0, 1, 0, 0, 0), K::Stops,
       [](const Operations& o) { return o.create_index_sets().size(); }},
      {"DeleteDocumentCollection",
       [](Operations& o) { o.add_delete_document_collection(collection(7)); },
       flags_of(1, 1, 1, 1, 1, 0), K::Ignored,
       [](const Operations& o) { return o.delete_document_collections().size(); }},
      {"DeleteStreamBuf", [](Operations& o) { o.add_delete_stream_buf(ingest(7)); },
       flags_of(1, 1, 1, 1, 0, 1), K::Ignored,
       [](const Operations& o) { return o.delete_stream_bufs().size(); }},
      {"DeleteStableSpan", [](Operations& o) { o.add_delete_stable_span(span(7)); },
       flags_of(1, 1, 1, 0, 0, 1), K::Ignored,
       [](const Operations& o) { return o.delete_stable_spans().size(); }},
      {"DeleteIndexSet", [](Operations& o) { o.add_delete_index_set(index_set(7)); },
       flags_of(1, 1, 1, 0, 0, 0), K::Ignored,
       [](const Operations& o) { return o.delete_index_sets().size(); }},
      {"AppendIngestBuf",
       [](Operations& o) { o.add_append_ingest_buf(ingest(7), write_state(10)); },
       flags_of(1, 0, 0, 1, 1, 0), K::Stops,
       [](const Operations& o) { return o.append_ingest_bufs().size(); }},
      {"AppendIngestBufRef",
       [](Operations& o) {
         // This form carries a path, two numbers and an id instead of a full buffer model. The
         // third value is the flags field. The id still serves to detect the repeat.
         o.add_append_ingest_buf_ref({"/s/b.tick", 1, 2, FileId::from_u128(7)}, write_state(10));
       },
       flags_of(1, 0, 0, 1, 1, 0), K::Stops,
       [](const Operations& o) { return o.append_ingest_buf_refs().size(); }},
      {"UpdateStreamBufWriteHead (set)",
       [](Operations& o) { o.add_set_stream_buf_write_head(ingest(7), 5); },
       flags_of(1, 0, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.update_stream_buf_write_heads().size(); }},
      {"UpdateStreamBufWriteHead (clear)",
       [](Operations& o) { o.add_clear_stream_buf_write_head(ingest(7)); },
       flags_of(1, 0, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.update_stream_buf_write_heads().size(); }},
      {"UpdateSeriesBufWriteHead (set)",
       [](Operations& o) { o.add_set_series_buf_write_head(ingest(7), 5); },
       flags_of(1, 0, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.update_series_buf_write_heads().size(); }},
      {"UpdateSeriesBufWriteHead (clear)",
       [](Operations& o) { o.add_clear_series_buf_write_head(ingest(7)); },
       flags_of(1, 0, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.update_series_buf_write_heads().size(); }},
      {"UpdateDocumentCollection",
       [](Operations& o) {
         // Takes the current collection and the path that replaces its file. It is the one row
         // outside the deletes that raises the release flag.
         o.add_update_document_collection(collection(7), "/s/new.docc", Schema::Docs);
       },
       flags_of(1, 1, 1, 0, 1, 0), K::Stops,
       [](const Operations& o) { return o.update_document_collections().size(); }},
      {"ShrinkStableSpan",
       [](Operations& o) {
         // The new range lies inside the span's 0 to 10. Shrinking changes the record under the
         // maintenance lock but, unlike a delete, does not raise the release flag.
         o.add_shrink_stable_span(span(7), {2, 8});
       },
       flags_of(1, 0, 1, 0, 0, 1), K::Stops,
       [](const Operations& o) { return o.shrink_stable_spans().size(); }},
      {"CreateSeriesBuf", [](Operations& o) { o.add_create_series_buf(ingest(7, Schema::Series)); },
       flags_of(1, 0, 1, 0, 0, 0), K::Stops,
       [](const Operations& o) { return o.create_series_bufs().size(); }},
      {"CreateColumnSpan", [](Operations& o) { o.add_create_column_span(column(7)); },
       flags_of(1, 0, 1, 0, 0, 1), K::Stops,
       [](const Operations& o) { return o.create_column_spans().size(); }},
      {"DeleteSeriesBuf", [](Operations& o) { o.add_delete_series_buf(ingest(7, Schema::Series)); },
       flags_of(1, 1, 1, 1, 0, 1), K::Ignored,
       [](const Operations& o) { return o.delete_series_bufs().size(); }},
      {"DeleteColumnSpan", [](Operations& o) { o.add_delete_column_span(column(7)); },
       flags_of(1, 1, 1, 1, 0, 1), K::Ignored,
       [](const Operations& o) { return o.delete_column_spans().size(); }},
      {"ShrinkColumnSpan",
       [](Operations& o) {
         o.add_shrink_column_span(column(7), {2, 8});
       },
       flags_of(1, 0, 1, 0, 0, 1), K::Stops,
       [](const Operations& o) { return o.shrink_column_spans().size(); }},
  };
}

TEST(OperationSet, NewSetIsEmpty) {
  Operations ops;
  EXPECT_EQ(ops.flags(), Flags{});
  EXPECT_FALSE(ops.has_operations());
  EXPECT_FALSE(ops.params().has_value());
  EXPECT_FALSE(ops.cluster_generation().has_value());
  EXPECT_FALSE(ops.max_ingest_buf_ordering().has_value());
  EXPECT_TRUE(ops.create_stream_bufs().empty());
  EXPECT_TRUE(ops.create_stable_span_index_sets().empty());
}

TEST(OperationSet, EachKindRaisesItsFlagsAndTreatsARepeatAsItsTableSays) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    // A fresh set for each kind, since flags only add up here and those of an earlier kind would
    // hide one that is missing.
    Operations ops;
    k.add(ops);
    EXPECT_EQ(ops.flags(), k.flags);
    EXPECT_EQ(k.size(ops), 1u);
    // The result is kept and not checked at once, because the expected text depends on the kind:
    // the duplicate message for one group, the marker for the other.
    const std::string stop = panic_message([&] { k.add(ops); });
    switch (k.repeat) {
      case Kind::Stops:
        EXPECT_EQ(stop, "attempt to add duplicate operation for 7");
        EXPECT_EQ(k.size(ops), 1u);
        break;
      case Kind::Ignored:
        EXPECT_EQ(stop, "<no stop>");
        EXPECT_EQ(k.size(ops), 1u);
        break;
    }
    // A repeat must leave the flags as they were, whether it stopped or was ignored.
    EXPECT_EQ(ops.flags(), k.flags);
  }
}

TEST(OperationSet, DuplicateStopShowsTheIdInDecimal) {
  // The upper half is not zero, so printing only 64 bits of the id would give a different number
  // from the one expected.
  const u128 id = make_u128(0x0102030405060708ULL, 0x090a0b0c0d0e0f10ULL);
  Operations ops;
  ops.add_create_stream_buf(ingest(id));
  EXPECT_EQ(panic_message([&] { ops.add_create_stream_buf(ingest(id)); }),
            "attempt to add duplicate operation for 1339673755198158349044581307228491536");
  // The same buffer in two lists is no repeat.
  ops.add_append_ingest_buf(ingest(id), write_state(64));
  EXPECT_EQ(ops.create_stream_bufs().size(), 1u);
  EXPECT_EQ(ops.append_ingest_bufs().size(), 1u);
}

TEST(OperationSet, IgnoredRepeatKeepsTheFirstOperation) {
  Operations ops;
  IngestBufModel first = ingest(3);
  IngestBufModel second = ingest(3);
  // The two models share an id but differ in path. That makes it visible which one the set kept,
  // which the list size alone would not show.
  second.path = "/elsewhere/other.tick";
  ops.add_delete_stream_buf(first);
  ops.add_delete_stream_buf(second);
  ASSERT_EQ(ops.delete_stream_bufs().size(), 1u);
  EXPECT_EQ(ops.delete_stream_bufs().items()[0].path, first.path);
}

TEST(OperationSet, StableSpanAddsCarryTheirIndexSets) {
  Operations ops;
  // Span 2 has no index set, so three span deletions bring only two index set deletions, 101 and
  // 103, in the order the spans were added.
  ops.add_delete_stable_span(span(1, 101));
  ops.add_delete_stable_span(span(2));
  ops.add_delete_stable_span(span(3, 103));
  EXPECT_EQ(ops.delete_stable_spans().size(), 3u);
  ASSERT_EQ(ops.delete_index_sets().size(), 2u);
  EXPECT_EQ(ops.delete_index_sets().items()[0].file_id, FileId::from_u128(101));
  EXPECT_EQ(ops.delete_index_sets().items()[1].file_id, FileId::from_u128(103));

  Operations create;
  create.add_create_stable_span(span(4, 104));
  ASSERT_EQ(create.create_index_sets().size(), 1u);
  // The file name is derived from the path when the operation is added: /s/ix-104.index is reduced
  // to its last part.
  EXPECT_EQ(create.create_index_sets().items()[0].file_name, "ix-104.index");
  ASSERT_EQ(create.create_stable_spans().size(), 1u);
  // The span's record refers to the index set by id alone. The index set gets its own record
  // through the other list.
  EXPECT_EQ(create.create_stable_spans().items()[0].metadata.index_set, FileId::from_u128(104));
  EXPECT_EQ(create.create_stable_spans().items()[0].metadata.file_name, "span-4.span");
}

TEST(OperationSet, AttachingOverAnOldIndexSetDeletesItCreatesTheNewAndKeepsThePair) {
  Operations ops;
  ops.add_create_stable_span_index_set(span(1, 50), index_set(51));
  // The release flag is up because index set 50 goes away. The same call on a span without an
  // index set leaves it down, as the next case shows.
  EXPECT_EQ(ops.flags(), flags_of(1, 1, 1, 0, 0, 0));
  ASSERT_EQ(ops.delete_index_sets().size(), 1u);
  EXPECT_EQ(ops.delete_index_sets().items()[0].file_id, FileId::from_u128(50));
  ASSERT_EQ(ops.create_index_sets().size(), 1u);
  EXPECT_EQ(ops.create_index_sets().items()[0].model.file_id, FileId::from_u128(51));
  ASSERT_EQ(ops.create_stable_span_index_sets().size(), 1u);
  EXPECT_EQ(ops.create_stable_span_index_sets()[0].span.file_id, FileId::from_u128(1));

  // A span without an index set: no deletion. The same new index set twice stops on its id.
  Operations fresh;
  fresh.add_create_stable_span_index_set(span(2), index_set(60));
  EXPECT_TRUE(fresh.delete_index_sets().empty());
  EXPECT_EQ(fresh.flags(), flags_of(1, 0, 1, 0, 0, 0));
  // The span differs from the first one, so the stop comes from the index set's id and not from
  // the span. It also comes before the pair is stored, which is why one pair remains.
  EXPECT_EQ(panic_message([&] { fresh.add_create_stable_span_index_set(span(3), index_set(60)); }),
            "attempt to add duplicate operation for 60");
  EXPECT_EQ(fresh.create_stable_span_index_sets().size(), 1u);

  // Detaching: a deletion of the index set, and the pair; pairs are kept even when repeated.
  Operations detach;
  detach.add_delete_stable_span_index_set(span(1, 50), index_set(50));
  // The second deletion of index set 50 is an ignored repeat, but the pair list has no check on
  // ids. The result is one deletion against two pairs, so the two lists must not be assumed to
  // have equal length.
  detach.add_delete_stable_span_index_set(span(1, 50), index_set(50));
  EXPECT_EQ(detach.delete_index_sets().size(), 1u);
  EXPECT_EQ(detach.delete_stable_span_index_sets().size(), 2u);
  EXPECT_EQ(detach.flags(), flags_of(1, 1, 1, 0, 0, 0));
}

TEST(OperationSet, ARefusedAddLeavesItsFlagsRaised) {
  Operations ops;
  // Creating an index set alone does not need the maintenance lock. This baseline shows that the
  // flag seen at the end was raised by the refused span.
  ops.add_create_index_set(index_set(9));
  EXPECT_FALSE(ops.flags().requires_maintenance_lock);
  // The span's index set repeats: the add stops before the span is listed, with its flags up.
  EXPECT_EQ(panic_message([&] { ops.add_create_stable_span(span(1, 9)); }),
            "attempt to add duplicate operation for 9");
  EXPECT_TRUE(ops.create_stable_spans().empty());
  // Raised flags therefore do not prove that a matching operation is listed. A set may ask for a
  // lock its lists would not need, but a failed add never leaves a lock out.
  EXPECT_TRUE(ops.flags().requires_maintenance_lock);
}

TEST(OperationSet, StoreWideValuesRaiseTheirFlags) {
  struct Case {
    const char* what;
    std::function<void(Operations&)> set;
    Flags flags;
  };
  // Marking the set as replicated raises both locks but not the first flag, so such a set still
  // counts as having no operations. The other three rows are changes to metadata and do count.
  const Case cases[] = {
      {"params", [](Operations& o) { o.set_params(StoreParams{}, true); },
       flags_of(1, 0, 1, 0, 1, 1)},
      {"cluster generation", [](Operations& o) { o.set_cluster_generation(4); },
       flags_of(1, 0, 1, 0, 0, 0)},
      {"max ordering", [](Operations& o) { o.set_max_ingest_buf_ordering(4); },
       flags_of(1, 0, 1, 0, 1, 0)},
      {"replicated", [](Operations& o) { o.mark_replicated(); }, flags_of(0, 0, 0, 0, 1, 1, true)},
  };
  for (const Case& c : cases) {
    Operations ops;
    c.set(ops);
    EXPECT_EQ(ops.flags(), c.flags) << c.what;
  }
  Operations ops;
  StoreParams p;
  p.tick_interval = TickInterval(40);
  // The second argument is stored beside the parameters as their check field and is not acted on
  // here. The first row of the table passes true, so both values are accepted.
  ops.set_params(p, false);
  ops.set_cluster_generation(3);
  ops.set_max_ingest_buf_ordering(11);
  ASSERT_TRUE(ops.params().has_value());
  EXPECT_EQ(ops.params()->params.tick_interval, 40u);
  EXPECT_FALSE(ops.params()->check);
  EXPECT_EQ(ops.cluster_generation(), 3u);
  EXPECT_EQ(ops.max_ingest_buf_ordering(), 11u);
}

TEST(OperationSet, CreatedBufferRecordsHaveNoWriteHeadAndWriteHeadKindsCarryTheirValue) {
  Operations ops;
  IngestBufModel b = ingest(5);
  b.order_within_tick = 4;
  ops.add_create_stream_buf(b);
  ops.add_create_series_buf(ingest(6, Schema::Series));
  // The buffer was already added for creation. Setting a head now goes into a list of its own and
  // does not reach back into the record derived earlier, which still has none.
  ops.add_set_stream_buf_write_head(b, 77);
  ops.add_clear_series_buf_write_head(ingest(6, Schema::Series));
  const StreamBufMetadata& rec = ops.create_stream_bufs().items()[0].metadata;
  EXPECT_EQ(rec.file_name, "buf-5.tick");
  EXPECT_EQ(rec.order_within_tick, 4u);
  EXPECT_EQ(rec.tick_start, 20u);
  EXPECT_FALSE(rec.write_head.has_value());
  EXPECT_FALSE(ops.create_series_bufs().items()[0].metadata.write_head.has_value());
  EXPECT_EQ(ops.update_stream_buf_write_heads().items()[0].write_head, 77u);
  // An entry whose head is empty is how a clear is represented. The entry has to exist, since a
  // missing entry would mean no change at all.
  EXPECT_FALSE(ops.update_series_buf_write_heads().items()[0].write_head.has_value());
}

TEST(OperationSet, DroppingASetReleasesTheWriteStatesItHolds) {
  // One shared part is put into two operations so that its use count shows who still holds it.
  auto part = std::make_shared<const IngestBufWriterPart>(IngestBufWriterPart{12});
  {
    Operations ops;
    ops.add_append_ingest_buf(ingest(1), {IngestBufCommit(10), part});
    ops.add_append_ingest_buf_ref({"/s/r.tick", 0, 1, FileId::from_u128(2)},
                                  {IngestBufCommit(20), part});
    // One reference is the local one, and each of the two operations holds another, which makes
    // three. The temporary states have been destroyed by now and do not count.
    EXPECT_EQ(part.use_count(), 3);
    EXPECT_EQ(ops.append_ingest_bufs().items()[0].state.committed_length(), 10u);
    EXPECT_EQ(ops.append_ingest_buf_refs().items()[0].ref.flags, 1u);
  }
  // Destroying the set gave back both references without any explicit release call, leaving the
  // local one.
  EXPECT_EQ(part.use_count(), 1);
}

TEST(OperationSet, OnlyAppendsWriteNoMetadata) {
  Operations ops;
  ops.add_append_ingest_buf(ingest(1), write_state(1));
  // A different id is needed here, because a second append to buffer 1 in the same set would stop
  // as a duplicate.
  ops.add_append_ingest_buf(ingest(2), write_state(2));
  EXPECT_FALSE(ops.flags().writes_metadata);
  EXPECT_TRUE(ops.flags().changes_write_state);
  EXPECT_TRUE(ops.flags().requires_write_lock);
}

}  // namespace
}  // namespace oskel::bytes
