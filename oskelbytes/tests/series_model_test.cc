/*
 * Checks that a series model keeps its column spans below its tick buffers, and how it answers a
 * change that would break this. A table builds a fresh model per row, applies one change and
 * compares the message the model stops with, if any. Further tests follow look-ups, removals and
 * shrinks that succeed, and build a model from stored metadata, where the same conflict comes back
 * as an error value and does not stop the program.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/series/series_model.h"

namespace oskel::bytes {
namespace {

using kerneltest::panic_message;

// The interval of 50 matches the TickInterval(50) the models are built with, so a start of 200
// gives the ticks from 200 up to 250.
IngestBufModel series_buf(unsigned id, u128 start) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(id);
  b.path = "b" + std::to_string(id) + ".tick";
  b.tick_range = {start, 50};
  b.schema = Schema::Series;
  return b;
}

// Uses one range for both logical and physical; a case that needs them to differ changes the
// result afterwards.
ColumnSpanModel column(unsigned id, u128 start, u128 end) {
  ColumnSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = "c" + std::to_string(id) + ".cols";
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  s.file_size = 10;
  return s;
}

// Column spans cover the lower keys and series buffers the higher ones.
TEST(SeriesModel, SpansAndBuffersNeverInterleave) {
  // Ids are handed out from 1 in the order of adding, spans before buffers. Id 9 is therefore free
  // in each row, either for a new item or as an absent one.
  struct Case {
    const char* name;
    std::vector<std::pair<u128, u128>> spans;  // added first
    std::vector<u128> bufs;                    // then these tick starts
    std::function<void(SeriesModel&)> last;    // the change under test
    std::string message;                       // empty: accepted
  };
  // Range ends are exclusive. A buffer at 200 fits after a span ending at 200, and a span ending
  // at 300 fits before a buffer at 300, while an end of 301 is refused.
  const Case cases[] = {
      {"buffer after the spans",
       {{0, 100}, {100, 200}},
       {},
       [](SeriesModel& m) { m.add_series_buf(series_buf(9, 200)); },
       ""},
      {"buffer before the last span's end",
       {{0, 100}, {100, 200}},
       {},
       [](SeriesModel& m) { m.add_series_buf(series_buf(9, 150)); },
       "attempt to add a series buf before a series span"},
      {"span up to the first buffer",
       {},
       {300},
       [](SeriesModel& m) { m.add_column_span(column(9, 200, 300)); },
       ""},
      {"span past the first buffer",
       {},
       {300},
       [](SeriesModel& m) { m.add_column_span(column(9, 200, 301)); },
       "attempt to add a series span after a series buf"},
      {"first buffer of an empty model",
       {},
       {},
       [](SeriesModel& m) { m.add_series_buf(series_buf(9, 0)); },
       ""},
      {"first span of an empty model",
       {},
       {},
       [](SeriesModel& m) { m.add_column_span(column(9, 5, 1000)); },
       ""},
      {"zero physical range and size are accepted",
       {},
       {},
       [](SeriesModel& m) {
         // The logical range stays 5 to 10, so this row shows that only a zero logical range is
         // refused, as the next row does.
         ColumnSpanModel s = column(9, 5, 10);
         s.physical_range = {0, 0};
         s.file_size = 0;
         m.add_column_span(s);
       },
       ""},
      {"zero logical range",
       {},
       {},
       [](SeriesModel& m) { m.add_column_span(column(9, 0, 0)); },
       "assertion failed: !span.logical_range().is_zero()"},
      {"overlapping column span",
       {{0, 100}},
       {},
       [](SeriesModel& m) { m.add_column_span(column(9, 50, 150)); },
       "new stable span (ColumnSpanLogicalRange { start: 50, end: 150 }) overlaps existing span "
       "(0..100)"},
      {"remove an absent column span",
       {{0, 100}},
       {},
       [](SeriesModel& m) { m.remove_column_span(FileId::from_u128(9)); },
       "no stable span with id `9` exists"},
      {"remove an absent series buffer",
       {},
       {300},
       [](SeriesModel& m) { m.remove_series_buf(FileId::from_u128(9)); },
       "no ingest buf with id `9` exists"},
      {"shrink to a cover",
       {{0, 100}},
       {},
       [](SeriesModel& m) {
         // 0 to 200 contains the whole current range 0 to 100, which makes it a growth.
         m.shrink_column_span(FileId::from_u128(1), {0, 200});
       },
       "attempt to shrink stable span to larger size"},
      {"shrink ignores the ordering",
       {{0, 100}},
       {300},
       [](SeriesModel& m) {
         // Accepted although it ends past both the old end, 100, and the buffer at 300: it does
         // not contain 0 to 100, and this call does not compare the span with the buffers.
         m.shrink_column_span(FileId::from_u128(1), {50, 400});
       },
       ""},
      {"required column span",
       {},
       {300},
       [](SeriesModel& m) { (void)m.column_span(FileId::from_u128(2)); },
       "missing stable span"},
      {"required series buffer",
       {{0, 100}},
       {},
       [](SeriesModel& m) { (void)m.series_buf(FileId::from_u128(1)); },
       "missing ingest buf"},
  };
  for (const Case& c : cases) {
    SeriesModel m(TickInterval(50));
    unsigned n = 1;
    // Spans go in first and end at or below the buffers' starts, so the setup itself never stops
    // and any message comes from the last change.
    for (auto [s, e] : c.spans) m.add_column_span(column(n++, s, e));
    for (u128 t : c.bufs) m.add_series_buf(series_buf(n++, t));
    const std::string got = panic_message([&] { c.last(m); });
    // panic_message gives "<no stop>" when the change returns normally, which is what an empty
    // expected message stands for.
    EXPECT_EQ(got, c.message.empty() ? "<no stop>" : c.message) << c.name;
  }
}

TEST(SeriesModel, LookUpsRemovalsAndShrinks) {
  SeriesModel m(TickInterval(50));
  m.add_column_span(column(1, 0, 100));
  m.add_series_buf(series_buf(2, 100));
  EXPECT_EQ(m.column_span_by_id(FileId::from_u128(1))->logical_range,
            (ColumnSpanLogicalRange{0, 100}));
  EXPECT_EQ(m.series_buf(FileId::from_u128(2)).tick_range, (TickRange{100, 50}));
  // Id 1 exists, but as a column span. The by_id look-up answers with nothing, where series_buf
  // would stop with "missing ingest buf".
  EXPECT_FALSE(m.series_buf_by_id(FileId::from_u128(1)));
  m.shrink_column_span(FileId::from_u128(1), {40, 100});
  EXPECT_EQ(m.column_span(FileId::from_u128(1)).logical_range, (ColumnSpanLogicalRange{40, 100}));
  m.remove_column_span(FileId::from_u128(1));
  m.remove_series_buf(FileId::from_u128(2));
  EXPECT_TRUE(m.spans().empty());
  EXPECT_TRUE(m.ticks().empty());
}

// Spans are added before buffers, so a span ending after the first buffer's tick shows as a
// buffer before a span; stored metadata gets it as an error value.
TEST(SeriesModel, FromMetadataAddsSpansFirstAndReportsDisagreements) {
  // The span up to 150 is already in when the buffer at 100 arrives, so the message blames the
  // buffer, although the buffers are passed first.
  auto bad =
      SeriesModel::from_metadata(TickInterval(50), {series_buf(1, 100)}, {column(2, 0, 150)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "attempt to add a series buf before a series span");
  auto ok = SeriesModel::from_metadata(TickInterval(50), {series_buf(1, 150)}, {column(2, 0, 150)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ticks().size(), 1u);
  EXPECT_EQ(ok->spans().size(), 1u);
}

}  // namespace
}  // namespace oskel::bytes
