// Stepping through the records of an ingest buffer's read state.

#include <gtest/gtest.h>

#include <fstream>

#include "oskel/tl/operation/ingest_buf_records.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using bytes::IngestBlockEntry;
using bytes::IngestBufIndex;
using bytes::IngestBufReadState;
using testing::TempDir;

// Below 256, so every offset in the file fits in one byte and the fill pattern never repeats.
constexpr std::uint64_t kViewLength = 64;

// A read state over a 64-byte file (bytes 0, 1, 2, …) holding exactly `entries`.
std::shared_ptr<const IngestBufReadState> state_with(const TempDir& t,
                                                     std::vector<IngestBlockEntry> entries) {
  const auto path = t.path() / "b.tick";
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the file is
    // mapped.
    std::ofstream f(path, std::ios::binary);
    for (std::uint64_t i = 0; i < kViewLength; ++i) f.put(static_cast<char>(i));
  }
  auto view = platform::MappedRegion::map_file(path);
  if (!view) std::abort();
  IngestBufIndex index{std::move(entries), 8, kViewLength};
  return IngestBufReadState::from_index(std::move(*view).into_shared(), std::move(index));
}

// Covers all entries from the first, with the largest possible bound so that none is hidden. The
// count is taken before the call because `state` is moved from within it.
IngestBufRecords forward(std::shared_ptr<const IngestBufReadState> state) {
  const std::size_t n = state->entries().size();
  return IngestBufRecords(std::move(state), 0, n, false, std::size_t{0}, ~std::uint64_t{0});
}

TEST(IngestBufRecords, StepsThroughRecordsInTheView) {
  TempDir t;
  // Each entry is key, start, end: {1, 8, 12} is a payload of 12 - 8 = 4 bytes, and {2, 20, 20} is
  // an empty one that must still be returned as a record.
  auto state = state_with(t, {{1, 8, 12}, {2, 20, 20}, {3, 0, 0}});
  // Sorted by timestamp: the record at offset 0 comes third.
  IngestBufRecords it = forward(state);
  // The outer result tells success from error, the inner one a record from the end, so both are
  // tested before the record is read.
  auto a = it.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->key, u128{1});
  ASSERT_EQ((*a)->payload.size(), 4u);
  EXPECT_EQ((*a)->payload[0], 8);
  // Equal addresses show that the payload points into the mapped view and is not a copy.
  EXPECT_EQ((*a)->payload.data(), reinterpret_cast<const std::uint8_t*>(state->view()->data()) + 8);

  auto b = it.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->key, u128{2});
  EXPECT_EQ((*b)->payload.size(), 0u);

  auto c = it.next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->payload.data(), reinterpret_cast<const std::uint8_t*>(state->view()->data()));
  // The step that returned the last record already ended the iteration.
  EXPECT_FALSE(it.cursor());
  // Asking twice shows that the end is stable: a success without a record each time.
  for (int i = 0; i < 2; ++i) {
    auto end = it.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(IngestBufRecords, EmptyRangesAndFinishedCursors) {
  TempDir t;
  auto state = state_with(t, {{1, 8, 12}});
  // The cursor starts set although the range holds nothing; the first step has to clear it.
  IngestBufRecords empty(state, 0, 0, false, std::size_t{0}, ~std::uint64_t{0});
  auto r = empty.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(empty.cursor());

  // Here the range does hold a record, but without a cursor it is not visited.
  IngestBufRecords finished(state, 0, 1, false, std::nullopt, ~std::uint64_t{0});
  auto f = finished.next();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);

  // A bound below the record's end hides it.
  IngestBufRecords hidden(state, 0, 1, false, std::size_t{0}, 11);
  // The record ends at 12, above the bound of 11, and is reported as the end rather than as an
  // error.
  auto h = hidden.next();
  ASSERT_TRUE(h);
  EXPECT_FALSE(*h);
}

TEST(IngestBufRecords, RecordsOutsideTheViewAreErrors) {
  struct Case {
    IngestBlockEntry bad;
  };
  // In turn: an end one byte past the view (65), a range wholly past it (74 to 84), and an end
  // before its start.
  const Case cases[] = {
      {{5, 30, kViewLength + 1}},
      {{5, kViewLength + 10, kViewLength + 20}},
      {{5, 40, 30}},
  };
  for (const Case& c : cases) {
    TempDir t;
    // A valid record comes first, so the error must appear only when the step reaches the bad one.
    IngestBufRecords it = forward(state_with(t, {{1, 8, 12}, c.bad}));
    auto first = it.next();
    ASSERT_TRUE(first && *first);
    auto bad = it.next();
    ASSERT_FALSE(bad) << c.bad.start << ".." << c.bad.end;
    EXPECT_NE(bad.error().message().find("lies outside the mapped view of 64 bytes"),
              std::string::npos)
        << bad.error().message();
    // The iteration ends there rather than going past the record.
    EXPECT_FALSE(it.cursor());
    // The error is given once; the next step reports a plain end.
    auto after = it.next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

}  // namespace
}  // namespace oskel::tl
