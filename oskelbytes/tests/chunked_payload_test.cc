/*
 * Checks payloads that lie in several ranges of one buffer, read through ChunkedPayload and
 * PayloadReader, and the uncompressed format of a 4-byte CRC followed by the data. Chunks are
 * half-open offset ranges, read in the given order with the gaps left out. Broken preconditions
 * panic, and catch_panic turns that into a value the test can inspect, while damaged stored bytes
 * come back as ordinary errors.
 */
#include "oskel/bytes/persistent/chunked_payload.h"

#include <gtest/gtest.h>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;

TEST(ChunkedPayload, ReadsChunksInOrder) {
  const Bytes buf = testing::to_bytes("abcdefghijkl");  // 12 bytes
  {
    auto p = ChunkedPayload::whole(buf);
    ASSERT_TRUE(p.contiguous().has_value());
    EXPECT_EQ(testing::to_string(*p.contiguous()), "abcdefghijkl");
  }
  {
    auto p = ChunkedPayload::from_chunks(buf, {{2, 6}});
    EXPECT_EQ(testing::to_string(*p.contiguous()), "cdef");
  }
  auto p = ChunkedPayload::from_chunks(buf, {{0, 3}, {10, 12}});
  // Two ranges with a gap cannot be shown as one view. The remaining length counts chunk bytes
  // only: 3 + 2 = 5.
  EXPECT_FALSE(p.contiguous().has_value());
  EXPECT_EQ(p.remaining_len(), 5u);
  Bytes out(10);
  // One read crosses the chunk boundary and returns a short count when the payload runs out; the
  // next returns 0 for the end.
  EXPECT_EQ(p.read(out), 5u);
  EXPECT_EQ(testing::to_string(std::span(out).first(5)), "abckl");
  EXPECT_EQ(p.read(out), 0u);
  EXPECT_EQ(p.remaining_len(), 0u);

  // Empty chunks in the middle are skipped.
  auto q = ChunkedPayload::from_chunks(buf, {{0, 1}, {5, 5}, {5, 5}, {7, 9}});
  Bytes got;
  q = read_payload_to_end(std::move(q), got);
  EXPECT_EQ(testing::to_string(got), "ahi");

  auto r = ChunkedPayload::from_chunks(buf, {{0, 3}, {3, 5}});
  Bytes four(4);
  EXPECT_EQ(r.read(four), 4u);
  EXPECT_EQ(r.remaining_len(), 1u);
}

TEST(ChunkedPayload, AdvanceAndStops) {
  const Bytes buf = testing::to_bytes("abcdef");
  auto p = ChunkedPayload::from_chunks(buf, {{0, 2}, {4, 6}});
  p.advance(2);  // exactly the chunk: moves to the next one
  EXPECT_EQ(testing::to_string(p.current_chunk()), "ef");
  // Two bytes are left in "ef", so advancing by 3 panics and is not clamped.
  auto stop = catch_panic([&] { p.advance(3); });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "assertion failed: cnt <= remaining");

  auto none = catch_panic([&] { (void)ChunkedPayload::from_chunks(buf, {}); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "attempt to create a chunked payload with zero chunks");
  // The range ends at 7 in a buffer of 6 bytes.
  auto outside = catch_panic([&] { (void)ChunkedPayload::from_chunks(buf, {{4, 7}}); });
  EXPECT_FALSE(outside.has_value());
}

TEST(ChunkedPayload, PayloadReaderModes) {
  const Bytes buf = testing::to_bytes("0123456789");
  // A capacity of 0 is accepted here because a single chunk is read in place. The same option with
  // two chunks panics below, as those need a buffer.
  PayloadReader in_place(ChunkedPayload::whole(buf), PayloadBufferOption::with_capacity(0));
  EXPECT_TRUE(in_place.in_place());

  PayloadReader buffered(ChunkedPayload::from_chunks(buf, {{0, 4}, {6, 10}}),
                         PayloadBufferOption::default_capacity());
  EXPECT_FALSE(buffered.in_place());
  EXPECT_EQ(buffered.capacity(), 1234u);
  // A read may fill less than the three bytes, so the loop appends only the n bytes reported and
  // stops at 0.
  Bytes out(3);
  Bytes all;
  while (std::size_t n = buffered.read(out)) all.insert(all.end(), out.begin(), out.begin() + n);
  EXPECT_EQ(testing::to_string(all), "01236789");

  auto zero = catch_panic([&] {
    PayloadReader r(ChunkedPayload::from_chunks(buf, {{0, 1}, {2, 3}}),
                    PayloadBufferOption::with_capacity(0));
  });
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "fixed sized buffers must be given an initial capacity");
}

TEST(UncompressedPayload, LayoutRoundTripAndErrors) {
  Bytes out = {9, 9};  // an earlier payload stays
  auto region = uncompressed_payload_encode(testing::to_bytes("123456789"), out);
  // The returned region covers only what was appended, so it starts after the two earlier bytes
  // and can be decoded directly.
  EXPECT_EQ(region.data(), out.data() + 2);
  Bytes want = testing::ByteWriter().u8(9).u8(9).u32(0xE3069283).str("123456789").take();
  EXPECT_EQ(out, want);
  auto back = uncompressed_payload_decode(region);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(testing::to_string(*back), "123456789");

  // The CRC-32C of no data is 0, so four zero bytes are a valid empty payload.
  Bytes empty = {0, 0, 0, 0};
  ASSERT_TRUE(uncompressed_payload_decode(empty).has_value());
  EXPECT_TRUE(uncompressed_payload_decode(empty)->empty());
  // The stored CRC is little-endian, so these bytes read as 1 and differ from the computed 0.
  Bytes nonzero = {1, 0, 0, 0};
  auto bad = uncompressed_payload_decode(nonzero);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "uncompressed payload with 0 bytes CRC 0 doesn't match the expected value 1");
  EXPECT_EQ(io_error_kind(bad.error()), IoErrorKind::InvalidData);

  // Zero to three bytes are too few for the CRC, which is reported as truncation and not as a
  // mismatch.
  for (std::size_t n = 0; n < 4; ++n) {
    auto t = uncompressed_payload_decode(std::span(want).subspan(2, n));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "uncompressed payload contains a truncated CRC");
    EXPECT_EQ(io_error_kind(t.error()), IoErrorKind::UnexpectedEof);
  }
  // Every single flipped bit, in the CRC or the payload, is a mismatch naming both values.
  for (std::size_t i = 2; i < want.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // The copy leaves out the two earlier bytes, hence the index i - 2. With 4 CRC bytes and 9
      // data bytes this tries 104 single-bit changes.
      Bytes c(want.begin() + 2, want.end());
      c[i - 2] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = uncompressed_payload_decode(c);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("doesn't match the expected value"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
