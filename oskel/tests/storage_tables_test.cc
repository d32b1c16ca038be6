// The storage system tables over an opened store: their names, answer orders and members, and the
// rows each computes when "select" is taken (parameters, files, stream bounds and size, index
// kinds and chunks), including a read narrowed to an id range.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/model/metadata_reader.h"
#include "oskel/oskel/tables/storage_tables.h"
#include "oskel/oskel/tables/storage_tables_files.h"
#include "oskel/oskel/tables/storage_tables_indexes.h"
#include "oskel/oskel/tables/storage_tables_state.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "storage_tables_test_support.h"

namespace oskel::tables {
namespace {

using namespace testing;
using bytes::IdBound;
using bytes::MetadataBatch;
using bytes::MetadataKey;
namespace prefix = bytes::metadata_prefix;

// Compares what the system tables answer with exact JSON text. A store is opened, often over
// metadata records written by hand beforehand, a factory makes the table object, and taking
// "select" computes its rows inside a read of the store. Most tests go through select_json; others
// convert the select with id bounds, build a row from a single record, or use the parameters
// reader directly. Row ids are positions in the listing, not the file ids that the rows print.
// Labels, members and index kinds need no read, so tests can ask for labels even after the store
// has closed.
constexpr u128 kTick = make_u128(300'000'000, 0);

using Factory = std::function<runtime::ObjectHandle(StoreHandle)>;

// Every object's name, answer order and members (none for the objects without rows).
TEST(StorageTables, NamesAnswerOrdersAndMembers) {
  StoreDir dir;
  auto store = dir.open_ok();
  // The label list shared by the plain row tables. Tables that can use an id range, stream records
  // or close the store spell out their own lists below.
  const std::vector<std::string> table = {"list members", "select", "require immediate"};
  struct Case {
    Factory make;
    std::string name;
    std::vector<std::string> labels;
    std::vector<std::string> members;
  };
  // Members are listed in the table's own order, whereas the JSON of a row prints them by name.
  // Both lists are compared with their order, so moving an entry counts as a change.
  const Case cases[] = {
      {make_sys_params, "sys_params", table, {"parameter", "value"}},
      {make_sys_files,
       "sys_files",
       {"id range optimized", "list members", "select"},
       {"id", "type", "file_name", "file_size", "logical_range_start", "logical_range_end",
        "physical_range_start", "physical_range_end", "physical_count", "sequence_recover_max",
        "tick_start", "order_within_tick", "sequence_recover_min", "write_head",
        "last_modified_since_epoch_secs", "index_set_id", "collection_name"}},
      {make_sys_stream_bounds, "sys_stream_bounds", table, {"start", "end"}},
      {make_sys_stream_size, "sys_stream_size", table, {"total_bytes"}},
      {[](StoreHandle) { return make_sys_index_kinds(); },
       "sys_index_kinds",
       table,
       {"kind", "description"}},
      {make_sys_index_chunks, "sys_index_chunks", table, {"index_id", "size_bytes", "kind"}},
      {make_sys_leader_state,
       "sys_leader_state",
       table,
       {"instance_id", "role", "is_up_to_date", "time_since_completed_sync_started_millis",
        "time_since_completed_sync_completed_millis", "time_since_active_sync_started_millis",
        "total_active_sync_ops", "remaining_active_sync_ops"}},
      {make_sys_storage, "sys_storage", {"create snapshot"}, {}},
      {make_index_store, "index_store", {"get declared indexes", "close"}, {}},
      {make_sys_ticks,
       "sys_ticks",
       {"id range optimized", "sort direction optimized", "list members", "select"},
       {"buffered_bytes", "indexed_bytes", "index_bytes", "unindexed_bytes", "outdated_bytes",
        "column_buffer_bytes", "columnar_bytes", "truncated"}},
      {make_sys_columns,
       "sys_columns",
       {"list members", "select", "close"},
       {"file_id", "name", "encoding", "size_bytes", "streams", "count", "cardinality", "min",
        "max", "monotonicity", "types"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ObjectHandle object = c.make(store);
    EXPECT_EQ(object->name(), c.name);
    EXPECT_EQ(runtime::describe(*object), c.name);
    EXPECT_EQ(labels(*object), c.labels);
    auto members = runtime::take_capability<runtime::ThisMembersMetadata>(*object);
    // An object without rows does not offer the members capability at all, which differs from
    // offering an empty list.
    if (c.members.empty()) {
      EXPECT_FALSE(members);
    } else {
      ASSERT_TRUE(members);
      EXPECT_EQ(*members, c.members);
    }
  }
}

// Twenty rows in listing order, whatever the values; each value as the store holds it.
TEST(StorageTables, ParamsListsTwentyRowsInOrder) {
  bytes::StoreParams defaults;
  // Two fields are moved off their defaults to show that the rows carry the values of this store.
  // 4,000,000,000 does not fit a signed 32-bit number, so it also shows that the value is printed
  // as unsigned.
  defaults.coalesce_gen0_dormant_secs = 7;
  defaults.replication_follower_initial_timeout_secs = 4'000'000'000u;
  StoreDir dir(defaults);
  auto rows = select_json(*make_sys_params(dir.open_ok()));
  ASSERT_TRUE(rows) << rows.error().full_message();
  const char* names[] = {"tick_interval",
                         "coalesce_gen0_target_stable_span_size",
                         "coalesce_gen0_dormant_secs",
                         "coalesce_gen0_ingest_buf_count_threshold",
                         "coalesce_gen0_max_tick_range",
                         "coalesce_gen0_ingest_window_secs",
                         "coalesce_gen1_ingest_window_secs",
                         "coalesce_gen1_min_tick_size_percentage",
                         "series_coalesce_gen0_target_column_span_size",
                         "series_coalesce_gen0_max_column_span_size",
                         "series_coalesce_gen0_dormant_secs",
                         "series_coalesce_gen0_target_ingest_buf_range",
                         "series_coalesce_gen1_sufficient_column_span_size",
                         "series_coalesce_gen1_minimum_column_span_count",
                         "series_coalesce_gen1_target_column_span_size",
                         "series_coalesce_gen1_target_column_span_count",
                         "series_coalesce_gen1_target_tick_range",
                         "document_collection_checkpoint_frequency",
                         "replication_follower_stale_timeout_secs",
                         "replication_follower_initial_timeout_secs"};
  ASSERT_EQ(rows->size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    // A match at position 0 pins the name to the start of the row and leaves the value open, as
    // most values are not checked here.
    EXPECT_EQ((*rows)[i].find(std::string(R"({"parameter":")") + names[i] + "\""), 0u)
        << (*rows)[i];
  }
  // The interval equals kTick: 300,000,000 times 2^64, with the low 64 bits zero.
  EXPECT_EQ((*rows)[0], R"({"parameter":"tick_interval","value":5534023222112865484800000000})");
  EXPECT_EQ((*rows)[2], R"({"parameter":"coalesce_gen0_dormant_secs","value":7})");
  EXPECT_EQ((*rows)[19],
            R"({"parameter":"replication_follower_initial_timeout_secs","value":4000000000})");
}

// A store with one stream ingest buffer, two stable spans of which the earlier has an index set,
// and one document collection, each record written by hand into its metadata.
struct FilesStore {
  StoreDir dir;
  std::shared_ptr<bytes::Store> store;

  FilesStore() {
    // Only the collection's file is touched. The buffer, span and index files are just names in
    // the metadata, so the listing has to take sizes and times from the records, not from disk.
    dir.touch("s.collection.cc.docc");
    // The records go in before the store is opened, so the store starts with them as its contents.
    dir.edit([](MetadataBatch& b) {
      bytes::StreamBufMetadata buf;
      // The buffer's tick begins at 3 * kTick, leaving a gap after the two spans, which end at 2 *
      // kTick.
      buf.tick_start = 3 * kTick;
      buf.file_name = "s.buf.tick";
      buf.order_within_tick = 1;
      buf.write_head = 12;
      // The row prints 1700000000 alone; the second number of the duration does not appear.
      buf.last_modified_since_epoch = bytes::MetadataDuration{1700000000, 5};
      b.put_buf_record(MetadataKey::record(prefix::kStreamBuf, fid(42)), buf);
      // Makes a span one tick long whose logical and physical ranges are the same. A null
      // index_set leaves index_set_id out of the row.
      auto span = [](u128 start, std::string name, std::optional<bytes::FileId> index_set) {
        bytes::StreamSpanMetadata s;
        s.logical_range_start = start;
        s.logical_range_end = start + kTick;
        s.physical_range_start = start;
        s.physical_range_end = start + kTick;
        s.file_name = std::move(name);
        s.index_set = index_set;
        s.file_size = 100;
        s.physical_count = 4;
        return s;
      };
      b.put_stable_span(MetadataKey::record(prefix::kStreamSpan, fid(0)),
                        span(0, "s.early.span", fid(make_u128(1, 0))));
      // Uses the id that the early span refers to, 2^64. The two must match, since that reference
      // ties the index file to its span.
      b.put_index_set(fid(make_u128(1, 0)), "s.early.index");
      // Starts where the early span ends, so the two spans cover 0 to 2 * kTick without overlap.
      b.put_stable_span(MetadataKey::record(prefix::kStreamSpan, fid(7)),
                        span(kTick, "s.late.span", std::nullopt));
      b.put_collection(MetadataKey::record(prefix::kCollection, fid(9)),
                       bytes::DocumentCollectionMetadata{"s.collection.cc.docc", "c"});
    });
    store = dir.open_ok();
  }
};

TEST(StorageTables, FilesListsEveryRecordInReaderOrder) {
  FilesStore s;
  auto rows = select_json(*make_sys_files(s.store));
  ASSERT_TRUE(rows) << rows.error().full_message();
  // The order is not by id: the buffer 2a comes first, an index set follows the span that refers
  // to it, and the collection is last. Ids are hexadecimal text while index_set_id is a number, so
  // 2^64 shows as 10000000000000000 in one and 18446744073709551616 in the other. Fields that a
  // kind of record lacks are left out, not printed as null.
  const std::vector<std::string> expected = {
      R"({"file_name":"s.buf.tick","id":"2a","last_modified_since_epoch_secs":1700000000,)"
      R"("order_within_tick":1,"tick_start":16602069666338596454400000000,"type":"stream_buf","write_head":12})",
      R"({"file_name":"s.early.span","file_size":100,"id":"0","index_set_id":18446744073709551616,"logical_range_end":5534023222112865484800000000,"logical_range_start":0,"physical_count":4,"physical_range_end":5534023222112865484800000000,"physical_range_start":0,"type":"stream_span"})",
      R"({"file_name":"s.early.index","id":"10000000000000000","type":"stream_index_set"})",
      R"({"file_name":"s.late.span","file_size":100,"id":"7",)"
      R"("logical_range_end":11068046444225730969600000000,"logical_range_start":5534023222112865484800000000,)"
      R"("physical_count":4,"physical_range_end":11068046444225730969600000000,)"
      R"("physical_range_start":5534023222112865484800000000,"type":"stream_span"})",
      R"({"collection_name":"c","file_name":"s.collection.cc.docc","id":"9","type":"docs"})",
  };
  EXPECT_EQ(*rows, expected);
}

// A read the planner narrowed to an id range gets only the rows of that range.
TEST(StorageTables, FilesSelectKeepsOnlyTheRequestedIdRange) {
  FilesStore s;
  struct Case {
    IdBound lower, upper;
    std::vector<u128> ids;
  };
  // The five rows have the ids 0 to 4. Excluded bounds drop their own end, so above 0 and below 3
  // leaves 1 and 2; a lower bound of 9 is past the last row and gives an empty list, not an error.
  const Case cases[] = {
      {IdBound::included(2), IdBound::included(2), {2}},
      {IdBound::excluded(0), IdBound::excluded(3), {1, 2}},
      {IdBound::included(3), IdBound::unbounded(), {3, 4}},
      {IdBound::unbounded(), IdBound::unbounded(), {0, 1, 2, 3, 4}},
      {IdBound::included(9), IdBound::unbounded(), {}},
  };
  for (const Case& c : cases) {
    auto select = runtime::take_capability<runtime::SelectCapability>(*make_sys_files(s.store));
    ASSERT_TRUE(select);
    std::vector<u128> ids;
    for (const SystemRow& row :
         static_cast<SystemRowsSelect&>(**select).convert(c.lower, c.upper)) {
      ids.push_back(row.id);
    }
    EXPECT_EQ(ids, c.ids);
  }
  auto select = runtime::take_capability<runtime::SelectCapability>(*make_sys_files(s.store));
  auto only =
      static_cast<SystemRowsSelect&>(**select).convert(IdBound::included(2), IdBound::included(2));
  // The row keeps its id and content when the others are dropped: position 2 is the index file of
  // the early span.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(json_rows(only)[0],
            R"({"file_name":"s.early.index","id":"10000000000000000","type":"stream_index_set"})");
}

// The query's conversion of `sys_files` applies the id bounds it is given: a read of
// `where id() = 2` reaches it as the bounds [2, 2] with the comparison taken out of the
// condition, and must give that one row, not every file.
TEST(StorageTables, FilesQuerySelectAppliesTheIdBounds) {
  FilesStore s;
  auto select = runtime::take_capability<runtime::SelectCapability>(*make_sys_files(s.store));
  ASSERT_TRUE(select);
  // This is the interface a query uses, as opposed to the direct conversion in the test before.
  // The pointer cast gives null if the select does not implement it, which the next line reports.
  auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(select->get());
  ASSERT_NE(conversion, nullptr);
  queries::SelectRequest request;
  // Both ends are included, so the range holds exactly one row. No condition is set on the
  // request, so the bounds alone have to do the filtering.
  request.bounds.start = {queries::IdBound::Kind::Included, 2};
  request.bounds.end = {queries::IdBound::Kind::Included, 2};
  // One array expression is projected, so a result row has a single value, and row[0] in the sink
  // is the whole array.
  auto parsed = expr::parse_expression("[id(), file_name]");
  ASSERT_TRUE(parsed);
  request.projection.push_back(expr::into_intermediate(std::move(*parsed)).value());
  queries::QueryRuntime rt{runtime::Namespace::create(),
                           runtime::RuntimeExecutionContext::standalone(), std::nullopt};
  auto stream =
      conversion->convert(std::nullopt, runtime::TaskDescriptor{}, rt, {}, std::move(request));
  ASSERT_TRUE(stream) << stream.error().full_message();
  struct Rows final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const Value> row) override {
      rows.push_back(value::write_json_string(row[0]));
      return value::RowAnswer::Continue;
    }
    // Encoded rows are not recorded, so if one arrived the run would stop and the final comparison
    // would fail.
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Stop;
    }
    std::vector<std::string> rows;
  } sink;
  ASSERT_TRUE((*stream)->run_to_completion(sink));
  // Here id() is the position 2, not the file id of the index set, which is 2^64.
  EXPECT_EQ(sink.rows, std::vector<std::string>{R"([2,"s.early.index"])"});
}

// A new store lists only what its metadata holds: nothing.
TEST(StorageTables, NewStoreHasNoFilesBoundsOrChunks) {
  StoreDir dir;
  auto store = dir.open_ok();
  for (const auto& make :
       {Factory(make_sys_files), Factory(make_sys_stream_bounds), Factory(make_sys_index_chunks)}) {
    auto rows = select_json(*make(store));
    ASSERT_TRUE(rows) << rows.error().full_message();
    EXPECT_TRUE(rows->empty());
  }
  // The size table differs from the three above: it gives one row with a total of zero, not an
  // empty list.
  auto size = select_json(*make_sys_stream_size(store));
  ASSERT_TRUE(size) << size.error().full_message();
  EXPECT_EQ(*size, std::vector<std::string>{R"({"total_bytes":0})"});
}

TEST(StorageTables, StreamBoundsCoverTheStreamsExtent) {
  FilesStore s;
  // The buffer has to count as well as the spans: they end at 2 * kTick, while the buffer's tick
  // runs from 3 * kTick to 4 * kTick.
  auto rows = select_json(*make_sys_stream_bounds(s.store));
  ASSERT_TRUE(rows) << rows.error().full_message();
  // The spans start at 0; the buffer's tick ends four ticks in.
  EXPECT_EQ(*rows, std::vector<std::string>{R"({"end":22136092888451461939200000000,"start":0})"});
}

// 128-bit values below 2^96 are ordinary numbers, larger ones the wide form.
TEST(StorageTables, WideNumbersOnlyAboveNinetySixBits) {
  struct Case {
    u128 tick_start;
    bool wide;
  };
  // The limit is tested from both sides: 2^96 - 1 is the largest ordinary number and 2^96 the
  // first wide one. 2^128 - 1 covers the top of the range.
  const Case cases[] = {{u128(1) << 95, false},
                        {(u128(1) << 96) - 1, false},
                        {u128(1) << 96, true},
                        {~u128(0), true}};
  for (const Case& c : cases) {
    bytes::StreamBufMetadata buf;
    buf.tick_start = c.tick_start;
    buf.file_name = "s.b.tick";
    // The record is built directly, with no store behind it, which allows tick values that no real
    // tick needs to have. The kind alone decides the printed type, series_buf.
    bytes::MetadataReaderRecord record{bytes::MetadataRecordKind::SeriesBuf, fid(1), buf};
    Value row = sys_files_row(record);
    const Value* tick = member_of(row, "tick_start");
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->is_uint128(), c.wide) << format_u128(c.tick_start);
    // The printed text is the plain decimal number in both forms, so a reader of the JSON cannot
    // tell them apart.
    EXPECT_EQ(value::write_json_string(*tick), format_u128(c.tick_start));
    EXPECT_EQ(member_of(row, "type")->as_str(), "series_buf");
  }
}

TEST(StorageTables, FileIdsAreLowerCaseHexWithoutLeadingZeros) {
  // Zero keeps one digit, 42 is 2 * 16 + 10 and gives 2a, and 2^64 is a 1 with sixteen zeros. The
  // largest id takes all 32 digits.
  const std::pair<u128, std::string> cases[] = {{0, "0"},
                                                {42, "2a"},
                                                {255, "ff"},
                                                {make_u128(1, 0), "10000000000000000"},
                                                {~u128(0), "ffffffffffffffffffffffffffffffff"}};
  for (const auto& [id, text] : cases) EXPECT_EQ(short_file_id_hex(fid(id)), text);
}

TEST(StorageTables, IndexKindsAreThreeFixedRows) {
  // The factory takes no store, so these rows cannot depend on what any store holds.
  auto rows = select_json(*make_sys_index_kinds());
  ASSERT_TRUE(rows);
  EXPECT_EQ(
      *rows,
      (std::vector<std::string>{
          R"({"description":"low-cardinality bitmap indexing for arbitrary predicates","kind":"bitmap"})",
          R"({"description":"high-cardinality indexing for 4 byte values using a persistent hash map","kind":"hashmap4"})",
          R"({"description":"high-cardinality indexing for 4 byte values using a persistent B+ tree","kind":"btree4"})"}));
}

TEST(StorageTables, IndexChunkRowsNameTheirKind) {
  struct Case {
    bytes::IndexChunkEntry entry;
    std::string json;  // empty: an error
  };
  // An entry holds the index id, the kind byte and the size. Bytes 0, 1 and 2 name bitmap,
  // hashmap4 and btree4; 3 is the first value without a name. Ids print in full width:
  // make_u128(1, 2) is 2^64 + 2. A size of zero still makes a row.
  const Case cases[] = {
      {{7, 0, 4096}, R"({"index_id":7,"kind":"bitmap","size_bytes":4096})"},
      {{make_u128(1, 2), 1, 0},
       R"({"index_id":18446744073709551618,"kind":"hashmap4","size_bytes":0})"},
      {{~u128(0), 2, 9},
       R"({"index_id":340282366920938463463374607431768211455,"kind":"btree4","size_bytes":9})"},
      {{1, 3, 9}, ""},
  };
  for (const Case& c : cases) {
    auto row = sys_index_chunks_row(c.entry);
    // Only the entry with kind byte 3 has empty text, which is why the message can name that
    // number outright.
    if (c.json.empty()) {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().message(), "unknown index kind 3");
      // The kind byte was read from an index set file: a damaged file, not a broken invariant.
      EXPECT_EQ(row.error().category(), ErrorCategory::kCorruption);
    } else {
      ASSERT_TRUE(row);
      EXPECT_EQ(value::write_json_string(*row), c.json);
    }
  }
}

// Of the storage tables' own refusals only the kind byte read from a file is damage.
TEST(StorageTables, RefusalCategories) {
  EXPECT_EQ(StorageTableError::unknown_index_kind(3).to_error().category(),
            ErrorCategory::kCorruption);
  EXPECT_EQ(StorageTableError::leader_state_finished().to_error().category(),
            ErrorCategory::kInvalidOperation);
  // Failing to get a file's size is an I/O failure; it says nothing about the contents of the file
  // being damaged.
  EXPECT_EQ(StorageTableError::file_size("/s/1.tick").to_error().category(), ErrorCategory::kIo);
}

// The parameters reader hands out the twenty fields front to back, one snapshot for all of them,
// and holds its read transaction until closed; a closed kernel is BeginTransaction.
TEST(StorageTables, ParamsReaderListsFromOneReadTransaction) {
  bytes::StoreParams defaults;
  defaults.coalesce_gen0_dormant_secs = 9;
  StoreDir dir(defaults);
  auto store = dir.open_ok();
  auto params = read_store_params(*store);
  ASSERT_TRUE(params) << params.error().to_error().full_message();
  EXPECT_EQ(ParamsReader::name(), "ParamsReader");
  EXPECT_FALSE(params->closed());
  // The expected fields come from the same parameters the store was created with, so names, values
  // and order are all compared without a second list.
  const auto expected = defaults.fmt_fields();
  std::size_t n = 0;
  while (std::optional<bytes::StoreParamField> field = params->next()) {
    // Stops before expected is indexed past its end, should the reader hand out too many fields.
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(field->first, expected[n].first);
    EXPECT_EQ(field->second, expected[n].second) << field->first;
    ++n;
  }
  EXPECT_EQ(n, 20u);
  // Reading on past the last field gives nothing again and does not start over.
  EXPECT_FALSE(params->next());
  // A moved reader keeps the transaction; the one moved from has nothing left to complete.
  ParamsReader moved(std::move(*params));
  EXPECT_TRUE(params->closed());
  // Closing twice must be harmless: the second call finds the transaction already completed.
  moved.close();
  moved.close();
  EXPECT_TRUE(moved.closed());
  // A closed reader gives no more fields.
  EXPECT_FALSE(moved.next());

  // This succeeds only because the moved reader has let go of its read; an open transaction would
  // keep the store from closing.
  ASSERT_TRUE(store->kernel().close());
  auto refused = read_store_params(*store);
  ASSERT_FALSE(refused);
  // The kind is checked, not just the failure, so that callers can tell a closed store from one
  // that could not be read.
  EXPECT_EQ(refused.error().kind(), bytes::StoreError::Kind::BeginTransaction);
}

// Every table that reads the store refuses a closed one with BeginTransaction, and listing the
// capabilities of a table still works then: rows are computed only when "select" is taken.
TEST(StorageTables, ClosedStoreFailsTheSelect) {
  StoreDir dir;
  auto store = dir.open_ok();
  ASSERT_TRUE(store->kernel().close());
  for (const auto& make : {Factory(make_sys_params), Factory(make_sys_files),
                           Factory(make_sys_stream_bounds), Factory(make_sys_stream_size),
                           Factory(make_sys_index_chunks), Factory(make_sys_leader_state)}) {
    runtime::ObjectHandle table = make(store);
    SCOPED_TRACE(std::string(table->name()));
    // Runs before the select on purpose: if a table read the store just to list its capabilities,
    // it would fail here already.
    EXPECT_FALSE(labels(*table).empty());
    // The error surfaces when the select is taken, with the same message from each of the six
    // tables.
    auto rows = select_json(*table);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "error beginning a transaction");
  }
  // The index kinds need no store, so they still answer with all their rows after the close.
  auto kinds = select_json(*make_sys_index_kinds());
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->size(), 3u);
}

}  // namespace
}  // namespace oskel::tables
