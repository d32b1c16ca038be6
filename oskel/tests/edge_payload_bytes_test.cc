// The bytes of the "edges" channel, written by hand from the layout: payload headers for short
// and long segments, row bodies, the count body of rows without columns, readiness events, and
// the refusals of truncated or malformed bytes from a peer.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"
#include "oskel/runtime/channel/registry.h"

namespace oskel::cluster::edges {
namespace {

using namespace std::string_literals;

std::string port_one() { return std::string(15, '\0') + "\x01"s; }

TEST(EdgePayloadBytes, HeadersFollowTheLayout) {
  struct Case {
    std::uint64_t segment;
    bool done;
    std::string bytes;
  };
  const Case cases[] = {
      {0, false, "\x02"s + port_one()},
      {0, true, "\x03"s + port_one()},
      {5, false, "\x00"s + port_one() + "\x05\x00\x00\x00\x00\x00\x00\x00"s},
      {5, true, "\x01"s + port_one() + "\x05\x00\x00\x00\x00\x00\x00\x00"s},
  };
  for (const Case& c : cases) {
    const std::string payload = encode_edge_payload({1, c.segment}, c.done, {});
    EXPECT_EQ(payload, c.bytes);
    EXPECT_EQ(payload.size(), c.segment == 0 ? 17u : 25u);
    auto header = parse_edge_payload_header(payload);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->key, (EdgeKey{1, c.segment}));
    EXPECT_EQ(header->done, c.done);
    EXPECT_EQ(header->size, payload.size());
  }
  // The port id's most significant byte goes first.
  const std::string high = encode_edge_payload({u128{0xAB} << 120, 0}, false, {});
  EXPECT_EQ(static_cast<std::uint8_t>(high[1]), 0xAB);
}

TEST(EdgePayloadBytes, TruncatedAndMalformedHeadersAreRefused) {
  struct Case {
    std::string bytes;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "payload is too small to fit a header"},
      {"\x02"s + std::string(15, '\0'), "payload is too small to fit a header"},
      {"\x00"s + std::string(16, '\0'), "payload is too small to fit a header"},
      {"\x00"s + std::string(23, '\0'), "payload is too small to fit a header"},
      {"\x01"s + std::string(23, '\0'), "payload is too small to fit a header"},
      {"\x04"s + std::string(24, '\0'), "unrecognized flag value"},
      {"\xFF"s + std::string(24, '\0'), "unrecognized flag value"},
  };
  for (const Case& c : cases) {
    auto header = parse_edge_payload_header(c.bytes);
    ASSERT_FALSE(header.has_value()) << c.bytes.size();
    EXPECT_EQ(header.error().message(), c.message);
  }
  auto empty_body = parse_edge_payload_header("\x00"s + std::string(24, '\0'));
  ASSERT_TRUE(empty_body.has_value());
  EXPECT_EQ(empty_body->size, 25u);
}

TEST(EdgePayloadBytes, RowBodiesSplitIntoTheirRows) {
  // Two rows of two columns: [absent, "ab"] and [12, absent].
  const std::string row1 = "\x01\x03\x04\x00\x00\x00\"ab\""s;
  const std::string row2 =
      "\x03\x02\x00\x00\x00"
      "12\x01"s;
  const std::string payload = encode_edge_payload({1, 5}, true, std::vector{row1, row2});
  EXPECT_EQ(payload, "\x01"s + port_one() + "\x05\x00\x00\x00\x00\x00\x00\x00"s + row1 + row2);
  auto header = parse_edge_payload_header(payload);
  ASSERT_TRUE(header.has_value());
  std::vector<std::string_view> rows;
  ASSERT_TRUE(split_edge_rows(std::string_view(payload).substr(header->size), 2, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], row1);
  EXPECT_EQ(rows[1], row2);
  // A row cut short fails; the rows before it stay.
  rows.clear();
  const std::string cut = row1 + row2.substr(0, 4);
  EXPECT_FALSE(split_edge_rows(cut, 2, rows).has_value());
  EXPECT_EQ(rows.size(), 1u);
  // A JSON length beyond the body, an unknown column type.
  rows.clear();
  EXPECT_FALSE(split_edge_rows("\x03\xFF\xFF\xFF\x7F"s, 1, rows).has_value());
  EXPECT_FALSE(split_edge_rows("\x09"s, 1, rows).has_value());
  EXPECT_TRUE(rows.empty());
  // An empty body holds no rows.
  EXPECT_TRUE(split_edge_rows("", 3, rows).has_value());
  EXPECT_TRUE(rows.empty());
}

TEST(EdgePayloadBytes, RowsWithoutColumnsTravelAsACount) {
  const std::string payload = encode_empty_rows_payload({1, 0}, false, 3);
  EXPECT_EQ(payload, "\x02"s + port_one() + "\xFE\x03\x00\x00\x00"s);
  EXPECT_EQ(encode_empty_rows_payload({1, 0}, true, 0),
            "\x03"s + port_one() + "\xFE\x00\x00\x00\x00"s);
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"\xFE\x03\x00\x00\x00"s, ""},
      {"\xFE\x03\x00\x00\x00\x00"s, "expected a payload of 5 bytes, but got 6"},
      {"", "expected a payload of 5 bytes, but got 0"},
      {"\x07\x00\x00\x00\x00"s, "unexpected type; expected 254, got 7"},
  };
  for (const Case& c : cases) {
    auto count = read_empty_rows_count(c.body);
    if (c.message.empty()) {
      ASSERT_TRUE(count.has_value());
      EXPECT_EQ(*count, 3u);
    } else {
      ASSERT_FALSE(count.has_value());
      EXPECT_EQ(count.error().message(), c.message);
    }
  }
}

TEST(EdgePayloadBytes, ReadinessEventsAreExactlyTwentyFourBytes) {
  const auto event = encode_ready_event({1, 5});
  const std::string expected = port_one() + "\x05\x00\x00\x00\x00\x00\x00\x00"s;
  ASSERT_EQ(std::string(event.begin(), event.end()), expected);
  auto key = parse_ready_event(event);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (EdgeKey{1, 5}));
  // Segment 0 is written too.
  EXPECT_EQ(encode_ready_event({1, 0})[16], 0);
  for (std::size_t n : {0u, 23u, 25u}) {
    std::vector<std::uint8_t> bytes(n, 0);
    auto refused = parse_ready_event(bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid ready response");
  }
}

TEST(EdgePayloadBytes, EdgeChannelsTakeAtMostAThousandRows) {
  EXPECT_EQ(runtime::channel_capacity(5000), 1000u);
  EXPECT_EQ(runtime::channel_capacity(std::nullopt), 1000u);
  EXPECT_EQ(runtime::channel_capacity(10), 10u);
}

}  // namespace
}  // namespace oskel::cluster::edges
