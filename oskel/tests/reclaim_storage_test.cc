// `sp_reclaim_storage` over an opened store: the refusals of its arguments and expressions (which
// change nothing), the alignment of the range to ticks, truncation of the event stream and the
// metric series, the filtered deletion and its exclusion of another maintenance.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/oskel/procedures/reclaim_storage.h"
#include "procedure_store_fixture.h"

namespace oskel::procedures {
namespace {

using bytes::KeyBound;
using bytes::StoreFeature;
using testing::at;
using testing::call_procedure;
using testing::Event;
using testing::ProcedureStore;
namespace fs = std::filesystem;

// The largest 128-bit id, 2^128 - 1, in decimal; it is kept as text because the procedure's
// arguments are passed as expression text.
constexpr std::string_view kMaxIdText = "340282366920938463463374607431768211455";

// Gives the outermost error's own message. A success gives a marker text instead, so a call that
// should have failed shows up as a plain mismatch and `error()` is not read on a success.
std::string message_of(const Result<std::vector<std::vector<Value>>>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// The single `maybe_next` of a successful call; none for the absent value.
std::optional<u128> maybe_next(const Result<std::vector<std::vector<Value>>>& r) {
  // The streamed text is evaluated only when the expectation fails, so `r.error()` is not touched
  // on a successful call.
  EXPECT_TRUE(r) << r.error().full_message();
  // A failed call also returns none, which looks like an absent `maybe_next`; the expectation
  // above is what makes the test fail then. The helper returns a value, so it cannot use a fatal
  // `ASSERT_` here.
  if (!r) return std::nullopt;
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].size(), 1u);
  const Value& v = (*r)[0][0];
  if (v.is_absent()) return std::nullopt;
  auto n = argument_integer(v);
  EXPECT_TRUE(n) << "not a number";
  return n;
}

// All refusals run against one store and the events are compared once at the end, so a change made
// by any of the calls shows up there.
TEST(ReclaimStorage, RefusalsChangeNothing) {
  ProcedureStore s;
  s.write(StoreFeature::Stream, {{500, R"({"a":1})"}, {1500, R"({"a":2})"}});
  const std::vector<Event> before = s.events();
  auto object = make_sp_reclaim_storage(s.store);
  // One hex digit more than the 32 that fill 128 bits, inside the quotes of a string literal. It
  // needs a name because the case below keeps only a view of it and the text must outlive the
  // table.
  const std::string thirty_three = "'1" + std::string(32, 'f') + "'";
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // The arguments are, in order, the target, the start, the end, the filter and the index
  // expression. Positions in the index errors count from zero inside the quotes: in `1a | 2b` the
  // first space is at 2. The series case has valid bounds, so the filter is what gets it refused.
  const Case cases[] = {
      {{"'Stream'", "null", "null", "null", "null"},
       "the first argument to `sp_reclaim_storage` must be `'stream'` or `'series'`"},
      {{"1", "null", "null", "null", "null"},
       "the first argument to `sp_reclaim_storage` must be `'stream'` or `'series'`"},
      {{"'stream'", "2.5", "null", "null", "null"}, "bounds must be integers or `null`"},
      {{"'stream'", "-1", "null", "null", "null"}, "bounds must be integers or `null`"},
      {{"'stream'", "null", "'10'", "null", "null"}, "bounds must be integers or `null`"},
      {{"'stream'", "null", "null", "1", "null"}, "filters must be strings or `null`"},
      {{"'stream'", "null", "null", "{}.a", "null"}, "filters must be strings or `null`"},
      {{"'stream'", "null", "null", "null", "5"}, "index expressions must be strings of `null`"},
      // The index text is read even without a filter.
      {{"'stream'", "null", "null", "null", "'1a | 2b'"}, "unexpected ` ` at position 2"},
      {{"'stream'", "null", "null", "null", "'(1a'"}, "unexpected end of input"},
      {{"'stream'", "null", "null", "null", "'|1a'"}, "unexpected `|` at position 0"},
      {{"'stream'", "null", "null", "null", "'1f|'"}, "unexpected `|` at position 2"},
      // An id of 33 digits fails as an id, at its first digit.
      {{"'stream'", "null", "null", "null", thirty_three}, "invalid identifier at position 0"},
      {{"'series'", "0", "10", "'true'", "null"},
       "incremental deletes are only supported on `'stream'`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(call_procedure(*object, c.args)), c.message);
  }
  // A filter that does not parse reports the parser's own error.
  auto bad_filter = call_procedure(*object, {"'stream'", "null", "null", "'a +'", "null"});
  ASSERT_FALSE(bad_filter);
  // The error keeps the parser's domain instead of being turned into one of the procedure's own
  // refusals.
  EXPECT_FALSE(bad_filter.error().is(kReclaimStorageDomain));
  EXPECT_EQ(s.events(), before);
}

TEST(ReclaimStorage, IndexExpressionsAreSyntaxErrors) {
  auto tree = parse_index_expression("1a|2b&3c");
  // Two layers are checked: the outer one says the text parsed, the inner one that it held an
  // expression.
  ASSERT_TRUE(tree && *tree);
  // `&` binds tighter than `|`, so the text groups as 1a or (2b and 3c); the printed parentheses
  // make that visible.
  EXPECT_EQ((*tree)->to_text(), "(1a | (2b & 3c))");
  EXPECT_TRUE(to_index_lookup(*tree).has_value());
  auto empty = parse_index_expression("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(to_index_lookup(*empty).has_value());
  auto failed = parse_index_expression("1a|");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().category(), ErrorCategory::kSyntax);
}

TEST(ReclaimStorage, AlignsRangesToTicks) {
  const u128 max = ~u128(0);
  struct Case {
    const char* what;
    KeyBound start, end;
    u128 interval;
    // None means that no whole tick lies within the range.
    std::optional<std::pair<KeyBound, KeyBound>> expected;
  };
  // The start rounds up and the end rounds down, so a tick that is only partly covered is kept.
  // Excluded 299 becomes 300 and included 899 becomes excluded 900. The largest id is 255 past a
  // multiple of 300, so rounding up from `max - 5` would overflow and gives none. An included end
  // at the largest id has no successor and becomes unbounded.
  const Case cases[] = {
      {"end rounds down", KeyBound::unbounded(), KeyBound::excluded(1000), 300,
       std::pair{KeyBound::unbounded(), KeyBound::excluded(900)}},
      {"start rounds up", KeyBound::included(1), KeyBound::excluded(1000), 300,
       std::pair{KeyBound::included(300), KeyBound::excluded(900)}},
      {"aligned bounds stay", KeyBound::included(600), KeyBound::excluded(900), 300,
       std::pair{KeyBound::included(600), KeyBound::excluded(900)}},
      {"nothing between", KeyBound::included(10), KeyBound::excluded(20), 300, std::nullopt},
      {"end below the first tick", KeyBound::unbounded(), KeyBound::excluded(299), 300,
       std::nullopt},
      {"everything", KeyBound::unbounded(), KeyBound::unbounded(), 300,
       std::pair{KeyBound::unbounded(), KeyBound::unbounded()}},
      {"open end", KeyBound::included(301), KeyBound::unbounded(), 300,
       std::pair{KeyBound::included(600), KeyBound::unbounded()}},
      {"excluded start and included end", KeyBound::excluded(299), KeyBound::included(899), 300,
       std::pair{KeyBound::included(300), KeyBound::excluded(900)}},
      {"start rounding past the largest id", KeyBound::included(max - 5), KeyBound::unbounded(),
       300, std::nullopt},
      {"start stepping past the largest id", KeyBound::excluded(max), KeyBound::unbounded(), 1,
       std::nullopt},
      {"included end at the largest id", KeyBound::included(0), KeyBound::included(max), 1,
       std::pair{KeyBound::included(0), KeyBound::unbounded()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto aligned = align_range_to_ticks({c.start, c.end}, bytes::TickInterval(c.interval));
    // Fatal, because the lines below read `c.expected` whenever `aligned` has a value.
    ASSERT_EQ(aligned.has_value(), c.expected.has_value());
    if (!aligned) continue;
    EXPECT_EQ(aligned->start, c.expected->first);
    EXPECT_EQ(aligned->end, c.expected->second);
  }
}

// Ticks of 300 ids, as small as the examples: `to` 1000 gives 900, 10..20 nothing.
TEST(ReclaimStorage, TruncationReportsTheAlignedEnd) {
  // Nothing is written to this store, so the answers follow from the bounds alone.
  ProcedureStore s(ProcedureStore::params(300));
  auto object = make_sp_reclaim_storage(s.store);
  using Args = std::vector<std::string_view>;
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'stream'", "null", "1000", "null", "null"})),
            u128(900));
  // The start 1 rounds up to 300, which is still below 900, so the reported end is the same as
  // with an open start.
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'stream'", "1", "1000", "null", "''"})),
            u128(900));
  // `7.0` passes as an integer because it has no fractional part, while `2.5` is refused in the
  // test above.
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'stream'", "7.0", "1000", "null", "null"})),
            u128(900));
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'series'", "null", "1000", "null", "null"})),
            u128(900));
  // The start rounds up to 300 and the end down to 0, so the range is empty and the answer is
  // absent.
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'stream'", "10", "20", "null", "null"})),
            std::nullopt);
  // An open end has no aligned bound to report, so absent here means that everything was covered,
  // not that nothing was.
  EXPECT_EQ(maybe_next(call_procedure(*object, Args{"'stream'", "null", "null", "null", "null"})),
            std::nullopt);
  // A start past the last tick boundary below the largest id leaves nothing to remove.
  EXPECT_EQ(
      maybe_next(call_procedure(*object, Args{"'stream'", kMaxIdText, "null", "null", "null"})),
      std::nullopt);
}

TEST(ReclaimStorage, TruncatesBuffersAndSpansOfTheStream) {
  ProcedureStore s;
  auto keys = s.write(
      StoreFeature::Stream,
      {{500, R"({"a":1})"}, {1500, R"({"a":2})"}, {2500, R"({"a":3})"}, {3500, R"({"a":4})"}});
  ASSERT_EQ(keys.size(), 4u);
  s.coalesce();  // spans now
  // Written after the coalescing, so this event is still in a buffer and the calls below meet both
  // forms of storage.
  auto later = s.write(StoreFeature::Stream, {{4500, R"({"a":5})"}});
  auto object = make_sp_reclaim_storage(s.store);
  // to = 2500 * 2^64 + 1 rounds down to the tick at 2000.
  auto r = call_procedure(*object, {"'stream'", "null", "46116860184273879040001", "null", "null"});
  EXPECT_EQ(maybe_next(r), at(2000));
  // The event at 2500 stays although the requested end lies past 2500 * 2^64: its tick starts at
  // 2000, where the aligned end falls.
  std::vector<Event> expected = {
      {keys[2], R"({"a":3})"}, {keys[3], R"({"a":4})"}, {later[0], R"({"a":5})"}};
  EXPECT_EQ(s.events(), expected);
  // Everything from the tick at 4000 on: the buffer goes.
  r = call_procedure(*object, {"'stream'", "73786976294838206464000", "null", "null", "null"});
  // The start is exactly 4000 * 2^64, already a tick boundary; the end is open, so there is no
  // next id to report.
  EXPECT_EQ(maybe_next(r), std::nullopt);
  expected.pop_back();
  EXPECT_EQ(s.events(), expected);
  // With both bounds open the rest of the stream goes, including the events still held in spans.
  r = call_procedure(*object, {"'stream'", "null", "null", "null", "null"});
  EXPECT_EQ(maybe_next(r), std::nullopt);
  EXPECT_TRUE(s.events().empty());
}

TEST(ReclaimStorage, ATruncationInsideASpanIsRefusedAndChangesNothing) {
  ProcedureStore s;
  auto keys = s.write(StoreFeature::Stream,
                      {{500, R"({"a":1})"}, {1500, R"({"a":2})"}, {2500, R"({"a":3})"}});
  s.coalesce();  // one span over the three ticks
  const auto before = s.events();
  // Fatal, so that the unchanged check at the end cannot pass by comparing two empty lists.
  ASSERT_EQ(before.size(), 3u);
  auto object = make_sp_reclaim_storage(s.store);
  // [1000, 2000) * 2^64: the middle tick of the span.
  auto r = call_procedure(
      *object, {"'stream'", "18446744073709551616000", "36893488147419103232000", "null", "null"});
  ASSERT_FALSE(r);
  // Read at the root of the error chain, unlike `message_of`, which reads the outermost error.
  EXPECT_EQ(r.error().root().message(),
            "the truncate range lies strictly inside a stable span, which is never cut in two");
  EXPECT_EQ(s.events(), before);
}

TEST(ReclaimStorage, TruncatesTheSeriesOnly) {
  ProcedureStore s;
  s.write(StoreFeature::Series, {{500, R"({"m":1})"}, {1500, R"({"m":2})"}});
  auto stream_keys = s.write(StoreFeature::Stream, {{500, R"({"a":1})"}});
  // Counts the ticks of the series in the store's model through a kernel read, which is completed
  // before the count is returned.
  auto series_ticks = [&] {
    auto read = s.store->kernel().read();
    EXPECT_TRUE(read);
    std::size_t n = read->model().series.ticks().by_range().size();
    read->complete();
    return n;
  };
  // The events at 500 and 1500 fall into two different ticks, so a truncation at 1000 can remove
  // one and leave the other.
  ASSERT_EQ(series_ticks(), 2u);
  auto object = make_sp_reclaim_storage(s.store);
  // The end is 1000 * 2^64, already on a tick boundary, so it comes back unchanged.
  auto r = call_procedure(*object, {"'series'", "null", "18446744073709551616000", "null", "null"});
  EXPECT_EQ(maybe_next(r), at(1000));
  EXPECT_EQ(series_ticks(), 1u);
  // The stream's event at 500 lies inside the truncated range and must survive, since the target
  // was the series.
  EXPECT_EQ(s.events(), (std::vector<Event>{{stream_keys[0], R"({"a":1})"}}));
}

TEST(ReclaimStorage, FilteredDeletionRemovesTheSelectedEvents) {
  ProcedureStore s;
  auto keys = s.write(
      StoreFeature::Stream,
      {{500, R"({"a":1})"}, {600, R"({"a":2})"}, {1500, R"({"a":2})"}, {2500, R"({"a":3})"}});
  s.coalesce();
  // These two stay in buffers while the four above are in spans, so one deletion has to reach
  // both.
  auto buffered = s.write(StoreFeature::Stream, {{3500, R"({"a":2})"}, {3600, R"({"a":4})"}});
  auto object = make_sp_reclaim_storage(s.store);
  // The index expression names an index no span has: spans without an index set are read all
  // the same.
  for (std::string_view index : {"null", "'1a'"}) {
    // Both passes use the same store, so the second has to succeed with the matching events
    // already gone.
    SCOPED_TRACE(index);
    auto r = call_procedure(*object, {"'stream'", "null", "null", "'a = 2'", index});
    ASSERT_TRUE(r) << r.error().full_message();
    ASSERT_EQ(r->size(), 1u);
  }
  // The events at 600, 1500 and 3500 have `a = 2` and are gone. Their neighbours in the same ticks
  // stay, because a filter picks single events and not whole ticks.
  const std::vector<Event> expected = {
      {keys[0], R"({"a":1})"}, {keys[3], R"({"a":3})"}, {buffered[1], R"({"a":4})"}};
  EXPECT_EQ(s.events(), expected);
  // The id is the row's first column.
  auto r = call_procedure(*object,
                          {"'stream'", "null", "null", "'id() < 36893488147419103232000'", "null"});
  ASSERT_TRUE(r) << r.error().full_message();
  // The bound is 2000 * 2^64, so of the three events left only the one at 500 is below it.
  EXPECT_EQ(s.events(), (std::vector<Event>{{keys[3], R"({"a":3})"}, {buffered[1], R"({"a":4})"}}));
}

TEST(ReclaimStorage, DeletionBesideAnotherMaintenanceFails) {
  ProcedureStore s;
  s.write(StoreFeature::Stream, {{500, R"({"a":1})"}});
  auto object = make_sp_reclaim_storage(s.store);
  {
    // Holds the store's maintenance for the whole block, so the procedure's own attempt to start
    // one must fail.
    auto held = s.store->kernel().begin_maintenance();
    ASSERT_TRUE(held.running());
    auto txn = std::move(held).take();
    auto r = call_procedure(*object, {"'stream'", "null", "null", "'true'", "null"});
    EXPECT_EQ(message_of(r), "maintenance is already running");
    // Ends the held maintenance; without this the call after the block would be refused as well.
    txn.complete_locked();
  }
  // The refused call would have matched this event with its filter `true`, so its survival shows
  // that nothing was deleted.
  EXPECT_EQ(s.events().size(), 1u);
  // The lock was not kept by the failed call.
  auto r = call_procedure(*object, {"'stream'", "null", "null", "'true'", "null"});
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(s.events().empty());
}

// A truncation beside another maintenance answers what every other maintenance answers, so a
// caller that retries on it needs no second text; the lock is not kept by the failed call.
TEST(ReclaimStorage, TruncationBesideAnotherMaintenanceFails) {
  ProcedureStore s;
  s.write(StoreFeature::Stream, {{500, R"({"a":1})"}});
  s.write(StoreFeature::Series, {{500, R"({"m":1})"}});
  auto object = make_sp_reclaim_storage(s.store);
  for (std::string_view target : {"'stream'", "'series'"}) {
    SCOPED_TRACE(target);
    auto held = s.store->kernel().begin_maintenance();
    ASSERT_TRUE(held.running());
    auto txn = std::move(held).take();
    auto r = call_procedure(*object, {target, "null", "null", "null", "null"});
    EXPECT_EQ(message_of(r), "maintenance is already running");
    // `message_of` also accepts a success, so this check must come before `r.error()` is read.
    ASSERT_FALSE(r);
    // The refusal arrives bare, not wrapped around another error, so its outer message is the
    // whole answer.
    EXPECT_FALSE(r.error().has_cause());
    txn.complete_locked();
    // The same call succeeds once the maintenance is completed; both bounds are open, so it
    // reports no next id.
    EXPECT_EQ(maybe_next(call_procedure(*object, {target, "null", "null", "null", "null"})),
              std::nullopt);
  }
  EXPECT_TRUE(s.events().empty());
}

}  // namespace
}  // namespace oskel::procedures
