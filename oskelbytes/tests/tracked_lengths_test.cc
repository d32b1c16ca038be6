/*
 * Checks which source supplies the byte length of an ingest buffer: a token, an entry in a
 * TrackedSet, the live set or the file itself. Each test gives the sources different lengths, so
 * the number that comes back tells which one answered. Later tests follow the same lengths into
 * pinned requests and size totals, and check how a requested range narrows a column span.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// Only the type id matters here: it differs from that of an ingest buffer length, so a token made
// from this struct is of the wrong kind for the resolver.
struct CollectionStateToken {
  static constexpr u128 kTypeId = make_u128(0x1234, 0x5678);
};

// The returned model points at a real file of exactly `bytes` bytes. The temporary stream closes
// at the end of its statement, so the full size is on disk before the function returns.
IngestBufModel file_of(const KernelDir& dir, unsigned id, std::size_t bytes) {
  IngestBufModel e = buf(id, Schema::Stream, 0, 10);
  e.path = dir.path / e.path;
  std::ofstream(e.path, std::ios::binary) << std::string(bytes, 'x');
  return e;
}

TEST(TrackedLengths, ResolutionOrderTokenThenSetThenLiveSetThenFile) {
  KernelDir dir;
  LiveSet live;
  IngestBufModel e = file_of(dir, 1, 300);
  // A token wins and no file metadata is read (a failing stat would show).
  {
    // The fault lives only as long as this block. It has to be gone before the file fallback
    // below, which needs the real size of 300.
    platform::ScopedFault no_stat(platform::FaultOp::kStat, 1, EIO);
    const Tracked token = Tracked::ingest_buf_length(100);
    auto r = Tracked::resolve_ingest_buf(live, nullptr, e, &token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, 100u);
    // With no token, the set's entry for this file id (120) comes before the file's 300 bytes.
    TrackedSet set{{e.file_id, Tracked::ingest_buf_length(120)}};
    auto s = Tracked::resolve_ingest_buf(live, &set, e, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length, 120u);
  }
  auto f = Tracked::resolve_ingest_buf(live, nullptr, e, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length, 300u);
  // The id stays the same and only the path changes, so the file is the last source left; its
  // absence is an error, not a length of 0.
  IngestBufModel missing = e;
  missing.path = dir.path / "missing.tick";
  EXPECT_FALSE(Tracked::resolve_ingest_buf(live, nullptr, missing, nullptr));

  // A token of another type stops.
  const Tracked other = Tracked::make(CollectionStateToken{});
  EXPECT_EQ(panic_message([&] { (void)Tracked::resolve_ingest_buf(live, nullptr, e, &other); }),
            "attempt to use a tracked operation for a different type");
}

TEST(TrackedLengths, OpenBufferLengthComesFromTheLiveSetEvenWhenTheFileIsLonger) {
  KernelDir dir;
  LiveSet live;
  IngestBufModel e = buf(1, Schema::Stream, 0, 10);
  e.path = dir.path / e.path;
  auto created = IngestBuf::create(e.path, {});
  ASSERT_TRUE(created);
  // Read before the buffer is moved into the live set, since `created` must not be used
  // afterwards.
  const std::uint64_t committed = created->shared->committed_length();
  {
    auto guard = live.lock_ingest();
    live.insert_ingest_buf(guard, e, std::move(*created));
  }
  // These 50 bytes bypass the buffer, so its committed length does not change while the file
  // grows.
  std::ofstream(e.path, std::ios::binary | std::ios::app) << std::string(50, 'y');
  auto r = Tracked::resolve_ingest_buf(live, nullptr, e, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, committed);
  ResolvedMap resolved;
  // The token's 4 becomes the end of bounds that start at 0, stored under the file id, although
  // the live set knows a different length.
  ASSERT_TRUE(Tracked::wrap(resolved, live, e, Tracked::ingest_buf_length(4)));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->at(e.file_id), (ReadBounds{0, 4}));
}

TEST(TrackedLengths, PinnedLengths) {
  KernelDir dir;
  LiveSet live;
  IngestBufModel e = file_of(dir, 1, 400);
  // Passed along with `e` but never requested, so it must not appear in the result.
  IngestBufModel absent = file_of(dir, 2, 10);
  struct Case {
    const char* name;
    RequestEntry request;
    bool ok;
    std::optional<std::uint64_t> token;
    ErrorCategory refused = ErrorCategory::kInternal;  // the category of a refusal
  };
  // The file has 400 bytes: a request for 500 is refused, one for exactly 400 is accepted and
  // yields a token of 400.
  const Case cases[] = {
      {"longer than the buffer",
       {false, 500, std::nullopt, false},
       false,
       std::nullopt,
       ErrorCategory::kIo},
      {"exactly the buffer", {false, 400, std::nullopt, false}, true, 400},
      {"no pinned length", {false, std::nullopt, std::nullopt, false}, true, std::nullopt},
      {"claimed",
       {true, std::nullopt, std::nullopt, false},
       false,
       std::nullopt,
       ErrorCategory::kInvalidOperation},
  };
  for (const Case& c : cases) {
    RequestMap requests{{e.file_id, c.request}};
    auto r = Tracked::pin_requested_lengths({e, absent}, requests, live, nullptr);
    // The request is marked as seen even when it is refused.
    EXPECT_TRUE(requests.at(e.file_id).seen) << c.name;
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().category(), c.refused) << c.name;
      continue;
    }
    // The outer value tells success from error, the inner one whether there is a list at all.
    ASSERT_TRUE(*r) << c.name;
    ASSERT_EQ((*r)->size(), 1u) << c.name;
    const auto& token = (**r)[0].second;
    ASSERT_EQ(token.has_value(), c.token.has_value()) << c.name;
    if (token) {
      EXPECT_EQ(token->check<TrackedIngestBufLength>().length, *c.token) << c.name;
    }
  }
  // With no requests the call succeeds but yields no list, rather than an empty one.
  RequestMap none;
  auto r = Tracked::pin_requested_lengths({e, absent}, none, live, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(TrackedLengths, NarrowSpanRange) {
  ColumnSpanModel span;
  span.file_id = FileId::from_u128(3);
  span.logical_range = {10, 50};
  RequestMap requests{
      {span.file_id, RequestEntry{false, std::nullopt, ColumnSpanLogicalRange{20, 40}, false}}};
  auto r = Tracked::narrow_span_range(requests, span, {10, 50});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ColumnSpanLogicalRange{20, 40}));
  // The end, 40, is still inside 10 to 50; a start of 5 alone is enough for a refusal.
  requests.at(span.file_id).range = ColumnSpanLogicalRange{5, 40};
  auto outside = Tracked::narrow_span_range(requests, span, {10, 50});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "the requested range lies outside the span");
  EXPECT_EQ(outside.error().category(), ErrorCategory::kInvalidInput);
  // A span without a request keeps the whole range passed in.
  RequestMap empty;
  EXPECT_EQ(*Tracked::narrow_span_range(empty, span, {10, 50}), (ColumnSpanLogicalRange{10, 50}));
}

TEST(TrackedLengths, StreamSizeOnDisk) {
  KernelDir dir;
  KernelModel model;
  WriteStates states;
  EXPECT_EQ(*Tracked::stream_size_on_disk(model, states, nullptr), 0u);
  IngestBufModel a = file_of(dir, 1, 30);  // from the file
  IngestBufModel b = file_of(dir, 2, 999);
  states.insert_or_assign(b.file_id, {IngestBufCommit(7), nullptr});  // from its write state
  IngestBufModel c = file_of(dir, 3, 999);                            // from the token
  for (const IngestBufModel& e : {a, b, c}) model.stream.add_ingest_buf(e);
  StableSpanModel s = span(4, 0, 10);
  s.file_size = 1000;
  // The range runs backwards, from 10 to 0, and the span's 50000 bytes are left out of the total
  // below.
  StableSpanModel backwards = span(5, 10, 0);
  backwards.file_size = 50000;
  model.stream.add_stable_span(s);
  model.stream.add_stable_span(backwards);
  TrackedSet set{{c.file_id, Tracked::ingest_buf_length(5)}};
  // The sum is 1042. Files `b` and `c` are 999 bytes each, so falling back to either file would
  // show at once.
  EXPECT_EQ(*Tracked::stream_size_on_disk(model, states, &set), 30u + 7u + 5u + 1000u);
  std::uint64_t total = 0;
  // No write states are passed here: `a` gives 30 from its file and `c` gives 5 from the set.
  ASSERT_TRUE(Tracked::sum_ingest_buf_lengths(&set, {a, c}, total));
  EXPECT_EQ(total, 35u);
}

}  // namespace
}  // namespace oskel::bytes
