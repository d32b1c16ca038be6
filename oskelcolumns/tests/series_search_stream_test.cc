// The series search streams over hand-made series readers: partitions taken in order and each
// closed before the next, the reader closed last on every path with its failure winning, the row
// limit shared across partitions, corrupt spans handed to the quarantine, range restrictions only
// for spans that reach beyond the query, ingest-buffer partitions searched through the services
// (the definition read planned once), and the definition search over a span.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/std/panic.h"
#include "support/dimension_spans.h"

namespace oskel::columns {
namespace {

using testing::definition;
using testing::FakeSpan;
using testing::parse;
using testing::Path;
using testing::ScratchDir;
using testing::Sink;
using Log = std::vector<std::string>;

// A real corruption error, because the stream decides by the kind of failure whether to
// quarantine.
Error corrupt() { return bytes::ColumnSpanCorruption::invalid_index_offset().to_error(); }

// Stands for one opened span. The span pointer is borrowed from the world that owns it, and null
// means there is nothing to read. By default the source lies within the query and closes without
// failure.
struct FakeSource final : ColumnSpanSource {
  Log* log;
  std::string name;
  FakeSpan* span = nullptr;
  bool within = true;
  std::optional<Error> close_failure;

  FakeSource(Log* l, std::string n) : log(l), name(std::move(n)) {}
  bool range_within_query() const override { return within; }
  QueryRange query_range() const override { return {100, 200}; }
  u128 file_id() const override { return 0; }
  DimensionSpan* reader() override { return span; }
  Result<void> close() override {
    // Logged before the failure is returned, so a close that fails still shows up in the expected
    // order of events.
    log->push_back("close " + name);
    if (close_failure) return fail(*close_failure);
    return {};
  }
};

// One fake for both kinds. A ColumnSpan partition is read through its source; an IngestBuffers one
// is answered by FakeServices from values and search_failure.
struct FakePartition final : SeriesPartition {
  Log* log;
  std::string name;
  Kind kind_;
  std::unique_ptr<FakeSource> source;
  // What an ingest-buffer search delivers, and how it ends.
  std::vector<std::string> values;
  std::optional<Error> search_failure;
  std::optional<Error> close_failure;

  FakePartition(Log* l, std::string n, Kind k) : log(l), name(std::move(n)), kind_(k) {}
  Kind kind() const override { return kind_; }
  std::unique_ptr<ColumnSpanSource> take_span_source() override {
    log->push_back("take " + name);
    // The source is moved out, so a partition can give it away once. If it was reset beforehand,
    // the caller gets null.
    return std::move(source);
  }
  Result<void> close_tick_reader() override {
    log->push_back("close ticks " + name);
    if (close_failure) return fail(*close_failure);
    return {};
  }
  void quarantine() override { log->push_back("quarantine " + name); }
};

// Hands out its partitions in the order they were added and logs each request before deciding how
// to answer it, so the final, empty request is in the log too.
struct FakeReader final : SeriesReader {
  Log* log;
  std::vector<std::unique_ptr<FakePartition>> partitions;
  std::size_t next = 0;
  std::optional<std::size_t> fail_at;
  std::optional<Error> close_failure;

  explicit FakeReader(Log* l) : log(l) {}
  Result<std::unique_ptr<SeriesPartition>> next_partition() override {
    log->push_back("next");
    // Compared with the number of partitions handed out so far: 0 fails the first request, 1
    // delivers one partition and fails the second.
    if (fail_at && *fail_at == next) return fail(Error::generic("planning failed"));
    // A null partition marks the end of the series.
    if (next == partitions.size()) return std::unique_ptr<SeriesPartition>();
    // Moving leaves an empty slot behind and the vector keeps its size, so the end check above
    // stays correct.
    return std::unique_ptr<SeriesPartition>(std::move(partitions[next++]));
  }
  Result<void> close() override {
    log->push_back("close reader");
    if (close_failure) return fail(*close_failure);
    return {};
  }
};

// Empty because the fake searches ignore the plan; the tests only count how often one is made.
struct Plan final : DefinitionReadPlan {};

// Answers buffer searches from the partition's own values and turns definition lookups into small
// expressions that tests can compare. The stream shares ownership with the world, so the counter
// can be read after the search.
struct FakeServices final : SeriesSearchServices {
  Log* log;
  int plans = 0;
  std::optional<Error> plan_failure;

  explicit FakeServices(Log* l) : log(l) {}

  Result<void> deliver(SeriesPartition& p, SearchRowSink& sink) {
    // The cast holds because the tests fill the reader with FakePartition objects only.
    auto& part = static_cast<FakePartition&>(p);
    log->push_back("search ticks " + part.name);
    // Checked before the first value, so a failing search delivers no rows.
    if (part.search_failure) return fail(*part.search_failure);
    for (const std::string& v : part.values) {
      OSKEL_TRY(sink.deliver(value::Value::string(v)));
      // The sink counts across partitions and may have to stop in the middle of one. Leaving the
      // loop is no error, and the stream then sees the same flag.
      if (sink.stopped()) break;
    }
    return {};
  }
  Result<void> search_buffer_dimension_names(runtime::TaskExecutionContext&, SeriesPartition& p,
                                             const expr::Expression*,
                                             SearchRowSink& sink) override {
    return deliver(p, sink);
  }
  Result<void> search_buffer_dimension_values(runtime::TaskExecutionContext&, SeriesPartition& p,
                                              const expr::Expression*, const expr::Expression&,
                                              SearchRowSink& sink) override {
    return deliver(p, sink);
  }
  Result<void> search_buffer_definitions(runtime::TaskExecutionContext&, SeriesPartition& p,
                                         const expr::Expression*, const DefinitionReadPlan&,
                                         SearchRowSink& sink) override {
    return deliver(p, sink);
  }
  Result<std::shared_ptr<const DefinitionReadPlan>> plan_definition_search(
      const expr::Expression*, std::span<const expr::Expression>,
      const expr::Expression*) override {
    // Counted before the failure check, so a failed attempt counts as well.
    ++plans;
    if (plan_failure) return fail(*plan_failure);
    return std::shared_ptr<const DefinitionReadPlan>(std::make_shared<Plan>());
  }
  Result<std::optional<ColumnSelector>> accessor_to_column_selector(
      const expr::Expression&) override {
    // Whatever the accessor, the column is dim, the one that World::span fills.
    return std::optional<ColumnSelector>(bytes::ColumnPath::user({"dim"}));
  }
  Result<expr::Expression> definition_condition_block(const expr::Expression&,
                                                      std::string_view name) override {
    // The name is put into the expression, as in defpred('mem'), so a FakeSpan can have a
    // different mask for each definition. The predicate itself is not used.
    return parse("defpred('" + std::string(name) + "')");
  }
  expr::Expression definition_condition_leaf(std::string_view name,
                                             std::string_view column) override {
    // Gives, for example, defcol('mem', 'unit'), which lets an aggregation tell from its keys
    // which definition it is working on.
    return parse("defcol('" + std::string(name) + "', '" + std::string(column) + "')");
  }
};

// A search over partitions that the test adds; every event goes to `log`.
struct World {
  // Declared first because the reader, the services, the partitions and the sources hold its
  // address. It is destroyed after the members below it, and the world must not be moved.
  Log log;
  ScratchDir dir;
  std::vector<std::unique_ptr<FakeSpan>> spans;
  std::unique_ptr<FakeReader> reader = std::make_unique<FakeReader>(&log);
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>(&log);
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();

  // A column span partition whose column `dim` has `values` in rows 0, 1, ...
  FakePartition& span(const std::string& name, std::vector<std::string> values) {
    auto s = std::make_unique<FakeSpan>();
    s->mask = RowMask::all(values.size());
    for (const std::string& v : values) s->columns[{"dim"}].rows.push_back(v);
    s->open(dir.path() / (name + ".cols"));
    auto p = std::make_unique<FakePartition>(&log, name, SeriesPartition::Kind::ColumnSpan);
    p->source = std::make_unique<FakeSource>(&log, name);
    // A plain pointer into the FakeSpan. Moving the owning pointer into spans below does not move
    // the span, and tests can inspect it there after the search.
    p->source->span = s.get();
    spans.push_back(std::move(s));
    reader->partitions.push_back(std::move(p));
    return *reader->partitions.back();
  }
  FakePartition& buffers(const std::string& name, std::vector<std::string> values) {
    auto p = std::make_unique<FakePartition>(&log, name, SeriesPartition::Kind::IngestBuffers);
    p->values = std::move(values);
    reader->partitions.push_back(std::move(p));
    return *reader->partitions.back();
  }

  SeriesSearchArguments arguments(std::uint64_t limit) {
    SeriesSearchArguments a;
    // The reader leaves the world here, so partitions, fail_at and close_failure have to be set
    // before a stream is made, and a world serves one stream.
    a.reader = std::move(reader);
    a.task = std::make_unique<runtime::TaskExecutionContext>(runtime, runtime::TaskDescriptor{});
    a.limit = limit;
    a.services = services;
    return a;
  }
  std::unique_ptr<SeriesSearchStream> values(std::uint64_t limit) {
    return std::make_unique<DimensionValueSearchStream>(arguments(limit), parse("dim"));
  }
  std::unique_ptr<SeriesSearchStream> names(std::uint64_t limit) {
    return std::make_unique<DimensionSearchStream>(arguments(limit));
  }
};

TEST(SeriesSearchStream, NoPartitionsAndSecondStepsLeaveTheSinkUntouched) {
  World w;
  auto stream = w.values(10);
  Sink rows;
  auto first = stream->run_step(rows);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, value::StreamStep::Finished);
  EXPECT_EQ(w.log, (Log{"next", "close reader"}));
  auto second = stream->run_step(rows);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, value::StreamStep::Finished);
  EXPECT_TRUE(stream->run_to_completion(rows));
  // Still the two entries from the first step: a finished stream neither asks for a partition nor
  // closes the reader again.
  EXPECT_EQ(w.log.size(), 2u);
  EXPECT_TRUE(rows.rows.empty());
}

TEST(SeriesSearchStream, TheLimitHoldsAcrossPartitionsAndEndsTheSearch) {
  // A limit of 0: the first value sets the stopped flag without a row; the next partition is
  // never taken.
  {
    World w;
    w.span("s1", {"a"});
    w.span("s2", {"b"});
    auto stream = w.values(0);
    Sink rows;
    ASSERT_TRUE(stream->run_to_completion(rows));
    EXPECT_TRUE(rows.rows.empty());
    EXPECT_EQ(w.log, (Log{"next", "take s1", "close s1", "close reader"}));
  }
  // A limit of 3 across a span and ingest buffers: each value of a span once, the shared counter
  // ends the search in the buffers, the last span is never taken.
  {
    World w;
    w.span("s1", {"a", "a", "b"});
    w.buffers("t1", {"b", "c", "d"});
    w.span("s2", {"e"});
    // s1 uses two of the three places, for a and b, and the b of t1 takes the third. It appears
    // twice in the rows because repeats are removed within a span, not across partitions.
    auto stream = w.values(3);
    Sink rows;
    // A single step goes through both partitions, up to closing the reader.
    ASSERT_TRUE(stream->run_step(rows));
    EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]", "[b]"}));
    EXPECT_EQ(w.log, (Log{"next", "take s1", "close s1", "next", "search ticks t1",
                          "close ticks t1", "close reader"}));
  }
  // The sink's stop ends the search too.
  {
    World w;
    w.span("s1", {"a", "b"});
    w.span("s2", {"c"});
    auto stream = w.names(100);
    // The span gets a second column after it was set up, so it is opened again under a new file
    // name. A search that ran on would have found the name other as well.
    w.spans[0]->columns[{"other"}].rows = {"x", std::nullopt};
    w.spans[0]->open(w.dir.path() / "s1b.cols");
    Sink rows;
    rows.end = Sink::End::Stop;
    // The sink stops on its first row, which is still kept.
    rows.end_at = 0;
    ASSERT_TRUE(stream->run_to_completion(rows));
    EXPECT_EQ(rows.rows, (std::vector<std::string>{"[dim]"}));
    EXPECT_EQ(w.log, (Log{"next", "take s1", "close s1", "close reader"}));
  }
}

TEST(SeriesSearchStream, CorruptSpansAreQuarantinedAndTheReaderIsStillClosed) {
  struct Case {
    const char* name;
    Error failure;
    bool quarantined;
  };
  // Both failures arise at the same place in s2, so the quarantine entry is the one difference
  // expected between the logs.
  const std::vector<Case> cases = {
      {"a corrupt span", corrupt(), true},
      {"another failure", Error::generic("bad condition"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.span("s1", {"a"});
    FakePartition& bad = w.span("s2", {"b"});
    bad.source->close_failure = Error::generic("close failed");  // dropped after the failure
    w.span("s3", {"c"});
    // Spans are stored in the order they were added, so index 1 is s2.
    w.spans[1]->restriction_failure = c.failure;
    auto stream = w.values(100);
    Sink rows;
    auto r = stream->run_to_completion(rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error evaluating the next record to read");
    // The outer message is the same in both cases; the root shows which failure lies beneath it.
    EXPECT_EQ(r.error().root(), c.failure.root());
    // Rows delivered before the failure are not taken back.
    EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]"}));
    // The quarantine comes before the close of the same span. No further partition is requested
    // after the failure, so s3 does not appear.
    Log expected = {"next", "take s1", "close s1", "next", "take s2"};
    if (c.quarantined) expected.push_back("quarantine s2");
    expected.insert(expected.end(), {"close s2", "close reader"});
    EXPECT_EQ(w.log, expected);
  }
}

TEST(SeriesSearchStream, CloseFailuresOfSourcesTickReadersAndTheReader) {
  {
    // A span source's close failure after a successful search ends the search.
    World w;
    w.span("s1", {"a"}).source->close_failure = Error::generic("close failed");
    w.span("s2", {"b"});
    // The sink is taken by reference and filled, so it has to be an lvalue; dereferencing the
    // temporary pointer gives one that lives until the end of the statement.
    auto r = w.values(100)->run_to_completion(*std::make_unique<Sink>());
    ASSERT_FALSE(r);
    // A close failure is passed on as it is, without the outer message that a failed span search
    // gets.
    EXPECT_EQ(r.error(), Error::generic("close failed"));
    EXPECT_EQ(w.log, (Log{"next", "take s1", "close s1", "close reader"}));
  }
  {
    // A tick reader's close failure after a failed search is dropped; after success it ends
    // the search.
    World w;
    FakePartition& t1 = w.buffers("t1", {"a"});
    t1.search_failure = Error::generic("buffer read failed");
    // Both failures are set, so the comparison below shows which one wins: the search failure,
    // although the tick reader is still closed.
    t1.close_failure = Error::generic("close failed");
    auto r = w.names(100)->run_to_completion(*std::make_unique<Sink>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::generic("buffer read failed"));
    EXPECT_EQ(w.log, (Log{"next", "search ticks t1", "close ticks t1", "close reader"}));

    World v;
    v.buffers("t1", {"a"}).close_failure = Error::generic("close failed");
    v.buffers("t2", {"b"});
    auto closed = v.names(100)->run_to_completion(*std::make_unique<Sink>());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), Error::generic("close failed"));
  }
  {
    // The reader's close failure replaces success, and an earlier failure too.
    World w;
    w.span("s1", {"a"});
    // Has to be set before values() moves the reader out of the world.
    w.reader->close_failure = Error::generic("reader close failed");
    Sink rows;
    auto r = w.values(100)->run_to_completion(rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::generic("reader close failed"));
    // The search itself went well and its row was delivered; the failure came afterwards, from
    // closing.
    EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]"}));

    World v;
    // The first request fails, so there are two failures and no partition. The one from closing
    // the reader is reported.
    v.reader->fail_at = 0;
    v.reader->close_failure = Error::generic("reader close failed");
    auto both = v.values(100)->run_to_completion(rows);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), Error::generic("reader close failed"));

    World u;
    // s1 is searched and the second request fails. The reader then closes without failure, so the
    // planning error comes through.
    u.reader->fail_at = 1;
    u.span("s1", {"a"});
    auto planned = u.values(100)->run_to_completion(rows);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), Error::generic("planning failed"));
    EXPECT_EQ(u.log.back(), "close reader");
  }
}

TEST(SeriesSearchStream, RangesCellsReadersAndTheTask) {
  World w;
  w.span("inside", {"a"});
  w.span("across", {"b"}).source->within = false;
  // The source is present but has no reader, which is different from the missing source tested
  // further down.
  w.span("unread", {"c"}).source->span = nullptr;
  auto stream = w.values(100);
  Sink rows;
  ASSERT_TRUE(stream->run_to_completion(rows));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]"}));
  // Only the span that reaches beyond the query is restricted to its range.
  EXPECT_FALSE(w.spans[0]->seen_range);
  // An assertion and not an expectation, because the next lines dereference the optional.
  ASSERT_TRUE(w.spans[1]->seen_range);
  EXPECT_EQ(w.spans[1]->seen_range->start, 100u);
  EXPECT_EQ(w.spans[1]->seen_range->end, 200u);
  // A source without a reader is closed without a search.
  EXPECT_EQ(w.spans[2]->restrictions, 0);
  // Only the tail of the log is compared: the unread source is closed directly after it is taken,
  // and the search goes on to the end of the series.
  EXPECT_EQ(Log(w.log.end() - 4, w.log.end()),
            (Log{"take unread", "close unread", "next", "close reader"}));

  // An empty cell is a broken invariant.
  World e;
  // The partition still says it is a column span, but taking its source gives null. The search
  // answers with a panic and not with an error result.
  e.span("s1", {"a"}).source.reset();
  auto broken = e.values(100);
  try {
    (void)broken->run_to_completion(rows);
    // Without this line the test would pass if no panic were thrown.
    ADD_FAILURE() << "no stop";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "reading uninitialized cell");
  }

  // A cancelled task ends the search before the partition's source is taken.
  World c;
  c.span("s1", {"a"});
  // Cancelled before the arguments build the task from this runtime.
  c.runtime.token().cancel();
  auto cancelled = c.values(100);
  c.log.clear();
  auto r = cancelled->run_to_completion(rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().root().category(), ErrorCategory::kCancelled);
  // One partition is still requested, but its source is neither taken nor closed. The reader is
  // closed as on the other paths.
  EXPECT_EQ(c.log, (Log{"next", "close reader"}));
}

// ---- the definition search ----------------------------------------------------------------------

TEST(DefinitionSearchStream, EachDefinitionOfASpanInByteOrderAndTheBuffersPlannedOnce) {
  World w;
  // Set up by hand, since World::span would open a span with a dim column and no definitions. The
  // reference stays valid because the world owns the object.
  FakeSpan& s = *w.spans.emplace_back(std::make_unique<FakeSpan>());
  // Each run is a first row and a length, so this selects rows 0 to 5 of 10. The predicate mask
  // for cpu covers rows 7 and 8 and shares none with it; the one for mem covers rows 1 and 2.
  // cpu.load has no mask of its own and is still aggregated.
  s.mask = RowMask::partial(10, {{0, 6}});
  // The predicate matches no row of cpu's definition in this span.
  s.condition_masks.push_back({parse("defpred('cpu')"), RowMask::partial(10, {{7, 2}})});
  s.condition_masks.push_back({parse("defpred('mem')"), RowMask::partial(10, {{1, 2}})});
  std::vector<std::string> calls;
  s.aggregate = [&](std::span<const expr::Expression> keys, const expr::Expression& last_of,
                    const RowMask& mask, const FakeSpan::GroupRow& row) -> Result<void> {
    // The keys are kind, unit and then the requested group host; the value to keep last is the
    // description.
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[2], parse("host"));
    EXPECT_EQ(last_of, keys[0] == parse("defcol('mem', 'kind')")
                           ? parse("defcol('mem', 'description')")
                           : parse("defcol('cpu.load', 'description')"));
    std::string name = keys[0] == parse("defcol('mem', 'kind')") ? "mem" : "cpu.load";
    EXPECT_EQ(keys[1], parse("defcol('" + name + "', 'unit')"));
    // Called once per aggregated definition, so calls records both their order and the number of
    // runs in the mask each one received.
    calls.push_back(name + " " + std::to_string(mask.runs().size()));
    for (const char* host : {"h1", "h2"}) {
      // Three keys and the last value. The stream puts the definition name in front, so h1 under
      // mem becomes [mem,gauge,s,h1,mem].
      const value::Value r[] = {value::Value::string("gauge"), value::Value::string("s"),
                                value::Value::string(host), value::Value::string(name)};
      // A false answer means no more rows are wanted, and leaving the loop is then a normal end.
      if (!OSKEL_TRY(row(r))) break;
    }
    return {};
  };
  // Listed out of order and with mem twice, yet the names are expected sorted and each once. In
  // byte order cpu comes before cpu.load because it is a prefix of it.
  s.open(w.dir.path() / "d.cols",
         {definition("mem"), definition("cpu.load"), definition("cpu"), definition("mem", "unit")});
  auto p = std::make_unique<FakePartition>(&w.log, "s1", SeriesPartition::Kind::ColumnSpan);
  p->source = std::make_unique<FakeSource>(&w.log, "s1");
  p->source->span = &s;
  w.reader->partitions.push_back(std::move(p));
  w.buffers("t1", {"x"});
  w.buffers("t2", {"y"});

  std::vector<expr::Expression> groups;
  groups.push_back(parse("host"));
  DefinitionSearchStream stream(w.arguments(100), std::move(groups), parse("pred"));
  Sink rows;
  ASSERT_TRUE(stream.run_to_completion(rows));
  // cpu first (no row under the predicate), then cpu.load, then mem.
  EXPECT_EQ(calls, (std::vector<std::string>{"cpu.load 1", "mem 1"}));
  EXPECT_EQ(rows.rows,
            (std::vector<std::string>{"[cpu.load,gauge,s,h1,cpu.load]",
                                      "[cpu.load,gauge,s,h2,cpu.load]", "[mem,gauge,s,h1,mem]",
                                      "[mem,gauge,s,h2,mem]", "[x]", "[y]"}));
  // Two buffer partitions were searched with the predicate, and the plan made for the first served
  // the second too.
  EXPECT_EQ(w.services->plans, 1);
}

TEST(DefinitionSearchStream, TheLimitSkipsTheRemainingNamesAndAPlanFailureEndsTheSearch) {
  World w;
  FakeSpan& s = *w.spans.emplace_back(std::make_unique<FakeSpan>());
  s.mask = RowMask::all(4);
  int aggregations = 0;
  s.aggregate = [&](std::span<const expr::Expression>, const expr::Expression&, const RowMask&,
                    const FakeSpan::GroupRow& row) -> Result<void> {
    ++aggregations;
    // Three rows are offered for each name against a limit of 2: g0 and g1 get through, and the
    // loop ends when the row callback refuses more.
    for (int i = 0; i < 3; ++i) {
      const value::Value r[] = {value::Value::string("g" + std::to_string(i))};
      if (!OSKEL_TRY(row(r))) break;
    }
    return {};
  };
  s.open(w.dir.path() / "l.cols", {definition("a"), definition("b")});
  auto p = std::make_unique<FakePartition>(&w.log, "s1", SeriesPartition::Kind::ColumnSpan);
  p->source = std::make_unique<FakeSource>(&w.log, "s1");
  p->source->span = &s;
  w.reader->partitions.push_back(std::move(p));
  w.buffers("t1", {"x"});
  DefinitionSearchStream stream(w.arguments(2), {}, std::nullopt);
  Sink rows;
  ASSERT_TRUE(stream.run_to_completion(rows));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a,g0]", "[a,g1]"}));
  // The limit was reached within a, so b is not aggregated.
  EXPECT_EQ(aggregations, 1);
  // The buffers come after the span that used up the limit, so no plan was needed. Planning waits
  // until a buffer partition is reached.
  EXPECT_EQ(w.services->plans, 0);

  World v;
  v.buffers("t1", {"x"});
  v.services->plan_failure = Error::generic("definition predicate should be two-argument block");
  DefinitionSearchStream failing(v.arguments(10), {}, parse("pred"));
  auto r = failing.run_to_completion(rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "definition predicate should be two-argument block");
  // The plan fails after the partition was handed out, so there is no search entry, but its tick
  // reader and the series reader are both closed.
  EXPECT_EQ(v.log, (Log{"next", "close ticks t1", "close reader"}));
}

}  // namespace
}  // namespace oskel::columns
