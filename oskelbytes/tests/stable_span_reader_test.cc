/*
 * Checks the span reader against spans built on disk from known events. Opening a span picks the
 * first position, by direction, time range and hit pages, and next then returns one event at a
 * time until an empty value or an error. The tests compare this with the event list, then damage
 * files or handles to see which failures appear at open and which only while scanning. Later tests
 * cover the counters, the record scan built on the reader, and reads of cut or altered files.
 */
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

using testing::build_span;
using testing::Bytes;
using testing::ByteWriter;
using testing::handle_of;
using testing::one_meta_entry;
using testing::pattern_payload;
using testing::read_all;
using testing::read_file;
using testing::ScratchDir;
using testing::SpanEvent;
using testing::write_file;
using ReadKind = StableSpanReadError::Kind;
using FrameKind = StableSpanFrameError::Kind;

// As an exclusive upper bound this lies above every timestamp used here, so it leaves the range
// open at the top.
constexpr u128 kAll = ~u128(0);

// About 200 events over some 15 pages: mostly short, one of 5000 bytes and one of 9000 bytes
// that covers a whole page with a trailing chunk.
std::vector<SpanEvent> fixture_events() {
  // Timestamps run from 1000 to 2990 in steps of 10, which leaves room for seek targets between
  // events. Short payloads hold 40 to 299 bytes.
  std::vector<SpanEvent> ev;
  for (std::uint64_t i = 0; i < 200; ++i) {
    std::size_t len = 40 + (i * 37) % 260;
    if (i == 60) len = 5000;
    if (i == 120) len = 9000;
    ev.push_back({u128(1000 + 10 * i), pattern_payload(i, len)});
  }
  return ev;
}

// Members are built in order: the directory and the events must exist before the constructor body
// writes the span.
struct Fixture {
  ScratchDir dir;
  std::vector<SpanEvent> events = fixture_events();
  BuiltStableSpan built;
  std::vector<std::uint64_t> pages;  // page of each event's first frame

  explicit Fixture(bool meta = true) {
    built = build_span(dir.path(), events, meta ? one_meta_entry(20) : FileMetaValues{});
    // A full forward read records the page on which each event starts. The hit map tests take
    // their expected events from it, so they rely on the plain forward scan being right.
    auto r = StableSpanReader::open(handle_of(built), HitSelection::all_pages(), false);
    EXPECT_TRUE(r);
    pages = read_all(*r).pages;
  }
  // Rounds up, since a partly filled last page counts: 4097 bytes make 2 pages. A hit map must
  // have exactly this many bits.
  std::uint64_t page_count() const { return (built.length + 4095) / 4096; }
};

// Takes a copy, so the caller's list keeps its order.
std::vector<SpanEvent> reversed(std::vector<SpanEvent> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

TEST(StableSpanReader, ReadsEveryEventForwardsAndBackwards) {
  for (bool meta : {false, true}) {
    SCOPED_TRACE(meta);
    Fixture fx(meta);
    auto fwd = StableSpanReader::open(handle_of(fx.built), HitSelection::all_pages(), false);
    ASSERT_TRUE(fwd) << fwd.error().debug();
    auto all = read_all(*fwd);
    EXPECT_FALSE(all.error);
    EXPECT_EQ(all.events, fx.events);
    // The 20-byte value is stored behind 8 bytes of its own header, giving 28. A span without a
    // meta frame reports an empty region.
    EXPECT_EQ(fwd->meta().size(), meta ? 28u : 0u);

    auto bwd = StableSpanReader::open(handle_of(fx.built), HitSelection::all_pages(), true);
    ASSERT_TRUE(bwd) << bwd.error().debug();
    auto back = read_all(*bwd);
    EXPECT_FALSE(back.error);
    EXPECT_EQ(back.events, reversed(fx.events));
  }
}

// Every target, on an event or between two, against a plain walk of the events.
TEST(StableSpanReader, SeeksEveryTargetByPageSearch) {
  Fixture fx;
  const auto h = handle_of(fx.built);
  // The step of 3 against a spacing of 10 lands on an event at every tenth target, such as 1020,
  // and between events otherwise. The ends of the loop lie below the first event and above the
  // last.
  for (u128 t = 990; t <= 3010; t += 3) {
    auto fwd = StableSpanReader::open_range(h, t, kAll, HitSelection::all_pages(), false);
    ASSERT_TRUE(fwd);
    auto first = fwd->next();
    ASSERT_TRUE(first);
    // The start is inclusive: target 1020 gives event 1020, and 1021 gives 1030. From 2991 on
    // there is nothing to return.
    auto want =
        std::find_if(fx.events.begin(), fx.events.end(), [&](auto& e) { return e.ts >= t; });
    if (want == fx.events.end()) {
      EXPECT_FALSE(*first) << format_u128(t);
    } else {
      ASSERT_TRUE(*first) << format_u128(t);
      EXPECT_EQ((*first)->timestamp, want->ts);
    }

    auto bwd = StableSpanReader::open_range(h, 0, t, HitSelection::all_pages(), true);
    ASSERT_TRUE(bwd);
    auto last = bwd->next();
    ASSERT_TRUE(last);
    // The end is exclusive: target 1020 gives event 1010, and 1021 gives 1020.
    auto below =
        std::find_if(fx.events.rbegin(), fx.events.rend(), [&](auto& e) { return e.ts < t; });
    if (below == fx.events.rend()) {
      EXPECT_FALSE(*last) << format_u128(t);
    } else {
      ASSERT_TRUE(*last) << format_u128(t);
      EXPECT_EQ((*last)->timestamp, below->ts);
    }
  }
}

// Both directions use the same half-open range, start included and end left out. A range without
// events opens normally and ends at once, also when it lies outside the span.
TEST(StableSpanReader, RangedOpensStopAtTheirBounds) {
  Fixture fx;
  const auto h = handle_of(fx.built);
  struct Case {
    const char* name;
    u128 start, end;
    bool backward;
    std::vector<u128> want;
  } cases[] = {
      {"start between events", 1005, 1031, false, {1010, 1020, 1030}},
      {"start above the last", 2991, kAll, false, {}},
      {"end at the first", 0, 1000, false, {}},
      {"end 0", 0, 0, false, {}},
      {"backward end on an event", 1000, 1030, true, {1020, 1010, 1000}},
      {"backward end above the span", 2975, kAll, true, {2990, 2980}},
      {"backward start above the end", 2995, kAll, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StableSpanReader::open_range(h, c.start, c.end, HitSelection::all_pages(), c.backward);
    ASSERT_TRUE(r) << r.error().debug();
    auto all = read_all(*r);
    ASSERT_FALSE(all.error);
    std::vector<u128> got;
    for (auto& e : all.events) got.push_back(e.ts);
    EXPECT_EQ(got, c.want);
  }
  // A start above the end is a caller's mistake, so it panics instead of returning an error value.
  // An equal start and end is allowed, as the row with both at 0 shows.
  try {
    (void)StableSpanReader::open_range(h, 5, 4, HitSelection::all_pages(), false);
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "range bounds 5..4 are invalid");
  }
}

TEST(StableSpanReader, ScansOnlyTheEventsStartingOnHitPages) {
  Fixture fx;
  BitVector hits(fx.page_count());
  hits.set(3);
  hits.set(7);
  std::vector<SpanEvent> want;
  // An event belongs to the page where its first frame starts. One that begins on page 2 and
  // continues on page 3 is not wanted for a hit on page 3.
  for (std::size_t i = 0; i < fx.events.size(); ++i)
    if (fx.pages[i] == 3 || fx.pages[i] == 7) want.push_back(fx.events[i]);
  // Guards the test itself: without an event start on both pages, the comparison would prove
  // little.
  ASSERT_GT(std::count(fx.pages.begin(), fx.pages.end(), 3), 0);
  ASSERT_GT(std::count(fx.pages.begin(), fx.pages.end(), 7), 0);

  const auto sel = HitSelection::pages(hits);
  auto fwd = StableSpanReader::open(handle_of(fx.built), sel, false);
  ASSERT_TRUE(fwd);
  EXPECT_TRUE(fwd->scan().read_ahead.has_frontier);  // 2 of ~15 pages: sparse
  auto got = read_all(*fwd);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.events, want);

  auto bwd = StableSpanReader::open(handle_of(fx.built), sel, true);
  ASSERT_TRUE(bwd);
  auto back = read_all(*bwd);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.events, reversed(want));
}

TEST(StableSpanReader, AHitPageHoldingOnlyATrailingChunkIsASeekCorruption) {
  Fixture fx;
  // The 9000-byte event: its middle page holds one trailing chunk and no event start.
  const std::uint64_t middle = fx.pages[120] + 1;
  ASSERT_EQ(std::count(fx.pages.begin(), fx.pages.end(), middle), 0);
  BitVector hits(fx.page_count());
  hits.set(middle);
  for (bool backward : {false, true}) {
    auto r = StableSpanReader::open(handle_of(fx.built), HitSelection::pages(hits), backward);
    // Opening succeeds here; the contradiction between hit map and page comes out during the scan.
    // A hit promises that an event starts on the page.
    ASSERT_TRUE(r);
    auto all = read_all(*r);
    ASSERT_TRUE(all.error);
    EXPECT_EQ(all.error->kind(), ReadKind::Seek);
    EXPECT_EQ(all.error->frame_error()->kind(), FrameKind::Corruption);
    EXPECT_FALSE(r->next().value());  // the reader stays exhausted
  }
}

TEST(StableSpanReader, AChunkedEventIsOneRecordWithItsChunks) {
  Fixture fx;
  auto r = StableSpanReader::open_range(handle_of(fx.built), fx.events[120].ts, kAll,
                                        HitSelection::all_pages(), false);
  ASSERT_TRUE(r);
  auto rec = r->next();
  ASSERT_TRUE(rec && *rec);
  // One chunk lies on each of three pages, and next joins them into one record. A caller that
  // counts frames as events would be wrong.
  ASSERT_EQ((*rec)->chunks.size(), 3u);
  EXPECT_FALSE((*rec)->single);
  EXPECT_EQ((*rec)->payload_len(), 9000u);
  EXPECT_EQ((*rec)->chunks[1].size(), 4089u);
  // The next position is the frame after the last trailing chunk.
  const std::uint64_t last_end = (*rec)->chunks[2].end + 4;
  EXPECT_EQ(*(*rec)->next_position, last_end);
  auto after = r->next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->timestamp, fx.events[121].ts);
}

TEST(StableSpanReader, ScanningNoHitsStopsTheProgram) {
  Fixture fx;
  // Opening with no hits is allowed; only asking for an event panics. Callers must check the
  // selection before they scan.
  auto r = StableSpanReader::open(handle_of(fx.built), HitSelection::no_hits(), false);
  ASSERT_TRUE(r);
  try {
    (void)r->next();
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "scanning a span that has no hits");
  }
}

TEST(StableSpanReader, OpenFailuresAreErrorValues) {
  Fixture fx;
  const auto h = handle_of(fx.built);
  // One bit too few for the span. The map is indexed by page, so a size mismatch is refused at
  // open, before any bit is used.
  BitVector short_map(fx.page_count() - 1);
  auto mismatch = StableSpanReader::open(h, HitSelection::pages(short_map), false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), StableSpanOpenError::Kind::Read);
  const auto inner = mismatch.error().read_error();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->kind(), ReadKind::PageCountMismatch);
  EXPECT_EQ(inner->message(), "expected an index with `" + std::to_string(fx.page_count()) +
                                  "` pages but found an index with `" +
                                  std::to_string(fx.page_count() - 1) + "` pages");

  auto outside = h;
  // The handle now claims to start at 1001 while the first event is at 1000. Opening checks the
  // event it seeks against the handle's range and reports the conflict.
  outside.physical_start = fx.events[0].ts + 1;
  auto range = StableSpanReader::open(outside, HitSelection::all_pages(), false);
  ASSERT_FALSE(range);
  ASSERT_TRUE(range.error().read_error());
  EXPECT_EQ(range.error().read_error()->kind(), ReadKind::Seek);
  EXPECT_EQ(range.error().read_error()->frame_error()->kind(), FrameKind::TimestampRangeCorruption);

  auto longer = h;
  // The handle claims one byte more than the file holds, so mapping fails before any frame is
  // read.
  longer.length += 1;
  auto mapping = StableSpanReader::open(longer, HitSelection::all_pages(), false);
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().kind(), StableSpanOpenError::Kind::FileMapping);

  // Five bytes cannot hold the 8-byte file header, although handle and file agree on the length.
  write_file(fx.dir / "five.span", Bytes{1, 2, 3, 4, 5});
  auto five =
      StableSpanReader::open({fx.dir / "five.span", 5, 0, 1}, HitSelection::all_pages(), false);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind(), StableSpanOpenError::Kind::InvalidFileHeader);
}

TEST(StableSpanReader, AZeroBackReferenceIsAnInvalidFrame) {
  Fixture fx;
  Bytes f = read_file(fx.built.path);
  // The back reference of the last event: the file's last four bytes.
  store_u32_le(f.data() + f.size() - 4, 0);
  write_file(fx.dir / "zero.span", f);
  auto h = handle_of(fx.built);
  h.path = fx.dir / "zero.span";
  auto r = StableSpanReader::open(h, HitSelection::all_pages(), true);
  ASSERT_FALSE(r);
  // Opening backwards seeks the last event through that back reference.
  EXPECT_EQ(r.error().read_error()->kind(), ReadKind::Seek);
  EXPECT_EQ(r.error().read_error()->frame_error()->found_back_reference(), 0u);

  // Now the one before the second-to-last event, met while scanning.
  Bytes g = read_file(fx.built.path);
  auto fwd = StableSpanReader::open_range(handle_of(fx.built), fx.events[198].ts, kAll,
                                          HitSelection::all_pages(), false);
  // open_range has already placed the reader at the start of event 198. The four bytes before that
  // are the back reference of event 197.
  const std::uint64_t at = *fwd->position();
  store_u32_le(g.data() + at - 4, 0);
  write_file(fx.dir / "zero2.span", g);
  h.path = fx.dir / "zero2.span";
  auto b = StableSpanReader::open(h, HitSelection::all_pages(), true);
  ASSERT_TRUE(b) << b.error().debug();
  auto all = read_all(*b);
  ASSERT_TRUE(all.error);
  // Event 199 is returned first. The step at 198 then reads the damaged reference and fails, so
  // 198 itself is not returned.
  EXPECT_EQ(all.events.size(), 1u);
  EXPECT_EQ(all.error->kind(), ReadKind::InvalidFrame);
  EXPECT_EQ(all.error->frame_error()->kind(), FrameKind::InvalidBackReference);
  EXPECT_EQ(all.error->frame_error()->message(), "invalid back reference: `0`");
}

// A back reference that lands before the data start would read the meta records as frames: here
// they hold bytes shaped like an event, which a backward scan must not return.
TEST(StableSpanReader, ABackReferenceBeforeTheDataStartIsRefused) {
  ScratchDir dir;
  FileMetaValues meta;
  // The value is a complete empty event frame of 23 bytes with timestamp 5. Only its position
  // gives it away, not its bytes.
  ASSERT_TRUE(meta.set(0x11, ByteWriter().u8(0x4B).u64(5).u64(0).u16(0).u32(23).bytes()));
  const auto built =
      build_span(dir.path(), {{10, Bytes(30, 1)}, {11, Bytes(30, 2)}}, std::move(meta));
  Bytes f = read_file(built.path);
  // The meta frame fills the first page, so events start at 4096. The first takes 19 + 30 + 4 = 53
  // bytes, which puts the second at 4149. Its predecessor's back reference becomes 4149 - 21 =
  // 4128 and so points at the fake frame.
  const std::uint64_t second = 4096 + 23 + 30;
  ASSERT_EQ(f[second], 0x4B);
  // The meta value (the fake frame) starts at 13 + 8 = 21.
  store_u32_le(f.data() + second - 4, static_cast<std::uint32_t>(second - 21));
  write_file(dir / "back.span", f);
  auto h = handle_of(built);
  h.path = dir / "back.span";
  auto r = StableSpanReader::open(h, HitSelection::all_pages(), true);
  // Opening needs only the reference of the last event, which is intact.
  ASSERT_TRUE(r) << r.error().debug();
  auto all = read_all(*r);
  // The step reads the back reference before it returns the event it stands on.
  EXPECT_TRUE(all.events.empty());
  ASSERT_TRUE(all.error);
  EXPECT_EQ(all.error->kind(), ReadKind::InvalidFrame);
  EXPECT_EQ(all.error->frame_error()->kind(), FrameKind::InvalidBackReference);
}

TEST(StableSpanReader, ASpanWithoutEventsOpensWithNoPosition) {
  ScratchDir dir;
  // The meta length 9 covers two u32 values and one byte. The frame is then padded to the page
  // end, where the file stops.
  Bytes kind4 = ByteWriter().u64(0x67ab1e67ab1e67a2ull).u8(0x21).u32(9).u32(1).u32(1).u8(7).bytes();
  kind4.resize(4096, 0);
  // Here the file header is the whole file.
  const Bytes kind3 = ByteWriter().u64(0x57ab1e57ab1e57abull).bytes();
  // The cast gives both list elements one type; &kind4 alone would be a pointer to non-const, and
  // the list type could not be deduced.
  for (const Bytes* file : {static_cast<const Bytes*>(&kind4), &kind3}) {
    write_file(dir / "empty.span", *file);
    for (bool backward : {false, true}) {
      auto r = StableSpanReader::open({dir / "empty.span", file->size(), 0, 1},
                                      HitSelection::all_pages(), backward);
      ASSERT_TRUE(r) << r.error().debug();
      // Having no events is not an error: there is no position, and next gives an empty value in
      // both directions.
      EXPECT_FALSE(r->position());
      EXPECT_FALSE(r->next().value());
    }
  }
}

TEST(StableSpanReader, CountsOpensAndSparseSelections) {
  Fixture fx;
  StoreMetrics& m = StoreMetrics::get();
  BitVector full(fx.page_count());
  // A map with every bit set selects the same pages as all_pages and must not count as sparse.
  for (std::uint64_t i = 0; i < full.len(); ++i) full.set(i);
  BitVector one(fx.page_count());
  one.set(2);
  struct Case {
    const char* name;
    HitSelection sel;
    std::uint64_t sparse;
    bool read_ahead;
  } cases[] = {
      {"all pages", HitSelection::all_pages(), 0, false},
      {"every bit set", HitSelection::pages(full), 0, false},
      {"one bit", HitSelection::pages(one), 1, true},
      {"no hits", HitSelection::no_hits(), 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are shared by the process and already include the fixture's own open, so only
    // differences are compared.
    const auto reads = m.stable_span_read.get();
    const auto sparse = m.stable_span_read_sparse.get();
    auto r = StableSpanReader::open(handle_of(fx.built), c.sel, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(m.stable_span_read.get() - reads, 1u);
    EXPECT_EQ(m.stable_span_read_sparse.get() - sparse, c.sparse);
    // Read-ahead needs a page to aim at, so a selection without hits counts as sparse but sets no
    // frontier.
    EXPECT_EQ(r->scan().read_ahead.has_frontier, c.read_ahead);
  }
}

// The record scan gets its events from the reader through an adapter, which refers to the reader
// and must not outlive it.
TEST(StableSpanReader, FeedsTheRecordScan) {
  Fixture fx;
  auto r = StableSpanReader::open(handle_of(fx.built), HitSelection::all_pages(), false);
  ASSERT_TRUE(r);
  StableSpanRecordScan source(*r);
  PayloadScan scan;
  scan.start(source, r->bytes(), 0);
  std::vector<SpanEvent> got;
  for (;;) {
    auto s = scan.step();
    ASSERT_TRUE(s) << s.error().full_message();
    if (!*s) break;
    // Each payload is read to its end before the next step, and chunked ones must come out whole.
    // The key has to equal the event's timestamp.
    Bytes payload;
    read_payload_to_end(std::move((*s)->payload), payload);
    got.push_back({(*s)->key, std::move(payload)});
  }
  EXPECT_EQ(got, fx.events);
}

// Reads everything the readers over a span file give: forwards through every page, backwards
// through a sparse hit map, and from the middle of the range by page search. The answers may be
// events or errors, never a crash or a read outside the mapping. True when the backward read
// failed.
bool read_every_way(const std::filesystem::path& p, std::uint64_t len, u128 start, u128 end) {
  const StableSpanHandle h{p, len, start, end};
  auto fwd = StableSpanReader::open(h, HitSelection::all_pages(), false);
  if (fwd) (void)read_all(*fwd);
  // Even pages are set, starting with page 0, so a map for a non-empty file always has a hit and
  // the scan cannot panic for lack of one.
  BitVector map((len + 4095) / 4096);
  for (std::uint64_t i = 0; i < map.len(); i += 2) map.set(i);
  auto bwd = StableSpanReader::open(h, HitSelection::pages(map), true);
  // A refused open counts as a failure, and the short circuit keeps read_all away from a reader
  // that does not exist.
  const bool failed = !bwd || read_all(*bwd).error.has_value();
  // Halving the difference avoids the overflow that start + end could cause.
  auto mid = StableSpanReader::open_range(h, start + (end - start) / 2, end,
                                          HitSelection::all_pages(), false);
  if (mid) (void)read_all(*mid);
  return failed;
}

// Small spans, with and without meta frame, each with an event chunked across a page boundary,
// cut at every length (the one with meta frame around its frame boundaries and its end).
TEST(StableSpanReader, TruncatedSpansGiveErrorsNotCrashes) {
  for (bool meta : {false, true}) {
    SCOPED_TRACE(meta);
    ScratchDir dir;
    // Without a meta frame the first six events end at 521 and the 3500-byte one at 4044. The next
    // needs 103 + 23 = 126 bytes where 52 are left, so that one is split across the boundary.
    std::vector<SpanEvent> ev;
    for (std::uint64_t i = 0; i < 12; ++i)
      ev.push_back({u128(100 + i), pattern_payload(i, i == 6 ? 3500 : 40 + i * 9)});
    const auto built = build_span(dir.path(), ev, meta ? one_meta_entry(3) : FileMetaValues{});
    const Bytes full = read_file(built.path);
    std::size_t failures = 0, cuts = 0;
    for (std::size_t n = 0; n < full.size(); ++n) {
      // The sum n + 200 stays correct for a short file, where size() - 200 would wrap around.
      if (meta && !(n < 64 || (n >= 4000 && n < 4300) || n + 200 > full.size())) continue;
      ++cuts;
      const auto p = dir / "cut.span";
      write_file(p, std::span(full).first(n));
      if (read_every_way(p, n, built.range_start, built.range_end)) ++failures;
      // Fewer than 8 bytes cannot hold the file header, and the empty file is among these cuts.
      // From 8 bytes on, opening may succeed.
      if (n < 8) {
        auto r = StableSpanReader::open({p, n, built.range_start, built.range_end},
                                        HitSelection::all_pages(), false);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind(), StableSpanOpenError::Kind::InvalidFileHeader);
      }
    }
    // Only cuts at a frame end read cleanly backwards.
    EXPECT_GT(failures, cuts * 9 / 10);
  }
}

TEST(StableSpanReader, CorruptedSpansGiveErrorsNotCrashes) {
  ScratchDir dir;
  std::vector<SpanEvent> ev;
  for (std::uint64_t i = 0; i < 60; ++i)
    ev.push_back({u128(100 + 3 * i), pattern_payload(i, i % 17 == 5 ? 6000 : 30 + i * 11)});
  const auto built = build_span(dir.path(), ev, one_meta_entry(3));
  const Bytes full = read_file(built.path);
  // The fixed seed makes every round repeatable, so a failing file can be produced again.
  std::mt19937_64 rng(12);
  const auto p = dir / "flip.span";
  for (int round = 0; round < 400; ++round) {
    Bytes f = full;
    // One to three bytes change per round. The XOR value is 1 to 255, never 0, so each flip alters
    // the byte it hits.
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < flips; ++i)
      f[rng() % f.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    write_file(p, f);
    // The result is not checked: a flip inside a payload leaves all frames intact, and a clean
    // read is then correct.
    read_every_way(p, f.size(), built.range_start, built.range_end);
  }
}

}  // namespace
}  // namespace oskel::bytes
