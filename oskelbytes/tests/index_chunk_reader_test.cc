#include "oskel/bytes/store/stream/index/index_chunk_reader.h"

#include <gtest/gtest.h>

namespace oskel::bytes {
namespace {

TEST(IndexChunkReader, StoreWithoutIndexesEndsAtOnce) {
  IndexChunkReader reader({});
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.current().empty());
  EXPECT_FALSE(reader.next());
}

TEST(IndexChunkReader, HandsOutEntriesInQueueOrderThenEmptiesTheSlot) {
  const std::vector<IndexChunkEntry> entries = {
      {make_u128(1, 2), 0, 4096},
      {7, 3, 0},
      {kU128Max, 1, ~std::uint64_t{0}},
  };
  IndexChunkReader reader(entries);
  for (const auto& want : entries) {
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.current(), want);
  }
  // The slot held the last entry; the answer at the end clears it.
  EXPECT_FALSE(reader.current().empty());
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.current().empty());
  EXPECT_EQ(reader.current().index_id, 0u);
  EXPECT_FALSE(reader.next());
}

TEST(IndexChunkReader, NoEntryKindEndsTheListingAndIsConsumed) {
  IndexChunkReader reader({{1, 2, 10}, {2, kNoIndexEntryKind, 20}, {3, 2, 30}});
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.current().index_id, 1u);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.current().empty());
  // Each call consumes at most one entry: the entry behind the marker is still queued.
  EXPECT_EQ(reader.queued(), 1u);
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.current().index_id, 3u);
  EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace oskel::bytes
