/*
 * Pins down the value rules of the plain records: when a range counts as zero, when two key ranges
 * overlap, how ranges sort and what text a record prints. The tests share no state and open no
 * store; they build literals and compare them directly. Text is matched character for character,
 * so renaming or reordering a printed field fails here.
 */
#include <gtest/gtest.h>

#include "oskel/bytes/store/kernel/model/records.h"

namespace oskel::bytes {
namespace {

TEST(KernelModelRecords, ZeroRanges) {
  EXPECT_TRUE((StableSpanLogicalRange{0, 0}).is_zero());
  EXPECT_FALSE((StableSpanLogicalRange{0, 5}).is_zero());
  // Zero means that both fields are 0, not that the range is empty: 5..5 has no width, yet it is
  // not zero.
  EXPECT_FALSE((ColumnSpanPhysicalRange{5, 5}).is_zero());
  EXPECT_TRUE((TickRange{0, 0}).is_zero());
  EXPECT_FALSE((TickRange{0, 10}).is_zero());
}

TEST(KernelModelRecords, Overlap) {
  struct Case {
    u128 a_start, a_end, b_start, b_end;
    bool overlap;
  };
  // Between ranges with width the end is exclusive, so 10..20 and 20..30 share nothing. An empty
  // range acts as a point that also overlaps at either edge: 10..10 and 20..20 both overlap
  // 10..20, while 21..21 does not.
  const Case cases[] = {
      {10, 20, 20, 30, false},  // adjacent
      {10, 20, 20, 20, true},   // empty range on the boundary
      {20, 20, 10, 20, true},  {10, 20, 10, 10, true},  {10, 20, 19, 25, true},
      {5, 5, 5, 5, true},      {5, 5, 6, 6, false},     {10, 20, 25, 30, false},
      {10, 20, 0, 100, true},  {10, 20, 21, 21, false},  // empty range outside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_ranges_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap)
        << key_range_text(c.a_start, c.a_end) << " and " << key_range_text(c.b_start, c.b_end);
    // Overlap must not depend on argument order, so each row is also run with the two ranges
    // swapped.
    EXPECT_EQ(key_ranges_overlap(c.b_start, c.b_end, c.a_start, c.a_end), c.overlap);
  }
}

TEST(KernelModelRecords, RangesOrderByStartThenSecondField) {
  EXPECT_LT((StableSpanLogicalRange{10, 20}), (StableSpanLogicalRange{10, 30}));
  EXPECT_LT((StableSpanLogicalRange{10, 90}), (StableSpanLogicalRange{11, 12}));
  // The second field is an interval, not an end, so it may be smaller than the start.
  EXPECT_LT((TickRange{10, 5}), (TickRange{10, 6}));
  EXPECT_LT((TickRange{9, 50}), (TickRange{10, 1}));
}

TEST(KernelModelRecords, TextForms) {
  EXPECT_EQ((StableSpanLogicalRange{10, 20}).text(),
            "StableSpanLogicalRange { start: 10, end: 20 }");
  EXPECT_EQ((ColumnSpanPhysicalRange{1, 2}).text(), "ColumnSpanPhysicalRange { start: 1, end: 2 }");
  EXPECT_EQ((TickRange{10, 20}).text(), "TickRange { start: 10, tick_interval: 20 }");
  // The bounds are printed as given, without being put in order, and the largest u128 must come
  // out with all its digits.
  EXPECT_EQ(key_range_text(~u128{0}, 0), "340282366920938463463374607431768211455..0");
  EXPECT_EQ(file_id_text(FileId::from_u128(171)), "171");
  EXPECT_EQ(schema_name(Schema::Series), "Series");
  EXPECT_EQ(schema_text(Schema::Docs), "docs");

  IngestBufModel b;
  b.file_id = FileId::from_u128(7);
  b.path = "a.tick";
  b.tick_range = {20, 10};
  b.override_file_size = 99;
  b.order_within_tick = 3;
  EXPECT_EQ(b.text(),
            "IngestBufModel { file_id: 7, path: \"a.tick\", tick_range: TickRange { start: 20, "
            "tick_interval: 10 }, "
            "override_last_modified: None, override_file_size: Some(99), order_within_tick: 3, "
            "sequence_recover_min: None, schema: Stream }");

  StableSpanModel s;
  s.file_id = FileId::from_u128(8);
  s.path = "b.span";
  s.logical_range = {0, 10};
  s.physical_range = {0, 12};
  // An index set that is present prints bare, unlike override_file_size above, which prints inside
  // Some(...).
  s.index_set = IndexSetModel{FileId::from_u128(9), "c.index", Schema::Stream};
  s.file_size = 4096;
  s.physical_count = 5;
  EXPECT_EQ(
      s.text(),
      "StableSpanModel { file_id: 8, path: \"b.span\", logical_range: StableSpanLogicalRange { "
      "start: 0, "
      "end: 10 }, physical_range: StableSpanPhysicalRange { start: 0, end: 12 }, index_set: "
      "IndexSetModel "
      "{ file_id: 9, path: \"c.index\", schema: Stream }, file_size: 4096, physical_count: 5, "
      "sequence_recover_max: None, schema: Stream }");
}

}  // namespace
}  // namespace oskel::bytes
