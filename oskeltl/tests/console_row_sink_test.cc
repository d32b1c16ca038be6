// The row sinks of statement execution: data-frame rows are decoded before they reach the
// output, value rows pass unchanged, a row that does not decode ends the run with its error, and
// the dropping sink keeps nothing but still refuses rows that do not decode.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console_test_values.h"
#include "oskel/tl/console/plain_output.h"
#include "oskel/tl/console/statement_execution.h"

namespace oskel::tl {
namespace {

using testing::JsonValues;

TEST(ConsoleRowSink, FramesAreDecodedAndValuesPassUnchanged) {
  JsonValues json;
  std::ostringstream out;
  PlainOutput output(out);
  OutputRowSink sink(output);
  std::string frame;
  const std::vector<value::Value> row = json.row({"1", "", R"({"b":"x","a":null})"});
  value::dataframe_write_row(row, frame);
  ASSERT_EQ(sink.push_encoded_row(value::EncodedRow::owned(frame)).value(),
            value::RowAnswer::Continue);
  ASSERT_EQ(sink.push_encoded_row(value::EncodedRow::borrowed(frame)).value(),
            value::RowAnswer::Continue);
  ASSERT_EQ(sink.push_row(json.row({R"("v")"})).value(), value::RowAnswer::Continue);
  EXPECT_EQ(out.str(), "1, , {\"a\":null,\"b\":\"x\"}\n1, , {\"a\":null,\"b\":\"x\"}\n\"v\"\n");

  // A column type that no row has, and a length running past the row's end.
  const std::string bad_type("\x07", 1);
  const std::string short_json("\x03\x09\x00\x00\x00[1]", 8);
  for (const std::string& bad : {bad_type, short_json}) {
    auto answer = sink.push_encoded_row(value::EncodedRow::borrowed(bad));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(value::kDataFrameDomain)) << answer.error().full_message();
    IngestResultSink drop;
    EXPECT_FALSE(drop.push_encoded_row(value::EncodedRow::borrowed(bad)));
  }
  // Nothing of the bad rows reached the output, and the sink goes on after them.
  ASSERT_TRUE(sink.push_encoded_row(value::EncodedRow::borrowed(frame)));
  EXPECT_EQ(out.str(),
            "1, , {\"a\":null,\"b\":\"x\"}\n1, , {\"a\":null,\"b\":\"x\"}\n\"v\"\n"
            "1, , {\"a\":null,\"b\":\"x\"}\n");

  IngestResultSink drop;
  EXPECT_EQ(drop.push_encoded_row(value::EncodedRow::borrowed(frame)).value(),
            value::RowAnswer::Continue);
  EXPECT_EQ(drop.push_row(row).value(), value::RowAnswer::Continue);
}

}  // namespace
}  // namespace oskel::tl
