// Reading column span data streams: the stream cursor's bounded window over a real span file, and
// run-length streams decoded from bytes written by hand from the run layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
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
  EXPECT_EQ(past.error().message(),
            "failed to verify the contents of a column span data stream in " +
                s.dir.file("s.cols").string());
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
  EXPECT_EQ(bad.error().message(),
            "failed to verify the contents of a column span data stream in " + file.string());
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

// A long stream of mostly 8-byte singles (whole runs of 2,048 and shorter ones), broken by
// repeats and by runs of narrower values, across many checksum blocks; with the rows of each
// run and where the run's bytes end.
struct LongStream {
  Bytes bytes;
  std::vector<std::uint64_t> values;
  std::vector<std::pair<std::size_t, std::uint64_t>> run_ends;  // rows so far, byte end
};

LongStream long_stream() {
  LongStream out;
  std::mt19937_64 rng(5);
  RleValueBuffer b;
  while (out.values.size() < 150000) {
    const std::uint64_t pick = rng() % 10;
    const std::size_t n = pick < 6 ? 2048 : pick < 8 ? 1 + rng() % 300 : 20 + rng() % 40;
    if (pick == 8) {
      const std::uint64_t v = (1ull << 63) | rng();
      b.push_repeated(value::Decimal::from_u64(v), n);
      out.values.insert(out.values.end(), n, v);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = pick == 9 ? 1000 + rng() % 50000 : (1ull << 63) | rng();
      if (!out.values.empty() && v == out.values.back()) v ^= 1;
      b.push_u64(v);
      out.values.push_back(v);
    }
  }
  b.finish();
  out.bytes = encode_rle(Signedness::Unsigned, b);
  // The runs, read from the layout.
  std::uint64_t at = 0;
  std::size_t rows = 0;
  while (at < out.bytes.size()) {
    const std::uint8_t b0 = out.bytes[at];
    std::uint64_t width, count, size;
    if (b0 & 0x80) {
      width = kRepeatWidths[(b0 >> 4) & 7];
      count = (b0 & 0x0F) + 3u;
      size = 1 + width;
    } else {
      const std::uint32_t h = (std::uint32_t{b0} << 8) | out.bytes[at + 1];
      const bool repeat = (h & 0x4000) != 0;
      width = repeat ? kRepeatWidths[(h >> 11) & 7] : kSinglesWidths[(h >> 11) & 7];
      count = (h & 0x7FF) + (repeat ? 19 : 1);
      size = 2 + (repeat ? width : width * count);
    }
    at += size;
    rows += count;
    out.run_ends.emplace_back(rows, at);
  }
  EXPECT_EQ(at, out.bytes.size());
  EXPECT_EQ(rows, out.values.size());
  return out;
}

// Reads with `next` to the end or the first error: the values and the error's full text.
std::pair<std::vector<std::uint64_t>, std::string> read_one_by_one(StreamCursor c) {
  RleDataReader r(std::move(c));
  std::vector<std::uint64_t> got;
  for (;;) {
    auto v = r.next();
    if (!v) return {got, v.error().full_message()};
    if (!*v) return {got, ""};
    got.push_back(**v);
  }
}

// Reads with `read` into a buffer of `size` values: the values answered and the error's text.
std::pair<std::vector<std::uint64_t>, std::string> read_in_bulk(StreamCursor c, std::size_t size) {
  RleDataReader r(std::move(c));
  std::vector<std::uint64_t> got, buffer(size);
  for (;;) {
    auto n = r.read(buffer);
    if (!n) return {got, n.error().full_message()};
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (*n < size) return {got, ""};
  }
}

// 8-byte singles that fit the buffer are taken straight into it while their blocks are checked:
// whole, cut and damaged streams read in bulk with buffers of several sizes give the values and
// errors of the one-by-one reading, and never a value of a run reaching into a damaged block.
TEST(RleStreams, EightByteSinglesReadInBulkAsOneByOne) {
  const LongStream s = long_stream();
  ASSERT_GT(s.bytes.size(), 40u * 16384);
  const std::size_t sizes[] = {1, 7, 2048, 2049, 4096, 10000, 200000};
  {
    OneStream whole(s.bytes);
    EXPECT_EQ(read_one_by_one(whole.cursor()).first, s.values);
    for (std::size_t size : sizes) {
      auto [got, error] = read_in_bulk(whole.cursor(), size);
      EXPECT_EQ(error, "") << size;
      EXPECT_EQ(got, s.values) << size;
    }
  }
  // Cut streams: the payload or header that reaches past the end fails.
  for (std::size_t cut : {std::size_t{1}, std::size_t{16385}, std::size_t{16384 * 9 + 5},
                          s.bytes.size() - 1}) {
    OneStream part(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    const auto [want, want_error] = read_one_by_one(part.cursor());
    EXPECT_NE(want_error, "") << cut;
    for (std::size_t size : sizes) {
      auto [got, error] = read_in_bulk(part.cursor(), size);
      EXPECT_EQ(error, want_error) << cut << " " << size;
      EXPECT_LE(got.size(), want.size()) << cut << " " << size;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), s.values.begin())) << cut << " " << size;
    }
  }
  // One byte changed in the first, an inner and the last checksum block, and in a header.
  TempDir dir;
  const fs::path file = dir.file("long.cols");
  StreamSpan span = write_streams(file, {s.bytes});
  const DataStreamId id = span.ids[0];
  span.handle.reset();
  std::vector<char> original(fs::file_size(file));
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_EQ(std::fread(original.data(), 1, original.size(), f), original.size());
    std::fclose(f);
  }
  const std::uint64_t header_at = s.run_ends[20].second;  // the header of the 22nd run
  for (std::uint64_t at : {std::uint64_t{40}, std::uint64_t{16384 * 17 + 9000}, header_at,
                           std::uint64_t{s.bytes.size() - 2}}) {
    std::vector<char> bytes = original;
    bytes[id.offset + at] ^= 0x10;
    const fs::path damaged = dir.file("damaged.cols");
    {
      FILE* f = std::fopen(damaged.c_str(), "wb");
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    auto handle = bytes::ColumnSpanHandle::open(damaged);
    ASSERT_TRUE(handle);
    // Rows of the runs that end before the damaged block: the most any reading may answer.
    const std::uint64_t block_start = at / 16384 * 16384;
    std::size_t safe = 0;
    for (const auto& [rows, end] : s.run_ends)
      if (end <= block_start) safe = rows;
    const auto [want, want_error] = read_one_by_one(cursor_at(*handle, id));
    EXPECT_NE(want_error, "") << at;
    EXPECT_LE(want.size(), safe) << at;
    for (std::size_t size : sizes) {
      auto [got, error] = read_in_bulk(cursor_at(*handle, id), size);
      EXPECT_EQ(error, want_error) << at << " " << size;
      EXPECT_LE(got.size(), safe) << at << " " << size;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), s.values.begin())) << at << " " << size;
    }
  }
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
      {{0x00, 0x01, 0x07}, "failed to verify the contents of a column span data stream in {path}"},
      {{0x91}, "failed to verify the contents of a column span data stream in {path}"},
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
    std::string expected = c.message;
    if (const auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, s.dir.file("s.cols").string());
    EXPECT_EQ(last.error().message(), expected);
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
