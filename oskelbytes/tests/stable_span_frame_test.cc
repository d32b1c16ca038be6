/*
 * Pins the byte layout of span frames and the checks made while decoding them. One event frame
 * written out by hand is the reference: encoding a header must reproduce its first bytes, decoding
 * must give its fields back, and every shortened copy must be refused. The other tests cover meta
 * and trailing frames, padding near a page end, the page boundary check and the error texts.
 * decode takes the frame's file offset beside its bytes, because padding and the boundary check
 * depend on the place within a 4096-byte page.
 */
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"

#include <gtest/gtest.h>

#include "codecs_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using FrameKind = StableSpanFrameError::Kind;

// All sixteen bytes differ, so swapped halves or a wrong byte order would show in the encoded
// output.
constexpr u128 kTs = (u128(0x0102030405060708ull) << 64) | 0x090A0B0C0D0E0F10ull;

// An event frame at offset 8 with the payload "abc", written by hand from the layout.
Bytes event_frame_vector() {
  // The header takes 1 + 8 + 8 + 2 = 19 bytes, low half of the timestamp first. The closing u32
  // counts the whole frame, itself included: 19 + 3 + 4 = 26.
  return ByteWriter()
      .u8(0x4B)
      .u64(0x090A0B0C0D0E0F10ull)
      .u64(0x0102030405060708ull)
      .u16(3)
      .str("abc")
      .u32(26)
      .bytes();
}

TEST(StableSpanFrame, HeadersEncodeAsTheLayoutSays) {
  Bytes out;
  FrameHeader::event(kTs, 3, false).encode(out);
  const Bytes vec = event_frame_vector();
  // encode writes the header alone; payload and closing length are not its job, so only 19 bytes
  // are compared.
  EXPECT_EQ(out, Bytes(vec.begin(), vec.begin() + 19));

  out.clear();
  // The flag changes the tag from 0x4B to 0xB6, the first chunk of a longer event. The length
  // follows the timestamp, low byte first.
  FrameHeader::event(kTs, 0x1234, true).encode(out);
  EXPECT_EQ(out[0], 0xB6);
  EXPECT_EQ(out[17], 0x34);
  EXPECT_EQ(out[18], 0x12);

  out.clear();
  FrameHeader::trailing_chunk(927).encode(out);
  EXPECT_EQ(out, (Bytes{0xC8, 0x9F, 0x03}));

  out.clear();
  FrameHeader::meta(0x01020304).encode(out);
  EXPECT_EQ(out, (Bytes{0x21, 0x04, 0x03, 0x02, 0x01}));
}

TEST(StableSpanFrame, DecodesTheHandWrittenEventFrame) {
  Bytes vec = event_frame_vector();
  auto f = FrameHeader::decode(8, vec);
  ASSERT_TRUE(f) << f.error().debug();
  EXPECT_EQ(f->header, FrameHeader::event(kTs, 3, false));
  // Positions are file offsets, not indexes into the input: the payload spans 27 to 30 and the
  // next frame starts at 34.
  EXPECT_EQ(f->payload_start, 8u + 19);
  EXPECT_EQ(f->payload_end, 8u + 22);
  EXPECT_EQ(f->next, 8u + 26);
  EXPECT_FALSE(f->more);

  // A single byte behind the frame sets `more`. It is no complete frame itself, and decoding still
  // succeeds.
  vec.push_back(0xC8);
  f = FrameHeader::decode(8, vec);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->more);
}

TEST(StableSpanFrame, DecodesMetaAndTrailingFrames) {
  // A meta frame at 8 with N = 4: padded to the page end, so its full length is 4088.
  Bytes meta = ByteWriter().u8(0x21).u32(4).u32(0xDEADBEEF).bytes();
  meta.resize(4088, 0);
  auto m = FrameHeader::decode(8, meta);
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->header.kind, FrameHeader::Kind::Meta);
  EXPECT_EQ(m->header.meta_len, 4u);
  // The payload ends at 17 and padding fills the other 4079 bytes. No closing length follows, so
  // the next frame starts right at 4096.
  EXPECT_EQ(m->header.meta_padding, 4096 - 17);
  EXPECT_EQ(m->payload_start, 13u);
  EXPECT_EQ(m->payload_end, 17u);
  EXPECT_EQ(m->next, 4096u);

  // A trailing chunk of 927 bytes at 8192, back reference 5030.
  Bytes t = ByteWriter().u8(0xC8).u16(927).bytes();
  t.resize(3 + 927, 0x77);
  ByteWriter tail;
  tail.u32(5030);
  t.insert(t.end(), tail.bytes().begin(), tail.bytes().end());
  // The back reference 5030 exceeds this frame's own 3 + 927 + 4 = 934 bytes; decode does not
  // compare the two.
  auto c = FrameHeader::decode(8192, t);
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->header, FrameHeader::trailing_chunk(927));
  EXPECT_EQ(c->payload_start, 8195u);
  EXPECT_EQ(c->payload_end, 8195u + 927);
  EXPECT_EQ(c->next, 8192u + 934);
}

// An empty event needs 19 + 4 = 23 bytes. A remainder of 1 to 22 bytes is therefore added to the
// frame as padding. With length 4072, 19 + 4072 + 4 = 4095, so the padding is 1.
TEST(StableSpanFrame, PaddingStretchesAFrameThatLeavesLessThanTheSmallestEvent) {
  struct Case {
    std::uint64_t start, header, len, padding;
  } cases[] = {
      {0, 19, 4073, 0},           // ends exactly on the page end
      {0, 19, 4073 - 1, 1},       // would leave 1 byte
      {0, 19, 4073 - 22, 22},     // would leave 22 bytes
      {0, 19, 4073 - 23, 0},      // leaves room for an empty event
      {8, 19, 0, 0},              // the first frame of a kind-3 span
      {4096 + 100, 3, 3969, 20},  // a trailing chunk ending 20 bytes short of the page end
      {4096 + 100, 3, 3989, 0},   // ... and one filling it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "/" << c.header << "/" << c.len);
    EXPECT_EQ(frame_padding(c.start, c.header, c.len), c.padding);
  }
  // A position already on a page end needs nothing, not a full page; one byte further needs 4095.
  EXPECT_EQ(page_end_padding(13 + 4083), 0u);
  EXPECT_EQ(page_end_padding(13 + 4084), 4095u);
  EXPECT_EQ(page_end_padding(17), 4079u);
}

// The room left in a page is computed signed: a frame placed past the last in-page offset its
// kind allows is refused. Unsigned, "4073 - 4074" would wrap and the frame would pass.
TEST(StableSpanFrame, AFramePastTheLastInPageOffsetCrossesThePageBoundary) {
  // An empty event fits up to 4096 - 23 = 4073, an empty trailing chunk up to 4096 - 7 = 4089. The
  // too-long rows exceed the room by one: at 100 an event may hold 4073 - 100 = 3973 bytes.
  struct Case {
    const char* name;
    std::uint64_t offset;
    Bytes frame;
    bool ok;
  } cases[] = {
      {"event at 4073, empty", 4073, ByteWriter().u8(0x4B).u64(1).u64(0).u16(0).u32(23).bytes(),
       true},
      {"event at 4074, empty", 4074, ByteWriter().u8(0x4B).u64(1).u64(0).u16(0).u32(23).bytes(),
       false},
      {"event at 4095, empty", 4095, ByteWriter().u8(0x4B).u64(1).u64(0).u16(0).u32(23).bytes(),
       false},
      {"first chunk at 4074", 8192 + 4074,
       ByteWriter().u8(0xB6).u64(1).u64(0).u16(0).u32(23).bytes(), false},
      {"trailing at 4089, empty", 4089, ByteWriter().u8(0xC8).u16(0).u32(7).bytes(), true},
      {"trailing at 4090, empty", 4090, ByteWriter().u8(0xC8).u16(0).u32(7).bytes(), false},
      {"event at 100 too long", 100, ByteWriter().u8(0x4B).u64(1).u64(0).u16(3974).bytes(), false},
      {"trailing at 0 too long", 4096, ByteWriter().u8(0xC8).u16(4090).bytes(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without these bytes a long frame could be refused as InputTooShort, which would not exercise
    // the boundary check.
    c.frame.resize(c.frame.size() + 5000, 0);  // enough bytes behind it
    auto f = FrameHeader::decode(c.offset, c.frame);
    if (c.ok) {
      EXPECT_TRUE(f) << f.error().debug();
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind(), FrameKind::FrameAcrossPageBoundary);
      EXPECT_EQ(f.error().message(), "frame crosses a page boundary");
    }
  }
}

TEST(StableSpanFrame, EveryCutOfAFrameIsInputTooShortAndAnUnknownTagIsInvalidIdent) {
  const Bytes vec = event_frame_vector();
  // The cuts run from empty input to a frame lacking only its last byte, so header, payload and
  // closing length are all covered.
  for (std::size_t n = 0; n < vec.size(); ++n) {
    auto f = FrameHeader::decode(8, std::span(vec).first(n));
    ASSERT_FALSE(f) << n;
    EXPECT_EQ(f.error().kind(), FrameKind::InputTooShort) << n;
  }
  // In 32 bits, 5 + 0xFFFFFFFF wraps to 4, which would seem to fit these five bytes. The length
  // sum must be wider.
  const Bytes meta = ByteWriter().u8(0x21).u32(0xFFFFFFFF).bytes();
  auto m = FrameHeader::decode(8, meta);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), FrameKind::InputTooShort);

  // Four bytes are also too few for an event header, so this shows that the tag is judged before
  // the length. The message prints it in decimal.
  const Bytes bad{0x4C, 0, 0, 0};
  auto f = FrameHeader::decode(8, bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), FrameKind::InvalidIdent);
  EXPECT_EQ(f.error().found_ident(), 0x4C);
  EXPECT_EQ(f.error().message(), "invalid frame identifier: `76`");
}

TEST(StableSpanFrame, ErrorsRenderTheirSentences) {
  EXPECT_EQ(StableSpanFrameError::invalid_back_reference(0).message(),
            "invalid back reference: `0`");
  EXPECT_EQ(StableSpanFrameError::invalid_length(3, 4).message(),
            "data frame length is invalid. Header length: `3`. Trailer length: `4`");
  EXPECT_EQ(StableSpanFrameError::timestamp_range_corruption(9, 1, 5).message(),
            "included timestamp 9 is not within the span range 1..5");
  EXPECT_EQ(StableSpanFrameError::corruption().debug(), "Corruption");
  EXPECT_EQ(StableSpanFrameError::invalid_back_reference(7).debug(),
            "InvalidBackReference { found: 7 }");
}

}  // namespace
}  // namespace oskel::bytes
