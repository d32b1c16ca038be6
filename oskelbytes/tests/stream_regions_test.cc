// Dividing a key range of the event stream into Tick, Span and Overlap regions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/stream/stream_model.h"

namespace oskel::bytes {
namespace {

using kerneltest::buf;
using kerneltest::span;

// Checks how a stream model's regions call divides a queried key range into Tick, Span and Overlap
// regions, in both directions. Plain start and end pairs go through model_of to become a model,
// and brief turns the returned regions into strings that can be compared with a table. One test
// inspects the region objects themselves, for what they hold and whether they are exact. The last
// test filters its entries with stream_region_meets, so its expected results rest on the rule that
// the meeting table pins down.
struct R {
  u128 s, e;
};

// "Span 10-20" per region.
std::vector<std::string> brief(const std::vector<StreamRegion>& regions) {
  std::vector<std::string> out;
  for (const StreamRegion& r : regions) {
    std::string t = r.is_tick() ? "Tick " : r.is_span() ? "Span " : "Overlap ";
    // This is the region's own range, not that of its source: a span 10-40 split by a tick prints
    // as 10-20 and 30-40.
    t += format_u128(r.range.start) + "-" + format_u128(r.range.end);
    out.push_back(t);
  }
  return out;
}

// Ids count up from 1 through the spans and then the ticks, so with two spans the first tick has
// id 3. Tests that look up a file id depend on this order.
StreamModel model_of(const std::vector<R>& spans, const std::vector<R>& ticks) {
  // The entries need not follow this interval: cases add ticks as wide as 0-100 and as narrow as
  // 55-60.
  StreamModel m(TickInterval(10));
  u128 id = 1;
  for (const R& s : spans) m.add_stable_span(span(id++, s.s, s.e));
  for (const R& t : ticks) m.add_ingest_buf(buf(id++, Schema::Stream, t.s, t.e));
  return m;
}

TEST(StreamRegions, DivisionTable) {
  struct Case {
    const char* name;
    std::vector<R> spans;
    std::vector<R> ticks;
    R query;
    // Listed in forward order; the reverse expectation is derived from it.
    std::vector<std::string> want;
  };
  // An overlap takes the tick's full range, even past the span's end: span 10-20 with tick 15-25
  // gives 10-15 and 15-25. A tick that starts before the span leaves it whole, so Tick 5-15 and
  // Span 10-20 share keys. Pieces are matched against the query one by one: for 14-16, the piece
  // 10-12 is dropped while 12-15 and 15-20 stay uncut.
  const std::vector<Case> cases = {
      {"adjacent spans", {{10, 20}, {20, 30}}, {}, {0, 100}, {"Span 10-20", "Span 20-30"}},
      {"touching at an end is outside", {{10, 20}, {20, 30}}, {}, {20, 30}, {"Span 20-30"}},
      {"spans are not clipped",
       {{10, 20}, {20, 30}, {30, 40}},
       {},
       {15, 35},
       {"Span 10-20", "Span 20-30", "Span 30-40"}},
      {"an empty query meets both spans at its point",
       {{10, 20}, {20, 30}},
       {},
       {20, 20},
       {"Span 10-20", "Span 20-30"}},
      {"an empty query inside one span", {{10, 20}, {20, 30}}, {}, {15, 15}, {"Span 10-20"}},
      {"ticks within the query", {}, {{0, 10}, {10, 20}, {20, 30}}, {10, 20}, {"Tick 10-20"}},
      {"an empty query on a tick boundary",
       {},
       {{0, 10}, {10, 20}, {20, 30}},
       {10, 10},
       {"Tick 0-10", "Tick 10-20"}},
      {"a failing entry does not end the scan",
       {},
       {{0, 100}, {10, 20}, {55, 60}},
       {50, 60},
       {"Tick 0-100", "Tick 55-60"}},
      {"a tick splits a span",
       {{10, 40}},
       {{20, 30}},
       {0, 100},
       {"Span 10-20", "Overlap 20-30", "Span 30-40"}},
      {"a tick past the span's end",
       {{10, 20}},
       {{15, 25}},
       {0, 100},
       {"Span 10-15", "Overlap 15-25"}},
      {"nothing follows the overlap past the end",
       {{10, 20}, {40, 50}},
       {{15, 25}},
       {0, 100},
       {"Span 10-15", "Overlap 15-25", "Span 40-50"}},
      {"two ticks fill a span",
       {{10, 20}},
       {{10, 15}, {15, 20}},
       {0, 100},
       {"Overlap 10-15", "Overlap 15-20"}},
      {"a tick before a span", {{10, 20}}, {{5, 15}}, {0, 100}, {"Tick 5-15", "Span 10-20"}},
      {"pieces outside the query are left out",
       {{10, 20}},
       {{12, 15}},
       {14, 16},
       {"Overlap 12-15", "Span 15-20"}},
      {"an empty span", {{20, 20}}, {}, {0, 100}, {"Span 20-20"}},
      {"an empty model", {}, {}, {0, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamModel m = model_of(c.spans, c.ticks);
    EXPECT_EQ(brief(m.regions({c.query.s, c.query.e}, false)), c.want);
    // Reversal mirrors the whole list, including the pieces of one split span: 30-40, 20-30,
    // 10-20.
    std::vector<std::string> reversed(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(brief(m.regions({c.query.s, c.query.e}, true)), reversed);
  }
}

TEST(StreamRegions, RegionsCarryCopiesAndKnowWhetherTheyAreExact) {
  StreamModel m = model_of({{10, 40}, {50, 60}}, {{20, 30}});
  std::vector<StreamRegion> regions = m.regions({0, 100}, false);
  // Id 1 is the span 10-40, the source of the first three regions.
  m.remove_stable_span(FileId::from_u128(1));  // the list does not refer back to the model
  // The regions are 10-20, 20-30, 30-40 and 50-60. A wrong count has to stop the test here,
  // because the lines below index up to 3.
  ASSERT_EQ(regions.size(), 4u);
  EXPECT_EQ(regions[0].span()->file_id, FileId::from_u128(1));
  EXPECT_EQ(regions[1].bufs()->size(), 1u);
  EXPECT_EQ(regions[1].bufs()->front().file_id, FileId::from_u128(3));
  EXPECT_FALSE(regions[0].is_exact());  // a piece of a split span
  EXPECT_FALSE(regions[1].is_exact());  // the tick is exact, the span is not
  EXPECT_FALSE(regions[2].is_exact());
  EXPECT_TRUE(regions[3].is_exact());  // an unsplit span
  EXPECT_EQ(regions[1].text(), "Overlap (Included(20) - Excluded(30))");
  EXPECT_EQ(regions[1].range.debug(), "StreamRegionRange { start: 20, end: 30 }");

  StreamModel ticks = model_of({}, {{0, 10}});
  EXPECT_TRUE(ticks.regions({0, 10}, false).front().is_exact());
}

TEST(StreamRegions, MeetingTable) {
  struct Case {
    R candidate, query;
    bool meets;
  };
  // Ends are exclusive, so 0-10 and 10-20 do not meet. An empty range is a point that meets a
  // range at either of its ends: 10-10 meets 0-10, but 11-11 does not.
  const std::vector<Case> cases = {
      {{0, 10}, {5, 15}, true},  {{0, 10}, {10, 20}, false}, {{10, 20}, {0, 10}, false},
      {{0, 10}, {10, 10}, true}, {{10, 10}, {0, 10}, true},  {{0, 10}, {11, 11}, false},
      {{5, 5}, {5, 5}, true},    {{0, 10}, {20, 30}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_region_meets(c.candidate.s, c.candidate.e, c.query.s, c.query.e), c.meets)
        << format_u128(c.candidate.s) << ".." << format_u128(c.candidate.e) << " vs "
        << format_u128(c.query.s) << ".." << format_u128(c.query.e);
  }
}

// A stream of many ticks, some wide enough to reach over hundreds of others, and spans among
// them: every range divides exactly as a stream holding only the ticks and spans that meet it,
// so skipping what cannot meet the range (by the largest end under each subtree) drops nothing
// a full walk would find.
TEST(StreamRegions, ARangeDividesAsTheEntriesMeetingItAlone) {
  std::vector<R> ticks;
  for (u128 i = 0; i < 300; ++i) ticks.push_back({i * 10, i * 10 + 10});
  // Its start sorts between the narrow ticks at 30 and 40, yet a query at 500 must still find it.
  ticks.push_back({35, 535});     // wide, starting early
  ticks.push_back({1000, 2990});  // reaching past the last narrow one
  ticks.push_back({2995, 2996});
  const std::vector<R> spans = {{5, 7}, {400, 400}, {2100, 2200}, {2200, 2300}, {3100, 3200}};
  const StreamModel all = model_of(spans, ticks);
  // The points fall on, just before and just after edges, such as 34, 35, 36 around the wide
  // tick's start, and 5000 lies beyond every entry.
  const u128 points[] = {0,   5,    6,    10,   34,   35,   36,   400,  500,  534,  535,
                         536, 1000, 1995, 2000, 2100, 2150, 2300, 2990, 2995, 3000, 5000};
  for (const u128 a : points)
    for (const u128 b : points) {
      // Equal bounds are kept, so empty queries are covered too.
      if (b < a) continue;
      std::vector<R> meeting_ticks, meeting_spans;
      for (const R& t : ticks)
        if (stream_region_meets(t.s, t.e, a, b)) meeting_ticks.push_back(t);
      for (const R& sp : spans)
        if (stream_region_meets(sp.s, sp.e, a, b)) meeting_spans.push_back(sp);
      // The ids are numbered afresh here and can differ from those in the full model, so the two
      // are compared by kind and range alone.
      const StreamModel alone = model_of(meeting_spans, meeting_ticks);
      for (const bool reverse : {false, true}) {
        EXPECT_EQ(brief(all.regions({a, b}, reverse)), brief(alone.regions({a, b}, reverse)))
            << format_u128(a) << ".." << format_u128(b) << (reverse ? " reversed" : "");
      }
    }
}

}  // namespace
}  // namespace oskel::bytes
