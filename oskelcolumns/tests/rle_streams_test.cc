// Reading column span data streams: the stream cursor's bounded window over a real span file, and
// run-length streams decoded from bytes written by hand from the run layout.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

struct OneStream {
  TempDir dir;
  StreamSpan span;
  explicit OneStream(const Bytes& bytes) : span(write_streams(dir.file("s.cols"), {bytes})) {}
  StreamCursor cursor() const { return cursor_at(*span.handle, span.ids[0]); }
};

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(StreamCursor, WindowsAreBoundedAndRefilledFromThePosition) {
  {
    OneStream s(counting(10));
    StreamCursor c = s.cursor();
    EXPECT_FALSE(c.at_end());
    auto first = c.take(1);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1);
    // One window of the whole short stream: the nine other bytes need no further read.
    EXPECT_EQ(c.window().size(), 9u);
    for (int i = 1; i < 10; ++i) {
      auto b = c.take(1);
      ASSERT_TRUE(b);
      EXPECT_EQ((*b)[0], static_cast<std::uint8_t>(i * 7 + 1));
    }
    EXPECT_TRUE(c.at_end());
    EXPECT_TRUE(c.take(0));  // at the end, without a read
  }
  {
    OneStream s(counting(10000));
    StreamCursor c = s.cursor();
    ASSERT_TRUE(c.take(5000));
    EXPECT_EQ(c.window().size(), 0u);  // exactly the take
    ASSERT_TRUE(c.take(1));
    EXPECT_EQ(c.window().size(), 4095u);  // [5,000, 9,096)
    EXPECT_EQ(c.position(), 5001u);
  }
  {
    // 3 bytes left in the window and a take of 8: the same 3 bytes start the new window.
    OneStream s(counting(5000));
    StreamCursor c = s.cursor();
    ASSERT_TRUE(c.take(4093));
    EXPECT_EQ(c.window().size(), 3u);
    auto b = c.take(8);
    ASSERT_TRUE(b);
    for (std::size_t i = 0; i < 8; ++i)
      EXPECT_EQ((*b)[i], static_cast<std::uint8_t>((4093 + i) * 7 + 1)) << i;
  }
}

TEST(StreamCursor, ATakePastTheEndFailsAndLeavesThePosition) {
  OneStream s(counting(13));
  StreamCursor c = s.cursor();
  ASSERT_TRUE(c.take(8));
  auto past = c.take(8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "failed to verify the contents of a column span data stream");
  EXPECT_EQ(c.position(), 8u);
  auto rest = c.take(5);
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)[4], static_cast<std::uint8_t>(12 * 7 + 1));

  OneStream empty(Bytes{});
  StreamCursor e = empty.cursor();
  EXPECT_TRUE(e.at_end());
  auto none = read_rle_run(e);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  RleDataReader r(empty.cursor());
  auto v = r.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST(StreamCursor, ADamagedBlockFailsTheTakeThatTouchesIt) {
  TempDir dir;
  const fs::path file = dir.file("d.cols");
  const Bytes data = counting(40000);  // three checksum blocks
  StreamSpan span = write_streams(file, {data});
  const DataStreamId id = span.ids[0];
  span.handle.reset();
  // Rewrite the file with one byte of the second block changed.
  std::vector<char> bytes;
  {
    auto size = fs::file_size(file);
    bytes.resize(size);
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_EQ(std::fread(bytes.data(), 1, size, f), size);
    std::fclose(f);
  }
  bytes[id.offset + 20000] ^= 0x40;
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  auto handle = bytes::ColumnSpanHandle::open(file);
  ASSERT_TRUE(handle);
  StreamCursor c = cursor_at(*handle, id);
  ASSERT_TRUE(c.take(16384));  // the first block is sound
  auto bad = c.take(8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to verify the contents of a column span data stream");
  EXPECT_TRUE(bad.error().has_cause());
}

std::vector<std::uint64_t> read_all(const Bytes& stream) {
  OneStream s(stream);
  RleDataReader r(s.cursor());
  std::vector<std::uint64_t> out;
  for (;;) {
    auto v = r.next();
    EXPECT_TRUE(v) << (v ? "" : v.error().full_message());
    if (!v || !*v) break;
    out.push_back(**v);
  }
  // The bulk form gives the same values.
  RleDataReader bulk(s.cursor());
  std::vector<std::uint64_t> many(out.size() + 5);
  auto n = bulk.read(many);
  EXPECT_TRUE(n);
  if (n) {
    many.resize(*n);
    EXPECT_EQ(many, out);
  }
  return out;
}

TEST(RleStreams, HandWrittenStreamsDecodeToTheirValues) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(read_all({0x91, 0x05, 0x08, 0x02, 0x01, 0x00, 0x02, 0x00, 0x2C, 0x01}),
            (V{5, 5, 5, 5, 1, 2, 300}));
  EXPECT_EQ(read_all({0x80}), (V{0, 0, 0}));
  EXPECT_EQ(read_all({0x40, 0x00}), V(19, 0));
  EXPECT_EQ(read_all({0x00, 0x00, 0x2A}), (V{42}));

  // Singles of 2,048 values of 16 bytes: one payload of 32,768 bytes.
  Bytes wide = {0x3F, 0xFF};
  for (int i = 0; i < 2048; ++i) {
    Bytes v(16, 0);
    v[0] = static_cast<std::uint8_t>(i);
    v[1] = static_cast<std::uint8_t>(i >> 8);
    wide.insert(wide.end(), v.begin(), v.end());
  }
  {
    OneStream s(wide);
    StreamCursor c = s.cursor();
    auto run = read_rle_run(c);
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->kind, RleRunKind::Singles);
    EXPECT_EQ((*run)->width, 16);
    EXPECT_EQ((*run)->count, 2048u);
    EXPECT_EQ((*run)->payload.size(), 32768u);
  }
  const V values = read_all(wide);
  ASSERT_EQ(values.size(), 2048u);
  EXPECT_EQ(values[2047], 2047u);

  // 0xFF: a short repeat of 18 values of 16 bytes.
  Bytes repeat16 = {0xFF};
  for (int i = 0; i < 16; ++i) repeat16.push_back(i == 0 ? 9 : 0);
  EXPECT_EQ(read_all(repeat16), V(18, 9));
}

TEST(RleStreams, BrokenStreamsAreErrorValues) {
  struct Case {
    Bytes stream;
    std::string message;
  };
  Bytes two64 = {0x80 | (7 << 4)};  // a short repeat of 16-byte values
  Bytes v(16, 0);
  v[8] = 1;  // 2^64
  two64.insert(two64.end(), v.begin(), v.end());
  Bytes two96 = {0x80 | (7 << 4)};
  Bytes w(16, 0);
  w[12] = 1;  // 2^96
  two96.insert(two96.end(), w.begin(), w.end());
  const Case cases[] = {
      {{0x05}, "incomplete header, 1 more bytes required"},
      {{0x00, 0x01, 0x07}, "failed to verify the contents of a column span data stream"},
      {{0x91}, "failed to verify the contents of a column span data stream"},
      {two64, "value is not representable in `u64`"},
      {two96, "unsupported value range"},
  };
  for (const Case& c : cases) {
    OneStream s(c.stream);
    RleDataReader r(s.cursor());
    Result<std::optional<std::uint64_t>> last = std::optional<std::uint64_t>();
    for (int i = 0; i < 40; ++i) {
      last = r.next();
      if (!last || !*last) break;
    }
    ASSERT_FALSE(last) << c.message;
    EXPECT_EQ(last.error().message(), c.message);
  }
  const auto e = RleError::incomplete_header(1);
  EXPECT_EQ(e.debug(), "IncompleteHeader { required: 1 }");
  EXPECT_EQ(ColumnReadError::rle_decode(e).debug(), "RleDecode(IncompleteHeader { required: 1 })");
  EXPECT_EQ(ColumnReadError::rle_decode(e).message(), "error decoding RLE");
  EXPECT_EQ(ColumnReadError::misaligned_index().message(), "row index is misaligned");
}

TEST(RleStreams, ValueConversionsBySignedness) {
  auto sign = [](Bytes b) { return sign_extend_le_to_decimal(b); };
  EXPECT_EQ(sign({0xFF, 0xFF, 0x7F})->to_string(), "8388607");
  EXPECT_EQ(sign({0xFF, 0xFF, 0xFF})->to_string(), "-1");
  EXPECT_EQ(sign({0x80})->to_string(), "-128");
  Bytes big(16, 0);
  big[12] = 1;
  EXPECT_EQ(unsigned_le_to_decimal(big).error().message(), "unsupported value range");
  big[12] = 0;
  big[11] = 0xFF;
  EXPECT_TRUE(unsigned_le_to_decimal(big));
  Bytes neg96(16, 0xFF);  // -(2^96) as a 16-byte two's complement
  for (int i = 0; i < 12; ++i) neg96[i] = 0;
  EXPECT_EQ(sign(neg96).error().message(), "unsupported value range");
  const std::uint8_t u16[3] = {0x00, 0x00, 0x01};
  EXPECT_EQ(le_value_to_u16(u16, 3).error().message(), "value is not representable in `u16`");
  EXPECT_EQ(*le_value_to_u16(u16, 2), 0u);
}

}  // namespace
}  // namespace oskel::columns
