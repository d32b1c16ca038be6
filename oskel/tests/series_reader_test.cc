// The series reader's bounds and partition ranges: query bounds are error values, never stops,
// and a partition's effective range is its range clipped to the query.

#include <gtest/gtest.h>

#include <optional>

#include "oskel/oskel/tables/series_reader.h"

namespace oskel::tables {
namespace {

using bytes::KeyBound;
using bytes::StreamRegionRange;

constexpr u128 kMax = ~u128{0};

TEST(SeriesReaderBounds, RefusedAtTheLargestIdAndWhenInverted) {
  struct Case {
    SeriesIdBounds bounds;
    std::optional<StreamRegionRange> range;
    const char* message;
  };
  const Case cases[] = {
      {{KeyBound::excluded(kMax), KeyBound::unbounded()},
       std::nullopt,
       "invalid exclusive start bound at the end of the numeric range"},
      {{KeyBound::unbounded(), KeyBound::included(kMax)},
       std::nullopt,
       "invalid inclusive end bound at the end of the numeric range"},
      {{KeyBound::included(30), KeyBound::excluded(20)},
       std::nullopt,
       "range bounds Included(30)..Excluded(20) are invalid"},
      {{KeyBound::excluded(9), KeyBound::included(19)}, StreamRegionRange{10, 20}, ""},
      {{KeyBound::unbounded(), KeyBound::unbounded()}, StreamRegionRange{0, kMax}, ""},
      {{KeyBound::included(10), KeyBound::excluded(10)}, StreamRegionRange{10, 10}, ""},
  };
  for (const Case& c : cases) {
    auto got = normalised_series_range(c.bounds);
    if (c.range) {
      ASSERT_TRUE(got) << got.error().to_error().full_message();
      EXPECT_EQ(*got, *c.range);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_error().full_message().find(c.message), std::string::npos)
          << got.error().to_error().full_message();
    }
  }
}

TEST(SeriesReaderBounds, PartitionRangesAreClippedToTheQuery) {
  struct Case {
    StreamRegionRange partition;
    SeriesIdBounds bounds;
    std::optional<StreamRegionRange> expected;
  };
  const Case cases[] = {
      {{10, 20}, {KeyBound::included(15), KeyBound::excluded(30)}, StreamRegionRange{15, 20}},
      {{10, 20}, {KeyBound::unbounded(), KeyBound::included(9)}, std::nullopt},
      {{10, 10}, {KeyBound::unbounded(), KeyBound::unbounded()}, StreamRegionRange{10, 10}},
      {{15, 40}, {KeyBound::included(10), KeyBound::included(19)}, StreamRegionRange{15, 20}},
      {{30, 40}, {KeyBound::included(10), KeyBound::included(19)}, std::nullopt},
      // An empty query reads the empty range inside a partition, not one that lies before it.
      {{5, 40}, {KeyBound::included(10), KeyBound::excluded(10)}, StreamRegionRange{10, 10}},
      {{15, 40}, {KeyBound::included(10), KeyBound::excluded(10)}, std::nullopt},
      // An exclusive start at the largest id stays there instead of wrapping to 0: nothing of
      // the partition lies above it.
      {{0, kMax}, {KeyBound::excluded(kMax), KeyBound::unbounded()}, std::nullopt},
      {{0, 10}, {KeyBound::excluded(kMax), KeyBound::unbounded()}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(series_partition_range(c.partition, c.bounds), c.expected) << c.partition.debug();
  }
}

}  // namespace
}  // namespace oskel::tables
