/*
 * Checks two operations on ranges of u128 numbers against a multiple m: whether both ends already
 * lie on multiples, and which aligned part fits inside. Either kind of bound is first brought to
 * an included start and an excluded end, and the tables mix the kinds to cover that step. Bounds
 * that cannot be converted or rounded within 128 bits stop with a panic, whose exact text is
 * compared through a helper.
 */
#include "oskel/std/range.h"

#include <gtest/gtest.h>

#include <optional>

#include "oskel/std/panic.h"

namespace oskel {
namespace {

using B = NumericBound;

// Gives back a marker text when f returns normally, so one comparison covers both whether it
// panicked and with what message. Exceptions other than Panic pass through.
std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

TEST(RangeToInclusiveNumeric, BothEndsOnMultiples) {
  struct Case {
    NumericRange range;
    u128 m;
    bool aligned;
  };
  // An excluded start of 9 means 10 and an included end of 19 means 20, so that pair is aligned.
  // An included end of 20 means 21, which is not. An open end counts as aligned.
  const Case cases[] = {
      {{B::included(10), B::excluded(20)}, 10, true},
      {{B::excluded(9), B::included(19)}, 10, true},
      {{B::included(10), B::included(20)}, 10, false},
      {{B::included(11), B::excluded(20)}, 10, false},
      {{B::unbounded(), B::unbounded()}, 10, true},
      {{B::unbounded(), B::excluded(30)}, 10, true},
      {{B::included(0), B::unbounded()}, 7, true},
      {{B::included(kU128Max), B::unbounded()}, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range_to_inclusive_numeric(c.range, c.m), c.aligned)
        << format_u128(c.range.start.value) << ".." << format_u128(c.range.end.value);
  }
}

TEST(AlignRangeInward, LargestAlignedPart) {
  struct Case {
    NumericRange range;
    u128 m;
    std::optional<NumericRange> expected;
  };
  // The start rounds up and the end rounds down: 5..25 becomes 10..20. For 11..19 they cross (20
  // and 10), and for 20..20 they meet, so nothing is left. An end below 9 rounds down to 0, also
  // empty. The last start is even, hence already a multiple of 2, and needs no rounding that could
  // overflow.
  const Case cases[] = {
      {{B::included(5), B::excluded(25)}, 10, NumericRange{B::included(10), B::excluded(20)}},
      {{B::included(11), B::excluded(19)}, 10, std::nullopt},
      {{B::included(10), B::excluded(20)}, 10, NumericRange{B::included(10), B::excluded(20)}},
      {{B::excluded(9), B::included(19)}, 10, NumericRange{B::included(10), B::excluded(20)}},
      {{B::unbounded(), B::excluded(9)}, 10, std::nullopt},
      {{B::unbounded(), B::included(9)}, 10, NumericRange{B::unbounded(), B::excluded(10)}},
      {{B::included(5), B::unbounded()}, 10, NumericRange{B::included(10), B::unbounded()}},
      {{B::unbounded(), B::unbounded()}, 10, NumericRange{B::unbounded(), B::unbounded()}},
      {{B::included(20), B::excluded(20)}, 10, std::nullopt},
      {{B::included(kU128Max - 5), B::unbounded()},
       2,
       NumericRange{B::included(kU128Max - 5), B::unbounded()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_range_inward(c.range, c.m), c.expected)
        << format_u128(c.range.start.value) << ".." << format_u128(c.range.end.value);
  }
}

TEST(NumericRanges, BoundsThatCannotBeConvertedStop) {
  // Converting either bound means adding 1 to the largest u128, which would wrap to 0.
  const NumericRange bad_start{B::excluded(kU128Max), B::unbounded()};
  const NumericRange bad_end{B::unbounded(), B::included(kU128Max)};
  EXPECT_EQ(panic_message([&] { (void)range_to_inclusive_numeric(bad_start, 10); }),
            "invalid exclusive start bound at the end of the numeric range");
  EXPECT_EQ(panic_message([&] { (void)align_range_inward(bad_start, 10); }),
            "invalid exclusive start bound at the end of the numeric range");
  EXPECT_EQ(panic_message([&] { (void)range_to_inclusive_numeric(bad_end, 10); }),
            "invalid inclusive end bound at the end of the numeric range");
  EXPECT_EQ(panic_message([&] { (void)align_range_inward(bad_end, 10); }),
            "invalid inclusive end bound at the end of the numeric range");
  // The start ends in ...454 and the largest u128 in ...455, so the next multiple of 10, ...460,
  // does not fit.
  EXPECT_EQ(panic_message([&] {
              (void)align_range_inward({B::included(kU128Max - 1), B::unbounded()}, 10);
            }),
            "overflow aligning start bound");
  // A multiple of zero must panic; the wording is left open.
  EXPECT_NE(panic_message([&] { (void)range_to_inclusive_numeric({}, 0); }), "<no panic>");
}

}  // namespace
}  // namespace oskel
