// The storage objects without a fixed rowset: sys_ticks and sys_columns as record sources (their
// select conversions, the order ticks are handed out in, the members a column query asks for),
// index_store (declared indexes, close) and sys_storage (the snapshot's read).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/index_procedures.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/storage_tables_close.h"
#include "oskel/oskel/tables/storage_tables_indexes.h"
#include "oskel/oskel/tables/storage_tables_records.h"
#include "oskel/oskel/tables/storage_tables_snapshot.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "procedure_store_fixture.h"
#include "storage_tables_test_support.h"

namespace oskel::tables {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using bytes::IdBound;

// Drives the storage objects through the capabilities they hand out: a test makes an object over a
// temporary store, takes select, close, declared indexes or snapshot from it, and calls the
// concrete type behind it. Tick and column selects are converted with a RecordReadRequest into a
// linked source, which is then pulled record by record. Conversion reads the declared indexes from
// "sys_indexes", so that collection has to exist before sys_ticks converts. A select converts
// once, which is why the tests take a new one for each conversion. Reads have to be completed
// before a store can close.
template <class Select>
Select& take_select(const runtime::Object& object) {
  // Keeps the conversion alive after the return, since callers get a bare reference. There is one
  // such holder for each Select type, so the next call with the same type destroys the earlier
  // conversion and leaves its reference dangling.
  static std::unique_ptr<runtime::SelectConversion> held;
  auto select = runtime::take_capability<runtime::SelectCapability>(object);
  if (!select) throw std::runtime_error(select.error().full_message());
  held = std::move(*select);
  // The reference form of dynamic_cast throws std::bad_cast when the object hands out another
  // select type, so a wrong pairing ends the test at once.
  return dynamic_cast<Select&>(*held);
}

// Parses the text and then turns the tree into the intermediate form that requests carry. Either
// failure throws, as the helper has no result to return it in.
expr::Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  if (!parsed) throw std::runtime_error("parse");
  auto tree = expr::into_intermediate(std::move(*parsed));
  if (!tree) throw std::runtime_error("intermediate");
  return std::move(*tree);
}

// Ascending reads hand out the smallest tick first, descending ones the largest; each tick is
// removed as it goes.
TEST(SysTicks, TicksComeOutInTheReadsDirection) {
  TickStatisticsMap ticks;
  ticks[30] = TickStatistics{1, 2, 3, 4, 5, 6, 7, true};
  ticks[10] = TickStatistics{};
  // The id 2^64 has a low half of zero, so it would come out before 10 if the order looked at the
  // low 64 bits alone.
  ticks[make_u128(1, 0)] = TickStatistics{};
  for (bool descending : {false, true}) {
    // The source is drained here, yet the second round and the check after the loop still need the
    // full map, so the source must not empty the caller's map.
    TickRecordSource source(ticks, descending);
    std::vector<u128> ids;
    while (auto record = source.next_record()) {
      ids.push_back(record->first);
      // The id is already in the list when this runs: after the first of the three records, 3 - 1
      // = 2 must remain.
      EXPECT_EQ(source.remaining(), 3 - ids.size());
    }
    const std::vector<u128> ascending = {10, 30, make_u128(1, 0)};
    EXPECT_EQ(ids,
              descending ? std::vector<u128>(ascending.rbegin(), ascending.rend()) : ascending);
    // Asking again after the end must give nothing again.
    EXPECT_FALSE(source.next_record());
  }
  // Each field holds a different number, so two swapped members would show: the fourth field, 4,
  // has to print as unindexed_bytes.
  EXPECT_EQ(
      value::write_json_string(tick_statistics_value(ticks[30])),
      R"({"buffered_bytes":1,"column_buffer_bytes":6,"columnar_bytes":7,"index_bytes":3,"indexed_bytes":2,"outdated_bytes":5,"truncated":true,"unindexed_bytes":4})");
}

// A store without declared indexes still converts; the condition and projection are compiled.
TEST(SysTicks, SelectCompilesTheRequestAndReadsTheDeclaredIndexes) {
  StoreDir dir;
  auto store = dir.open_ok();
  auto ticks = make_sys_ticks(store);

  RecordReadRequest request;
  request.lower = IdBound::included(5);
  request.descending = true;
  request.condition = parse("id() > 5 and buffered_bytes > 0");
  request.projection.push_back(parse("id()"));
  // "sys_indexes" does not exist yet: reading the declarations fails.
  auto missing = take_select<SysTicksSelect>(*ticks).convert(std::nullopt, request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read a document collection");

  // The collection now exists but declares nothing. That must count as an empty list of indexes,
  // unlike the missing collection above.
  register_sys_indexes(store);
  auto linked = take_select<SysTicksSelect>(*ticks).convert(std::nullopt, request);
  ASSERT_TRUE(linked) << linked.error().full_message();
  EXPECT_TRUE(linked->condition);
  EXPECT_EQ(linked->projection.size(), 1u);
  // Nothing was written to this store, so there is no tick to hand out whatever the bounds are.
  EXPECT_FALSE(linked->source.next_record());
}

TEST(SysTicks, ConversionRefusesPartitionKeysAndASecondCall) {
  StoreDir dir;
  auto store = dir.open_ok();
  register_sys_indexes(store);
  struct Case {
    runtime::ObjectHandle object;
    std::string message;
  };
  const Case cases[] = {
      {make_sys_ticks(store), "partition keys are not supported by `sys_ticks`"},
      {make_sys_columns(store), "partition keys are not supported by `sys_columns`"}};
  for (const Case& c : cases) {
    // Takes a new select on each call, so the later call without keys is not refused for being a
    // second conversion. The pointer casts give null for the type that does not match, which picks
    // the right convert.
    auto convert = [&](std::optional<PartitionKeys> keys) {
      auto select = runtime::take_capability<runtime::SelectCapability>(*c.object);
      auto* ticks = dynamic_cast<SysTicksSelect*>(select->get());
      auto* columns = dynamic_cast<SysColumnsSelect*>(select->get());
      const RecordReadRequest request;
      if (ticks) return ticks->convert(keys, request).has_value();
      return columns->convert(keys, request).has_value();
    };
    try {
      // An engaged optional is refused even though it holds default keys: it is the presence of
      // keys that counts. The refusal is a Panic, not an error result.
      convert(PartitionKeys{});
      ADD_FAILURE() << "partition keys were accepted";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), c.message);
    }
    EXPECT_TRUE(convert(std::nullopt));
  }
  auto select = runtime::take_capability<runtime::SelectCapability>(*make_sys_columns(store));
  auto& columns = dynamic_cast<SysColumnsSelect&>(**select);
  // The first conversion succeeds and uses the select up; the same call on the same select must
  // then panic.
  ASSERT_TRUE(columns.convert(std::nullopt, {}));
  try {
    (void)columns.convert(std::nullopt, {});
    ADD_FAILURE() << "converted twice";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to convert multiple times");
  }
}

// The select's records answer only in the direction they were built for, in that direction's
// order; the other operation is a broken invariant.
TEST(SysTicks, RecordsAnswerInTheirOwnDirectionOnly) {
  TickStatisticsMap ticks;
  ticks[30] = TickStatistics{};
  ticks[10] = TickStatistics{};
  ticks[20] = TickStatistics{};
  for (bool descending : {false, true}) {
    // The flag goes in twice, once for the order of the source and once for the direction the
    // wrapper answers in; the two have to agree. The name appears in the panic message.
    DirectedRecords<TickRecordSource> records(TickRecordSource(ticks, descending), descending,
                                              SysTicks::kName);
    std::vector<u128> ids;
    for (;;) {
      auto r = descending ? records.next_back() : records.next();
      ASSERT_TRUE(r);
      // The end is a successful result with nothing in it, which is why success is asserted before
      // the content is looked at.
      if (!*r) break;
      ids.push_back((*r)->id);
      EXPECT_TRUE((*r)->document.is_object());
    }
    EXPECT_EQ(ids, descending ? (std::vector<u128>{30, 20, 10}) : (std::vector<u128>{10, 20, 30}));
    // The records are used up by now, so the direction has to be checked even when nothing is left
    // to return.
    try {
      (void)(descending ? records.next() : records.next_back());
      ADD_FAILURE() << "asked against its direction";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(),
                   "the `sys_ticks` records were asked against the direction they were built for");
    }
  }
}

// Stable spans count in every tick they cover: unindexed before an update gives them an index
// set, indexed while their set holds every declared index (with the set's own bytes beside), and
// outdated once a declaration is missing from it.
TEST(SysTicks, StableSpansCountByTheirIndexSets) {
  procedures::testing::ProcedureStore s;
  ASSERT_TRUE(s.store->create_document_collection("sys_indexes"));
  // The rows fall in three ticks that are 1000 apart: 500 and 600 in the tick at 0, 1500 in the
  // one at 1000, and 2500 in the one at 2000.
  s.write(bytes::StoreFeature::Stream,
          {{500, R"({"a":1})"}, {600, R"({"a":2})"}, {1500, R"({"a":3})"}, {2500, R"({"a":2})"}});
  // Moves the rows out of the ingest buffer into stable spans; the checks below rely on
  // buffered_bytes being zero.
  s.coalesce();
  std::uint64_t span_bytes = 0;
  {
    auto read = s.store->kernel().read();
    ASSERT_TRUE(read);
    // Adds up the file sizes of the stream's spans, the total that the shares of the ticks are
    // compared with later.
    for (const auto& [range, span] : read->model().stream.spans().by_range()) {
      span_bytes += span.file_size;
    }
    read->complete();
  }
  ASSERT_GT(span_bytes, 0u);

  struct Tick {
    u128 id;
    std::uint64_t indexed, index, unindexed, outdated, buffered;
  };
  // Makes a new object and select for each scan, so each one sees the index declarations and index
  // sets as they are at that moment.
  auto scan = [&](IdBound lower, IdBound upper) {
    RecordReadRequest request;
    request.lower = lower;
    request.upper = upper;
    auto linked =
        take_select<SysTicksSelect>(*make_sys_ticks(s.store)).convert(std::nullopt, request);
    EXPECT_TRUE(linked) << linked.error().full_message();
    std::vector<Tick> ticks;
    // EXPECT_TRUE does not leave the lambda, so the loop condition keeps a failed conversion from
    // being used; the scan then returns an empty list.
    while (linked) {
      auto record = linked->source.next_record();
      if (!record) break;
      auto bytes_of = [&](std::string_view name) {
        return static_cast<std::uint64_t>(
            member_of(record->second, name)->as_decimal().to_u128().value());
      };
      // The order matches the fields of Tick: indexed, index, unindexed, outdated, buffered. All
      // are integers, so a swap would compile.
      ticks.push_back({record->first, bytes_of("indexed_bytes"), bytes_of("index_bytes"),
                       bytes_of("unindexed_bytes"), bytes_of("outdated_bytes"),
                       bytes_of("buffered_bytes")});
    }
    return ticks;
  };
  const std::vector<u128> span_ticks = {procedures::testing::at(0), procedures::testing::at(1000),
                                        procedures::testing::at(2000)};
  auto ids = [](const std::vector<Tick>& ticks) {
    std::vector<u128> out;
    for (const Tick& t : ticks) out.push_back(t.id);
    return out;
  };

  const std::vector<Tick> unindexed = scan(IdBound::unbounded(), IdBound::unbounded());
  EXPECT_EQ(ids(unindexed), span_ticks);
  std::uint64_t shares = 0;
  for (const Tick& t : unindexed) {
    EXPECT_GT(t.unindexed, 0u);
    // The counters are unsigned, so a sum of zero shows that none of them holds anything.
    EXPECT_EQ(t.indexed + t.index + t.outdated + t.buffered, 0u);
    shares += t.unindexed;
  }
  // Each span's bytes are spread over its ticks, rounding down.
  EXPECT_LE(shares, span_bytes);
  // At most two bytes may be lost over the three ticks. A span of 100 bytes gives 33 to each, 99
  // together, and 99 + 3 is above 100.
  EXPECT_GT(shares + span_ticks.size(), span_bytes);
  // A range narrowed to the middle tick reads that tick only.
  EXPECT_EQ(ids(scan(IdBound::included(span_ticks[1]), IdBound::excluded(span_ticks[2]))),
            std::vector<u128>{span_ticks[1]});

  auto declare = procedures::make_sp_declare_index(s.store);
  auto update = procedures::make_sp_update_next_index(s.store);
  // Declares a bitmap index on whether a equals 2. The declaration alone builds nothing; the
  // update calls below do.
  ASSERT_TRUE(procedures::testing::call_procedure(
      *declare, {"26", "'stream'", "'bitmap'", "'true'", "'a = 2'"}));
  // The first column tells whether to call again. The limit of ten keeps an update that never
  // settles from hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto rows = procedures::testing::call_procedure(*update, {});
    ASSERT_TRUE(rows) << rows.error().full_message();
    if (!(*rows)[0][0].as_bool()) break;
  }
  const std::vector<Tick> indexed = scan(IdBound::unbounded(), IdBound::unbounded());
  ASSERT_EQ(ids(indexed), span_ticks);
  for (std::size_t i = 0; i < indexed.size(); ++i) {
    // The same bytes move from one counter to another: the spans did not change, only their index
    // set did. The size of the set itself is counted apart, in index.
    EXPECT_EQ(indexed[i].indexed, unindexed[i].unindexed);
    EXPECT_GT(indexed[i].index, 0u);
    EXPECT_EQ(indexed[i].unindexed + indexed[i].outdated, 0u);
  }

  // No update follows this declaration, so the existing set lacks index 27 and the spans turn
  // outdated.
  ASSERT_TRUE(procedures::testing::call_procedure(
      *declare, {"27", "'stream'", "'hashmap4'", "'murmur3'", "'a'"}));
  const std::vector<Tick> outdated = scan(IdBound::unbounded(), IdBound::unbounded());
  ASSERT_EQ(ids(outdated), span_ticks);
  for (std::size_t i = 0; i < outdated.size(); ++i) {
    EXPECT_EQ(outdated[i].outdated, unindexed[i].unindexed);
    // The set that is now incomplete still exists, so its own bytes stay counted as before.
    EXPECT_EQ(outdated[i].index, indexed[i].index);
    EXPECT_EQ(outdated[i].indexed + outdated[i].unindexed, 0u);
  }
}

// Queries over sys_ticks and sys_columns answer (with no rows while the stores keep no tick
// statistics or column spans) instead of failing, in either direction and with blocks over them.
TEST(SysTicks, QueriesAnswerLikeAnInMemorySelect) {
  StoreDir dir;
  assembly::StoreNamespaceOptions options;
  options.worker_threads = 1;
  options.store_path = dir.path / "q.oskel";
  auto opened = assembly::StoreNamespace::open(options);
  ASSERT_TRUE(opened) << opened.error().full_message();
  // Counts rows in both forms a query may push them in; counting one form alone could take a
  // non-empty answer for an empty one.
  struct Rows final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const Value>) override {
      ++rows;
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      ++rows;
      return value::RowAnswer::Continue;
    }
    int rows = 0;
  };
  for (std::string_view text :
       {"select * from sys_ticks", "select * from sys_columns",
        "select id(), buffered_bytes from sys_ticks where truncated limit 3",
        "select name from sys_columns where size_bytes > 0 limit 1"}) {
    auto query = query::begin_query(*opened, text, runtime::CancellationToken());
    ASSERT_TRUE(query) << text << ": " << query.error().full_message();
    Rows sink;
    // Starts as Continue so that the loop takes a first step; it ends at Finished or at the first
    // error.
    Result<value::StreamStep> step = value::StreamStep::Continue;
    while (step && *step != value::StreamStep::Finished) step = query->run_step(sink);
    EXPECT_TRUE(step) << text << ": " << step.error().full_message();
    EXPECT_EQ(sink.rows, 0) << text;
  }
  auto counted =
      query::begin_query(*opened, "select count(*) from sys_ticks", runtime::CancellationToken());
  ASSERT_TRUE(counted) << counted.error().full_message();
  Rows sink;
  while (counted->run_step(sink).value() != value::StreamStep::Finished) {}
  // An aggregate without grouping gives one row even over no input, so the count of zero arrives
  // as a row.
  EXPECT_EQ(sink.rows, 1);
  assembly::StoreNamespace::close(*opened);
}

// Only the members a query names are computed; naming none asks for all of them.
TEST(SysColumns, RequestedMembersFollowTheColumnPaths) {
  using Paths = std::vector<std::vector<std::string>>;
  struct Case {
    Paths paths;
    std::vector<std::string_view> members;
  };
  // Only the first part of a path counts, so max.x asks for max. Unknown names and empty paths add
  // nothing, and the result follows the table's order: asking for max and then name gives name,
  // max. A list holding just one empty path is not an empty list, so it gives no members instead
  // of all.
  const Case cases[] = {
      {{}, {kColumnMembers.begin(), kColumnMembers.end()}},
      {{{"name"}}, {"name"}},
      {{{"max", "x"}, {"name"}, {}, {"unknown"}}, {"name", "max"}},
      {{{}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(requested_column_members(c.paths), c.members);

  StoreDir dir;
  auto store = dir.open_ok();
  RecordReadRequest request;
  request.column_paths = {{"name"}};
  request.projection.push_back(parse("name"));
  auto linked =
      take_select<SysColumnsSelect>(*make_sys_columns(store)).convert(std::nullopt, request);
  ASSERT_TRUE(linked) << linked.error().full_message();
  // Shows that the paths in the request reach the source through the conversion, which is what
  // limits the members it computes.
  EXPECT_EQ(linked->source.members(), std::vector<std::string_view>{"name"});
  EXPECT_FALSE(linked->source.next_record());
}

TEST(IndexStore, ReadsEveryDeclarationInIdOrder) {
  StoreDir dir;
  auto store = dir.open_ok();
  auto object = make_index_store(store);
  auto ops = runtime::take_capability<runtime::GetDeclaredIndexesCapability>(*object);
  ASSERT_TRUE(ops);
  auto& declared = dynamic_cast<DeclaredIndexesOperations&>(**ops);
  // A missing collection is an error here too, not an empty list.
  auto missing = declared.read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read a document collection");

  register_sys_indexes(store);
  {
    auto writer = store->write_document_collection("sys_indexes");
    ASSERT_TRUE(writer);
    // The ids are written as 9, 2^64, 2, 4, so the ascending result cannot come from the order of
    // writing.
    ASSERT_TRUE(
        writer->set(9, R"({"encoding":"murmur3","expr":"b","kind":"btree4","object":"stream"})"));
    ASSERT_TRUE(
        writer->set(make_u128(1, 0), R"({"encoding":"boolean","expr":"c","kind":"bitmap"})"));
    ASSERT_TRUE(writer->set(2, R"({"encoding":"boolean","expr":"a","kind":"nonsense"})"));
    ASSERT_TRUE(writer->set(4, R"({"encoding":"true","expr":"a","kind":"hashmap4"})"));
    ASSERT_TRUE(writer->commit());
  }
  // The same operations object failed to read before the collection existed, so each read has to
  // go back to the store.
  auto read = declared.read();
  ASSERT_TRUE(read) << read.error().full_message();
  std::vector<u128> ids;
  for (const auto& d : *read) ids.push_back(d.id);
  // The malformed declaration 2 is skipped.
  EXPECT_EQ(ids, (std::vector<u128>{4, 9, make_u128(1, 0)}));
  EXPECT_EQ((*read)[1].kind, value::IndexKind::BTree4);
  EXPECT_EQ((*read)[1].object, std::optional<std::string>("stream"));
}

// "close" closes the store once no transaction runs; a closed store closes again.
TEST(IndexStore, CloseClosesTheStore) {
  // Both objects hand out "close", and it must act the same from either of them.
  for (const auto& make : {std::function(make_index_store), std::function(make_sys_columns)}) {
    StoreDir dir;
    auto store = dir.open_ok();
    runtime::ObjectHandle object = make(store);
    auto close = runtime::take_capability<runtime::CloseCapability>(*object);
    ASSERT_TRUE(close);
    {
      auto read = store->kernel().read();
      ASSERT_TRUE(read);
      // An open read makes close return false at once, and close_within gives up when its limit
      // passes. Neither may end the read, which is completed normally afterwards.
      EXPECT_FALSE((*close)->close());
      EXPECT_FALSE((*close)->close_within(5ms));
      read->complete();
    }
    EXPECT_TRUE((*close)->close_within(50ms));
    EXPECT_TRUE((*close)->close());
    // A closed store begins no new read, which shows that the close reached the kernel and was not
    // just reported.
    EXPECT_FALSE(store->kernel().read());
  }
}

TEST(IndexStore, RetryPauseIsATenthBetweenOneAndTenMilliseconds) {
  // A tenth of the limit, then clamped: 50 ms gives 5 ms; 1 s would give 100 ms and is cut to 10
  // ms; 5 ms would give half a millisecond and is raised to 1 ms. A limit of zero still pauses 1
  // ms.
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {50ms, 5ms}, {1s, 10ms}, {5ms, 1ms}, {0ns, 1ms}, {100ms, 10ms}};
  for (const auto& [limit, pause] : cases)
    EXPECT_EQ(StoreCloseOperations::retry_pause(limit), pause);
}

// The snapshot gets a read of the store, which pins it until the snapshot lets it go.
TEST(SysStorage, SnapshotHoldsAReadOfTheStore) {
  StoreDir dir;
  auto store = dir.open_ok();
  auto ops = runtime::take_capability<runtime::CreateSnapshotCapability>(*make_sys_storage(store));
  ASSERT_TRUE(ops);
  auto& create = dynamic_cast<StorageSnapshotOperations&>(**ops);
  std::optional<bytes::KernelReadTransaction> held;
  // The read is moved out of the callback into held, so it outlives create, and the duty to
  // complete it passes to the receiver.
  ASSERT_TRUE(create.create([&](bytes::KernelReadTransaction read) { held = std::move(read); }));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->completed());
  // The store stays open as long as the snapshot's read does; completing that read is what lets
  // the next close succeed.
  EXPECT_FALSE(store->kernel().close());
  held->complete();
  ASSERT_TRUE(store->kernel().close());

  bool put = false;
  // On a closed store the error comes back from create itself and the callback is not run, so a
  // receiver never sees an unusable read.
  auto refused = create.create([&](bytes::KernelReadTransaction) { put = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error beginning a transaction");
  EXPECT_FALSE(put);
}

}  // namespace
}  // namespace oskel::tables
