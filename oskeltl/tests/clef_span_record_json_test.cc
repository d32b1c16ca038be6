// Span metadata records written as JSON objects: members in their fixed order, 128-bit bounds as
// plain decimal numbers, absent values as null.

#include <gtest/gtest.h>

#include <sstream>

#include "oskel/tl/clef/span_record_json.h"

namespace oskel::tl {
namespace {

// Each test fills a metadata record, writes it into a fresh string stream and compares the entire
// text, so a change in member order, spacing, escaping or number format fails it. The stream-span
// record is written three times: with its optional members unset, with them set, and into a stream
// that has already failed.
constexpr u128 kMax = ~u128{0};

TEST(ClefSpanRecordJson, SeriesSpansAreWrittenInOrder) {
  bytes::SeriesSpanMetadata r;
  r.logical_range_start = 1;
  // 2^64 is one more than 64 bits hold: a writer that narrowed the bound would print 0 instead of
  // 18446744073709551616.
  r.logical_range_end = u128{1} << 64;
  r.physical_range_start = 0;
  r.physical_range_end = kMax;
  r.file_name = "a\"b.cols";
  // Read as a signed 64-bit number, this size would come out as -1.
  r.file_size = UINT64_MAX;
  std::ostringstream out;
  ASSERT_TRUE(write_series_span_json(r, out));
  EXPECT_EQ(
      out.str(),
      R"({"logical_range_start":1,"logical_range_end":18446744073709551616,)"
      R"("physical_range_start":0,"physical_range_end":340282366920938463463374607431768211455,)"
      R"("file_name":"a\"b.cols","file_size":18446744073709551615})");
}

TEST(ClefSpanRecordJson, StreamSpansWriteAbsentValuesAsNull) {
  bytes::StreamSpanMetadata r;
  r.logical_range_start = 10;
  r.logical_range_end = 20;
  r.physical_range_start = 11;
  r.physical_range_end = 19;
  r.file_name = "s.span";
  r.file_size = 4096;
  r.physical_count = 7;
  std::ostringstream none;
  ASSERT_TRUE(write_stream_span_json(r, none));
  EXPECT_EQ(none.str(),
            R"({"logical_range_start":10,"logical_range_end":20,"physical_range_start":11,)"
            R"("physical_range_end":19,"file_name":"s.span","index_set":null,"file_size":4096,)"
            R"("physical_count":7,"sequence_recover_max":null})");

  r.index_set = bytes::FileId::from_u128(kMax - 1);
  // Zero is a present value and must come out as 0; testing the number instead of its presence
  // would write null.
  r.sequence_recover_max = 0;
  std::ostringstream some;
  ASSERT_TRUE(write_stream_span_json(r, some));
  EXPECT_EQ(some.str(),
            R"({"logical_range_start":10,"logical_range_end":20,"physical_range_start":11,)"
            R"("physical_range_end":19,"file_name":"s.span",)"
            R"("index_set":340282366920938463463374607431768211454,"file_size":4096,)"
            R"("physical_count":7,"sequence_recover_max":0})");

  std::ostringstream bad;
  // The same record was just written successfully, so the false result comes from the stream's
  // state alone.
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(write_stream_span_json(r, bad));
}

}  // namespace
}  // namespace oskel::tl
