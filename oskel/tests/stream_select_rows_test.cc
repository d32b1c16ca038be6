// The `stream` object's selects as ready row streams over a real store: condition, projection
// and raw-JSON columns through the record producers, id-only reads, bookmark rows when nothing
// matches (also through the query engine's reads), the byte filter of text fragments,
// partitions read one by one, partition requests converted, and a damaged file under an id-only
// read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/functions/pattern_set.h"
#include "oskel/value/json/write.h"

namespace oskel::tables {
namespace {

namespace fs = std::filesystem;
// Ids pair a time with a sequence number, so writes at different multiples of this interval land
// in different ticks, and a write at time 0 gets plain ids 1, 2, 3.
constexpr std::uint64_t kTick = 1000;

using TempDir = test_support::TempDir;

// Works in two steps: the text becomes a syntax tree, which is then lowered to the intermediate
// form that requests carry as condition and projection.
expr::Expression parse(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed) << text;
  auto e = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(e) << text;
  return std::move(*e);
}

// An absent value has no JSON form, so it gets a text of its own. The bookmark tests tell a
// missing document from a JSON null by it.
std::string show(const value::Value& v) {
  if (v.is_absent()) return "undefined";
  std::string out;
  value::write_json_value(v, out);
  return out;
}

// Turns each row into one string such as `[3,3]`, so that a test can compare a whole read with a
// list of literals. It keeps answering Continue, so the stream runs to its own end or to an error.
class Collect final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string s = "[";
    for (std::size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + show(row[i]);
    rows.push_back(s + "]");
    return value::RowAnswer::Continue;
  }
  // Encoded rows are accepted but not recorded. A read that delivered its rows this way would show
  // up as rows missing from the expected list.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

// Members are destroyed in reverse order, so the directory, declared first, goes last, after the
// handles to the store and the object whose files lie in it.
struct Store {
  TempDir dir;
  std::shared_ptr<bytes::Store> store;
  runtime::ObjectHandle object;
  runtime::RuntimeExecutionContext context = runtime::RuntimeExecutionContext::standalone();

  Store() {
    bytes::StoreParams params;
    params.tick_interval = oskel::bytes::TickInterval(make_u128(kTick, 0));
    auto s = bytes::Store::open(dir.path / "s.oskel", bytes::kOpenStandalone, params);
    // The ASSERT macros return from the enclosing function, which a constructor does not allow, so
    // a store that fails to open ends the process.
    if (!s) std::abort();
    store = std::move(*s);
    object = make_stream(store);
  }

  // Writes the texts at time `t` through the stream's "update" value.
  void write(std::uint64_t t, const std::vector<std::string>& texts) {
    auto taken = runtime::take_capability<runtime::WriteJsonRecordsCapability>(*object);
    ASSERT_TRUE(taken);
    // The cast to a reference throws when the capability is of another type, so a wrong object
    // fails here and not at the first write.
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    // All texts of one call share one transaction and one time, and differ only in their sequence
    // numbers. The damaged-file test counts on one call leaving exactly one ingest buffer.
    runtime::WriteTransaction txn;
    for (const std::string& text : texts)
      ASSERT_TRUE(w.write_validating(txn, text, make_u128(t, 0)));
    ASSERT_TRUE(txn.commit_enlistments());
  }

  queries::QueryRuntime runtime() const {
    return queries::QueryRuntime{runtime::Namespace::create(), context, std::nullopt};
  }

  // An error in the middle of the read replaces the rows collected so far, so a caller sees either
  // the complete list or the failure.
  Result<std::vector<std::string>> rows(value::RowStream& stream) {
    Collect sink;
    OSKEL_TRY(stream.run_to_completion(sink));
    return sink.rows;
  }

  // Follows the query engine's route: take the select capability, convert the request to a row
  // stream, run the stream. Errors of all three steps come back through the same result. The
  // request and the blocks are consumed, so a second read needs new ones.
  Result<std::vector<std::string>> select(queries::SelectRequest request,
                                          std::deque<queries::Block> blocks = {}) {
    auto taken = runtime::take_capability<runtime::SelectCapability>(*object);
    if (!taken) return fail(std::move(taken).error());
    auto* conversion = dynamic_cast<queries::QuerySelectConversion*>(taken->get());
    EXPECT_NE(conversion, nullptr);
    std::unique_ptr<value::RowStream> stream = OSKEL_TRY(conversion->convert(
        std::nullopt, runtime::TaskDescriptor{}, runtime(), std::move(blocks), std::move(request)));
    return rows(*stream);
  }
};

// Events with "n" from 1 to `count` at tick `t`, ids (t, 1..count).
std::vector<std::string> events(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) {
    // "m" cycles with n modulo 3, so "t0" marks the multiples of three; n = 3 gives
    // {"n":3,"m":"t0"}. The fragment test filters on this text.
    out.push_back("{\"n\":" + std::to_string(i) + ",\"m\":\"t" + std::to_string(i % 3) + "\"}");
  }
  return out;
}

// `sparse` lists member paths by position: with {{"n"}}, col(0) in the condition and the
// projection stands for the record's "n". Without it, the tests reach members through this().
queries::SelectRequest request(
    std::optional<std::string> condition, std::vector<std::string> projection,
    std::optional<std::vector<std::vector<std::string>>> sparse = std::nullopt) {
  queries::SelectRequest r;
  if (condition) r.condition = parse(*condition);
  for (const auto& p : projection) r.projection.push_back(parse(p));
  r.sparse_accessors = std::move(sparse);
  return r;
}

// Both ends are included: numbers(26, 30) is the five rows [26] to [30].
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("[" + std::to_string(i) + "]");
  return out;
}

TEST(StreamSelectRows, ConditionProjectionAndColumnsOverAStore) {
  Store s;
  s.write(0, events(1, 20));
  // The second write leaves the tick between the two empty. Its ids are (2000, 1) to (2000, 10),
  // for n = 21 to 30.
  s.write(2 * kTick, events(21, 10));
  struct Case {
    const char* name;
    queries::SelectRequest request;
    std::vector<std::string> rows;
  };
  std::vector<Case> cases;
  // All matches lie in the second write, so the read has to get past the twenty records of the
  // first.
  cases.push_back(
      {"sparse columns", request("col(0) > 25", {"col(0)"}, {{{"n"}}}), numbers(26, 30)});
  // The records were written with "n" before "m", but the whole document comes back with its
  // members in name order.
  cases.push_back({"whole document",
                   request("this().n <= 2", {"this().m", "this()"}),
                   {"[\"t1\",{\"m\":\"t1\",\"n\":1}]", "[\"t2\",{\"m\":\"t2\",\"n\":2}]"}});
  // Ids of the first write have a zero upper half and compare as 1 to 20. Those of the second
  // carry 2000 in the upper half, far above 4.
  cases.push_back({"id only", request("id() < 4", {"id()"}), {"[1]", "[2]", "[3]"}});
  for (Case& c : cases) {
    auto rows = s.select(std::move(c.request));
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().full_message();
    EXPECT_EQ(*rows, c.rows) << c.name;
  }
  // Bounds and direction.
  auto r = request(std::nullopt, {"col(0)"}, {{{"n"}}});
  // The start bound stays the lower end when the read runs backwards. Sequence numbers 9 and 10 of
  // the second write are n = 29 and 30, and the higher one comes first.
  r.bounds.start = queries::IdBound{queries::IdBound::Kind::Included, make_u128(2 * kTick, 9)};
  r.direction = queries::ScanDirection::Backwards;
  auto back = s.select(std::move(r));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, (std::vector<std::string>{"[30]", "[29]"}));
}

TEST(StreamSelectRows, TheVertexBlocksRunOverTheRecordRows) {
  Store s;
  s.write(0, events(1, 20));
  std::deque<queries::Block> blocks;
  // The limit has to count rows that passed the condition. Ten records pass, 11 to 20, and three
  // of them are kept; limiting the records first would leave 1 to 3, none of which passes.
  blocks.push_back(queries::LimitBlock{1, 3});
  auto rows = s.select(request("col(0) > 10", {"col(0)"}, {{{"n"}}}), std::move(blocks));
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(*rows, numbers(11, 13));
}

TEST(StreamSelectRows, BookmarkRowsWhenNothingMatches) {
  Store s;
  s.write(0, events(1, 250));
  // `... order by id() for bookmark(100)`: every 100th record that delivered nothing reports
  // its position with an absent document.
  auto r = request("this().n > 1000", {"id()", "this()"});
  r.args.push_back(queries::BookmarkPlanDirective{100});
  r.row_budget = 100;
  auto rows = s.select(std::move(r));
  ASSERT_TRUE(rows) << rows.error().full_message();
  // The 250 records complete two hundreds. The last 50 do not fill a third, so no row reports the
  // end of the read.
  EXPECT_EQ(*rows, (std::vector<std::string>{"[100,undefined]", "[200,undefined]"}));
}

TEST(StreamSelectRows, FragmentsFilterTheTextAndRejectedRecordsStillCount) {
  Store s;
  s.write(0, events(1, 9));
  // The quotes are part of the pattern, because the filter runs over the raw JSON text and should
  // meet the whole string value "t0".
  auto set = value::compile_pattern_set({std::string("\"t0\"")});
  // Two checks, since a compilation that succeeds may still hold no set.
  ASSERT_TRUE(set && *set);
  auto r = request(std::nullopt, {"id()", "this().n"});
  r.args.push_back(
      queries::FragmentsPlanDirective{std::make_shared<const value::PatternSet>(std::move(**set))});
  auto rows = s.select(std::move(r));
  ASSERT_TRUE(rows) << rows.error().full_message();
  // Ids still equal n: the records the filter turned away keep their places, so the second match
  // is 6 and not 2.
  EXPECT_EQ(*rows, (std::vector<std::string>{"[3,3]", "[6,6]", "[9,9]"}));
}

TEST(StreamSelectRows, PartitionsGiveTheRowsOfTheSerialRead) {
  Store s;
  s.write(0, events(1, 4));
  s.write(1 * kTick, events(5, 3));
  s.write(4 * kTick, events(8, 3));
  queries::Snapshot snap;
  // Planning and reading below share this one snapshot, so the partitions are read against the
  // same state of the store they were planned from.
  auto storage = StorageEngineSnapshot::create(*s.store);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(add_storage_source(snap, std::move(*storage)));
  auto taken = runtime::take_capability<runtime::PartitionSelectCapability>(*s.object);
  ASSERT_TRUE(taken);
  auto& ops = dynamic_cast<StreamPartitionSelect&>(**taken);
  PartitionSelectRequest plan;
  // Windows are two ticks wide from origin 0. The writes at 0 and 1000 share the first window, the
  // one at 4000 falls into the third, and the empty window from 2000 to 4000 yields no partition,
  // hence two.
  plan.windowing = StreamWindowing{0, make_u128(2 * kTick, 0)};
  auto partitions = ops.plan_partitions(snap, std::move(plan));
  ASSERT_TRUE(partitions) << partitions.error().full_message();
  ASSERT_EQ(partitions->size(), 2u);
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  for (const StreamPartition& p : *partitions) {
    // The request is built anew for each partition because the call consumes it.
    auto stream = ops.read_partition_rows(snap, p, runtime::TaskDescriptor{}, s.runtime(), {},
                                          request("col(0) % 2 = 0", {"col(0)"}, {{{"n"}}}));
    ASSERT_TRUE(stream) << stream.error().full_message();
    auto rows = s.rows(**stream);
    ASSERT_TRUE(rows) << rows.error().full_message();
    sizes.push_back(rows->size());
    all.insert(all.end(), rows->begin(), rows->end());
  }
  // The first partition holds n = 1 to 7 with the even numbers 2, 4 and 6; the second holds 8 to
  // 10 with 8 and 10.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(all, (std::vector<std::string>{"[2]", "[4]", "[6]", "[8]", "[10]"}));
  auto serial = s.select(request("col(0) % 2 = 0", {"col(0)"}, {{{"n"}}}));
  ASSERT_TRUE(serial);
  // Reading the partitions in planned order and joining their rows must equal the serial read,
  // order included.
  EXPECT_EQ(*serial, all);
}

// A read's bookmark directive as the vertex input compiler hands it on: the serial read and
// the partitions planned through the query engine's interface both give the bookmark rows.
TEST(StreamSelectRows, BookmarkRowsThroughTheQueryEnginesReads) {
  Store s;
  s.write(0, events(1, 250));
  // A lambda rather than a value, as the serial read and the partition read each consume a
  // request. Only the directive is set; select_request has to derive whatever else bookmarks need.
  auto read = [] {
    queries::ReadInput r;
    r.source = "stream";
    r.condition = parse("this().n > 1000");
    r.projection = {parse("id()"), parse("this()")};
    r.directives.push_back(queries::BookmarkPlanDirective{100});
    return queries::select_request(std::move(r));
  };
  const std::vector<std::string> bookmarks{"[100,undefined]", "[200,undefined]"};
  auto serial = s.select(read());
  ASSERT_TRUE(serial) << serial.error().full_message();
  EXPECT_EQ(*serial, bookmarks);

  queries::Snapshot snap;
  auto storage = StorageEngineSnapshot::create(*s.store);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(add_storage_source(snap, std::move(*storage)));
  auto taken = runtime::take_capability<runtime::PartitionSelectCapability>(*s.object);
  ASSERT_TRUE(taken);
  // Uses the engine's abstract interface here, where the test before used the stream's own class.
  const auto* ops = dynamic_cast<const queries::QueryPartitionSelect*>(taken->get());
  ASSERT_NE(ops, nullptr);
  auto partitions = ops->partitions(snap, queries::PartitionRequest{});
  ASSERT_TRUE(partitions) << partitions.error().full_message();
  // A request with neither windows nor bounds gives one partition over all 250 records, so its
  // bookmarks can be compared directly with those of the serial read.
  ASSERT_EQ(partitions->size(), 1u);
  auto stream = ops->select_partition(snap, partitions->front(), runtime::TaskDescriptor{},
                                      s.runtime(), {}, read());
  ASSERT_TRUE(stream) << stream.error().full_message();
  auto rows = s.rows(**stream);
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(*rows, bookmarks);
}

// The query engine's partition request as the stream's planner request.
TEST(StreamSelectRows, PartitionRequestsBecomeStreamPlannerRequests) {
  auto set = value::compile_pattern_set({std::string("\"t0\"")});
  ASSERT_TRUE(set && *set);
  queries::PartitionRequest windowed;
  windowed.windowed = true;
  windowed.window_origin = 5;
  windowed.window_width = make_u128(2 * kTick, 0);
  // One bound is excluded and the other included, so a conversion that swapped the ends or lost
  // their kinds would show in the range text.
  windowed.bounds.start = queries::IdBound{queries::IdBound::Kind::Excluded, 10};
  windowed.bounds.end = queries::IdBound{queries::IdBound::Kind::Included, 90};
  windowed.backwards = true;
  windowed.args.push_back(queries::IndexPlanDirective{queries::IndexPredicate::leaf("a")});
  windowed.args.push_back(
      queries::FragmentsPlanDirective{std::make_shared<const value::PatternSet>(std::move(**set))});
  // A fragments directive without a pattern set must vanish: three directives go in, two hints
  // come out.
  windowed.args.push_back(queries::FragmentsPlanDirective{nullptr});
  const PartitionSelectRequest w = partition_select_request(windowed);
  ASSERT_TRUE(w.windowing);
  EXPECT_EQ(w.windowing->origin, 5u);
  EXPECT_EQ(w.windowing->interval, make_u128(2 * kTick, 0));
  EXPECT_FALSE(w.single);
  EXPECT_EQ(id_range_text(w.id_range), "Excluded(10)..Included(90)");
  EXPECT_EQ(w.sort_direction, bytes::ReadDirection::Backwards);
  // The index instruction of leaf "a" (index 0xa) and the fragments' byte filter, in the read's
  // order; no filter without a matcher.
  ASSERT_EQ(w.hints.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<IndexInstruction>(w.hints[0]));
  EXPECT_EQ(std::get<IndexInstruction>(w.hints[0]).kind(), bytes::IndexCondition::Kind::Lookup);
  // The hint is tried on JSON texts, so the check covers what the filter accepts and not merely
  // that one is present.
  auto matcher = std::get<ByteFilterHandle>(w.hints[1])->new_matcher_state();
  EXPECT_TRUE(matcher->matches(R"({"m":"t0"})"));
  EXPECT_FALSE(matcher->matches(R"({"m":"t1"})"));

  // The remaining fields keep their defaults, which must come out as an unbounded forward range
  // without windows or hints.
  queries::PartitionRequest single;
  single.single = true;
  const PartitionSelectRequest one = partition_select_request(single);
  EXPECT_TRUE(one.single);
  EXPECT_FALSE(one.windowing);
  EXPECT_EQ(id_range_text(one.id_range), "Unbounded..Unbounded");
  EXPECT_EQ(one.sort_direction, bytes::ReadDirection::Forwards);
  EXPECT_TRUE(one.hints.empty());
}

TEST(StreamSelectRows, ADamagedFileUnderAnIdOnlyReadIsQuarantinedAndTheReadFails) {
  Store s;
  s.write(0, events(1, 5));
  auto txn = s.store->kernel().read();
  ASSERT_TRUE(txn);
  std::vector<bytes::IngestBufModel> bufs;
  // The models are copied out of the transaction, so the path and the later lookup still work
  // after it completes.
  for (const auto& [tick, b] : txn->model().stream.ticks().by_range())
    bufs.insert(bufs.end(), b.begin(), b.end());
  txn->complete();
  ASSERT_EQ(bufs.size(), 1u);
  // A missing file counts as damaged, as a corrupt one does.
  ASSERT_TRUE(fs::remove(bufs[0].path));
  // Even a projection of nothing but ids depends on the file: the read must report the failure
  // instead of an empty list.
  auto rows = s.select(request(std::nullopt, {"id()"}));
  ASSERT_FALSE(rows);
  // One failed read counts as exactly one failure against this buffer.
  EXPECT_EQ(s.store->kernel().live_set()->ingest_buf_failures(bufs[0]),
            std::optional<std::uint8_t>(1));
}

}  // namespace
}  // namespace oskel::tables
