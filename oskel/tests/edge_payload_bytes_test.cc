// The bytes of the "edges" channel, written by hand from the layout: payload headers for short
// and long segments, row bodies, the count body of rows without columns, readiness events, and
// the refusals of truncated or malformed bytes from a peer.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {
namespace {

using namespace std::string_literals;
using value::Kind;
using value::Value;
using Rows = std::vector<std::vector<Value>>;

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

// Every cut of a header is too small; a header with any bit of a byte flipped is refused for
// its flags or its length, or reads as the header its bytes now say (written back the same).
TEST(EdgePayloadBytes, CutAndFlippedHeadersAreErrorsOrTheHeaderTheyNowSay) {
  const std::string body = "\xFE\x03\x00\x00\x00"s;
  const std::string payloads[] = {
      encode_edge_payload({1, 0}, true, {}) + body,
      encode_edge_payload({u128{0xAB} << 120, 0x0102}, false, {}) + body};
  for (const std::string& payload : payloads) {
    const std::size_t size = parse_edge_payload_header(payload)->size;
    for (std::size_t n = 0; n < size; ++n) {
      auto header = parse_edge_payload_header(std::string_view(payload).substr(0, n));
      ASSERT_FALSE(header.has_value()) << n;
      EXPECT_EQ(header.error().message(), "payload is too small to fit a header") << n;
    }
    for (std::size_t at = 0; at < size; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = payload;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        const std::string what = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
        auto header = parse_edge_payload_header(flipped);
        if (!header) {
          EXPECT_EQ(header.error().message(), at == 0 && bit >= 2
                                                  ? "unrecognized flag value"
                                                  : "payload is too small to fit a header")
              << what;
          continue;
        }
        std::string again;
        append_edge_header(again, header->key, header->done);
        // A segment of 0 sent in the long form is read as it is and written in the short form.
        if (header->size == kLongHeaderSize && header->key.segment == 0) {
          again = static_cast<char>(flipped[0]) + again.substr(1) + std::string(8, '\0');
        }
        EXPECT_EQ(again, flipped.substr(0, header->size)) << what;
      }
    }
  }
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

// A JSON column of a data-frame row: type 3, the text's length (little-endian), the text.
std::string json_column(std::string_view text) {
  std::string out = "\x03"s;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return out + std::string(text);
}

// The rows as the data-frame reader gives them, row by row, each value made owned; stops at the
// first row that does not split or read.
struct Reference {
  Rows rows;
  bool failed = false;
};
Reference read_as_data_frames(std::string_view body, std::uint64_t columns) {
  Reference out;
  std::vector<std::string_view> slices;
  const bool split = split_edge_rows(body, columns, slices).has_value();
  value::DataFrameRowReader reader;
  for (std::string_view row : slices) {
    reader.values.clear();
    value::TapePool::Cursor cursor = reader.pool.cursor();
    auto values = value::dataframe_read_row(row, cursor, reader.values);
    if (!values) {
      out.failed = true;
      return out;
    }
    std::vector<Value> owned;
    for (const Value& v : *values) owned.push_back(v.to_owned());
    out.rows.push_back(std::move(owned));
  }
  out.failed = !split;
  return out;
}

// Same kind, same value and, for strings, the same text and escape flag. A text may be held in
// its value, in a block of its own or in its row's storage: strings of all three are alike.
bool same_value(const Value& a, const Value& b) {
  if (a.is_absent() || b.is_absent()) return a.is_absent() && b.is_absent();
  if (a.is_string() || b.is_string()) {
    return a.is_string() && b.is_string() && a.as_str() == b.as_str() &&
           a.needs_escape() == b.needs_escape();
  }
  if (a.kind() != b.kind()) return false;
  return Value::eq(a, b);
}

// Whether `v` owns what it refers to, or is a view of text in `row`'s own storage past its values.
bool held_by_row(const Value& v, const std::vector<Value>& row) {
  if (v.is_independent()) return true;
  if (v.kind() != Kind::StrView) return false;
  const char* begin = reinterpret_cast<const char*>(row.data() + row.size());
  const char* end = reinterpret_cast<const char*>(row.data() + row.capacity());
  const std::string_view text = v.as_str();
  return text.data() >= begin && text.data() + text.size() <= end;
}

void expect_same_rows(const Rows& got, const Rows& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << what << " row " << r;
    for (std::size_t c = 0; c < got[r].size(); ++c) {
      EXPECT_TRUE(same_value(got[r][c], want[r][c])) << what << " row " << r << " column " << c;
      if (got[r][c].is_present()) {
        EXPECT_TRUE(held_by_row(got[r][c], got[r])) << what;
      }
    }
  }
}

// Column texts of every form a row may carry, with what some of them must read as.
const std::string kLong = "a plain text that is longer than two blocks of sixteen bytes";
const std::vector<std::string> kColumnTexts = {
    "\"ab\"",
    "\"" + kLong + "\"",
    "\"\"",
    "\"with \\\"escapes\\\" and a tab\\t in it, beyond sixteen bytes\"",
    "\"caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
    "e, non-ASCII past a block\"",
    "\"bad \xFF\xFE bytes in a text longer than sixteen\"",
    "\"a raw \x01 control byte\"",
    "\"a raw \" quotation mark\"",
    "\"",
    "12",
    "-1.5",
    "340282366920938463463374607431768211455",
    "1e400",
    "true",
    "false",
    "null",
    "[1,\"x\",[true]]",
    "{\"b\":1,\"a\":\"two\"}",
    "",
};

TEST(EdgePayloadBytes, DecodedRowsAreTheDataFrameReadersValuesMadeOwned) {
  // Each text once in the first column, beside an absent column and a plain text.
  std::string body;
  for (const std::string& text : kColumnTexts) {
    body += json_column(text) + "\x01"s + json_column("\"x\"");
  }
  Rows rows;
  ASSERT_TRUE(decode_edge_rows(body, 3, rows).has_value());
  const Reference want = read_as_data_frames(body, 3);
  ASSERT_FALSE(want.failed);
  expect_same_rows(rows, want.rows, "whole body");
  // Written by hand: a plain text is an owned string without escapes; invalid UTF-8 reads as the
  // empty string; an empty column text is absent.
  ASSERT_EQ(rows.size(), kColumnTexts.size());
  EXPECT_EQ(rows[0][0].kind(), Kind::Str);
  EXPECT_EQ(rows[0][0].as_str(), "ab");
  EXPECT_FALSE(rows[0][0].needs_escape());
  EXPECT_EQ(rows[1][0].as_str(), kLong);
  EXPECT_EQ(rows[3][0].as_str(), "with \"escapes\" and a tab\t in it, beyond sixteen bytes");
  EXPECT_TRUE(rows[3][0].needs_escape());
  EXPECT_EQ(rows[4][0].as_str(),
            "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
            "e, non-ASCII past a block");
  EXPECT_EQ(rows[5][0].as_str(), "");
  EXPECT_TRUE(rows[0][1].is_absent());
  EXPECT_TRUE(rows.back()[0].is_absent());
  EXPECT_EQ(rows[9][0].kind(), Kind::Decimal);
  EXPECT_EQ(rows[11][0].kind(), Kind::UInt128);
}

TEST(EdgePayloadBytes, CutAndDamagedBodiesDecodeAsTheDataFrameReaderReadsThem) {
  std::string body;
  for (const std::string& text : kColumnTexts) body += json_column(text) + json_column("7");
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const std::string_view part = std::string_view(body).substr(0, cut);
    Rows rows;
    const bool decoded = decode_edge_rows(part, 2, rows).has_value();
    const Reference want = read_as_data_frames(part, 2);
    EXPECT_EQ(decoded, !want.failed) << "cut at " << cut;
    expect_same_rows(rows, want.rows, "cut at " + std::to_string(cut));
  }
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (const char byte : {'\x00', '\xFF', '"', '\\', '\x80', '\x03', '\x01', '['}) {
      std::string damaged = body;
      damaged[at] = byte;
      Rows rows;
      const bool decoded = decode_edge_rows(damaged, 2, rows).has_value();
      const Reference want = read_as_data_frames(damaged, 2);
      const std::string what = "byte " + std::to_string(at) + " set to " +
                               std::to_string(static_cast<unsigned char>(byte));
      EXPECT_EQ(decoded, !want.failed) << what;
      expect_same_rows(rows, want.rows, what);
    }
  }
}

TEST(EdgePayloadBytes, PlainStringRowsDecodeAsTheDataFrameReaderReadsThem) {
  // Texts of every length around the sixteen-byte blocks, each plain and then with one odd byte
  // at every place: a quotation mark, a backslash, control bytes, a lone byte above 0x7F, a
  // two-byte UTF-8 character, DEL.
  std::vector<std::string> texts;
  for (std::size_t len = 0; len <= 49; ++len) {
    const std::string plain(len, 'p');
    texts.push_back(plain);
    for (std::size_t at = 0; at < len; ++at) {
      for (const std::string& odd :
           {"\""s, "\\"s, "\x01"s, "\x1F"s, "\x80"s, "\xC3\xA9"s, "\x7F"s}) {
        texts.push_back(plain.substr(0, at) + odd + plain.substr(at + 1));
      }
    }
  }
  // Rows of two string columns, the second always plain, so that rows read wholly in one pass
  // alternate with rows that take the general reading.
  std::string body;
  for (const std::string& text : texts) {
    body += json_column("\"" + text + "\"") + json_column("\"second column text\"");
  }
  Rows rows;
  ASSERT_TRUE(decode_edge_rows(body, 2, rows).has_value());
  const Reference want = read_as_data_frames(body, 2);
  ASSERT_FALSE(want.failed);
  ASSERT_EQ(rows.size(), texts.size());
  expect_same_rows(rows, want.rows, "texts around the blocks");
  // A body of plain rows, cut anywhere and damaged anywhere.
  std::string plain_body;
  for (int i = 0; i < 4; ++i) {
    plain_body += json_column("\"" + kLong + "\"") + json_column("\"r" + std::to_string(i) + "\"");
  }
  for (std::size_t cut = 0; cut < plain_body.size(); ++cut) {
    const std::string_view part = std::string_view(plain_body).substr(0, cut);
    Rows got;
    const bool decoded = decode_edge_rows(part, 2, got).has_value();
    const Reference ref = read_as_data_frames(part, 2);
    EXPECT_EQ(decoded, !ref.failed) << "cut at " << cut;
    expect_same_rows(got, ref.rows, "cut at " + std::to_string(cut));
  }
  for (std::size_t at = 0; at < plain_body.size(); ++at) {
    for (const char byte : {'\x00', '\xFF', '"', '\\', '\x03', '\x01', '\x1F', '\x7F'}) {
      std::string damaged = plain_body;
      damaged[at] = byte;
      Rows got;
      const bool decoded = decode_edge_rows(damaged, 2, got).has_value();
      const Reference ref = read_as_data_frames(damaged, 2);
      const std::string what = "byte " + std::to_string(at) + " set to " +
                               std::to_string(static_cast<unsigned char>(byte));
      EXPECT_EQ(decoded, !ref.failed) << what;
      expect_same_rows(got, ref.rows, what);
    }
  }
}

TEST(EdgePayloadBytes, PlainRowsHoldTheirTextsAfterTheBodyAndTheirMovesAreGone) {
  const std::string kMid = "sixteen byte txt";
  std::vector<Rows> decoded(1);
  {
    std::string body;
    for (int i = 0; i < 50; ++i) {
      body += json_column("\"" + kLong + std::to_string(i) + "\"") + json_column("\"s\"") +
              json_column("\"" + kMid + "\"");
    }
    ASSERT_TRUE(decode_edge_rows(body, 3, decoded[0]).has_value());
    // The body's bytes are overwritten before they go.
    std::fill(body.begin(), body.end(), 'x');
  }
  // The rows move twice: into a grown list, and one by one into another.
  for (int i = 0; i < 8; ++i) decoded.emplace_back();
  Rows moved;
  for (std::vector<Value>& row : decoded[0]) moved.push_back(std::move(row));
  ASSERT_EQ(moved.size(), 50u);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    ASSERT_EQ(moved[i].size(), 3u);
    EXPECT_EQ(moved[i][0].as_str(), kLong + std::to_string(i));
    EXPECT_EQ(moved[i][0].kind(), Kind::StrView);
    EXPECT_EQ(moved[i][1].as_str(), "s");
    EXPECT_EQ(moved[i][1].kind(), Kind::InlineStr);
    EXPECT_EQ(moved[i][2].as_str(), kMid);
    for (const Value& v : moved[i]) {
      EXPECT_TRUE(held_by_row(v, moved[i]));
      EXPECT_FALSE(v.needs_escape());
    }
  }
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

// A count body cut anywhere is refused for its size; a flipped bit is refused for the tag, or
// changes the count by that bit.
TEST(EdgePayloadBytes, CutAndFlippedCountBodies) {
  const std::string body = "\xFE\x03\x00\x00\x00"s;
  for (std::size_t n = 0; n < body.size(); ++n) {
    auto count = read_empty_rows_count(std::string_view(body).substr(0, n));
    ASSERT_FALSE(count.has_value()) << n;
    EXPECT_EQ(count.error().message(),
              "expected a payload of 5 bytes, but got " + std::to_string(n));
  }
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = body;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      auto count = read_empty_rows_count(flipped);
      if (at == 0) {
        ASSERT_FALSE(count.has_value());
        EXPECT_EQ(count.error().message(),
                  "unexpected type; expected 254, got " +
                      std::to_string(static_cast<std::uint8_t>(0xFE ^ (1 << bit))));
      } else {
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(*count, 3u ^ (std::uint32_t{1} << (8 * (at - 1) + bit)));
      }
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

// Every cut of an event is refused; any 24 bytes are an event, so a flipped bit reads as the key
// its bytes now say.
TEST(EdgePayloadBytes, CutAndFlippedReadinessEvents) {
  const auto event = encode_ready_event({(u128{0xAB} << 120) | 7, 0x0102});
  for (std::size_t n = 0; n < event.size(); ++n) {
    auto refused = parse_ready_event(std::span(event).first(n));
    ASSERT_FALSE(refused.has_value()) << n;
    EXPECT_EQ(refused.error().message(), "invalid ready response");
  }
  for (std::size_t at = 0; at < event.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = event;
      flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
      auto key = parse_ready_event(flipped);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(encode_ready_event(*key), flipped) << at << " " << bit;
    }
  }
}

TEST(EdgePayloadBytes, EdgeChannelsTakeAtMostAThousandRows) {
  EXPECT_EQ(runtime::channel_capacity(5000), 1000u);
  EXPECT_EQ(runtime::channel_capacity(std::nullopt), 1000u);
  EXPECT_EQ(runtime::channel_capacity(10), 10u);
}

}  // namespace
}  // namespace oskel::cluster::edges
