#include "oskel/bytes/persistent/compression/snappy_frame.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <random>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/compression/snappy_frame_into.h"
#include "oskel/bytes/persistent/compression/snappy_incompressible.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;

Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes text_bytes(std::size_t n) {
  std::string s;
  while (s.size() < n)
    s += "{\"@t\":\"2024-01-01T00:00:00Z\",\"@mt\":\"Hello {Name}\",\"Name\":\"x\"}";
  s.resize(n);
  return testing::to_bytes(s);
}

// An independent reading of the published chunk layout: parse each head by hand, unmask the CRC,
// decompress with the library's whole-block API, and check the CRC the reference way.
Bytes reference_decode(const Bytes& framed) {
  Bytes out;
  std::size_t p = 0;
  while (p < framed.size()) {
    EXPECT_LE(p + 4, framed.size());
    const std::uint8_t type = framed[p];
    const std::size_t len = framed[p + 1] | framed[p + 2] << 8 | framed[p + 3] << 16;
    const std::uint32_t masked = framed[p + 4] | framed[p + 5] << 8 | framed[p + 6] << 16 |
                                 std::uint32_t(framed[p + 7]) << 24;
    const std::uint32_t rot = masked - 0xA282EAD8u;
    const std::uint32_t crc = (rot >> 17) | (rot << 15);
    std::string data(framed.begin() + p + 8, framed.begin() + p + 4 + len);
    std::string plain;
    if (type == 0) {
      EXPECT_TRUE(snappy::Uncompress(data.data(), data.size(), &plain));
    } else {
      EXPECT_EQ(type, 1);
      plain = data;
    }
    EXPECT_EQ(crc32c(plain.data(), plain.size()), crc);
    out.insert(out.end(), plain.begin(), plain.end());
    p += 4 + len;
  }
  return out;
}

Result<Bytes> decode(const Bytes& framed) {
  Bytes out;
  auto r = snappy_frame_decode(ChunkedPayload::whole(framed), out);
  if (!r) return fail(r.error());
  return out;
}

// The same payload split into several pieces of a larger buffer (a record across page frames).
Result<Bytes> decode_chunked(const Bytes& framed, std::size_t piece) {
  Bytes buffer;
  std::vector<ChunkRange> chunks;
  for (std::size_t p = 0; p < framed.size(); p += piece) {
    buffer.insert(buffer.end(), 3, 0xEE);  // filler between pieces
    const std::size_t start = buffer.size();
    const std::size_t n = std::min(piece, framed.size() - p);
    buffer.insert(buffer.end(), framed.begin() + p, framed.begin() + p + n);
    chunks.push_back({start, start + n});
  }
  if (chunks.size() < 2) chunks.push_back({buffer.size(), buffer.size()});
  Bytes out;
  auto r = snappy_frame_decode(ChunkedPayload::from_chunks(buffer, std::move(chunks)), out);
  if (!r) return fail(r.error());
  return out;
}

TEST(SnappyFrame, MaskMatchesPublishedDefinition) {
  const std::uint32_t c = 0x12345678u;
  EXPECT_EQ(snappy_mask_crc(c), ((c >> 15) | (c << 17)) + 0xA282EAD8u);
  EXPECT_EQ(snappy_mask_crc(0), 0xA282EAD8u);
}

TEST(SnappyFrame, ChunkTypesChosenByCompressedSize) {
  Bytes framed;
  // 1024 repeated bytes: one compressed chunk.
  Bytes same(1024, 'a');
  ASSERT_TRUE(snappy_frame_encode(same, framed).has_value());
  EXPECT_EQ(framed[0], 0x00);
  EXPECT_EQ(framed.size(), 4 + (framed[1] | framed[2] << 8 | framed[3] << 16));
  EXPECT_EQ(reference_decode(framed), same);

  // 1024 random bytes: one uncompressed chunk of length 1028 (1032 with its head).
  framed.clear();
  Bytes rnd = random_bytes(1024, 1);
  ASSERT_TRUE(snappy_frame_encode(rnd, framed).has_value());
  Bytes want = ByteWriter().u8(1).u24(1028).u32(snappy_mask_crc(crc32c(rnd))).raw(rnd).take();
  EXPECT_EQ(framed, want);

  // 1025 bytes: two chunks, the second holding 1 byte uncompressed.
  framed.clear();
  Bytes text = text_bytes(1025);
  ASSERT_TRUE(snappy_frame_encode(text, framed).has_value());
  Bytes tail =
      ByteWriter().u8(1).u24(5).u32(snappy_mask_crc(crc32c(&text[1024], 1))).u8(text[1024]).take();
  ASSERT_GE(framed.size(), tail.size());
  EXPECT_EQ(Bytes(framed.end() - tail.size(), framed.end()), tail);
  EXPECT_EQ(reference_decode(framed), text);

  // Empty input: no chunks at all.
  framed.clear();
  ASSERT_EQ(*snappy_frame_encode({}, framed), 0u);
  EXPECT_TRUE(framed.empty());
  EXPECT_TRUE(decode(framed)->empty());
}

// The chunk the framing must write for `data` (at most one chunk's worth): compressed when
// Snappy's block is shorter than 7/8 of the data, else the data as it is.
Bytes reference_chunk(const Bytes& data) {
  std::string block;
  snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &block);
  const std::uint32_t masked = snappy_mask_crc(crc32c(data.data(), data.size()));
  if (block.size() < data.size() - data.size() / 8)
    return ByteWriter().u8(0).u24(std::uint32_t(block.size() + 4)).u32(masked).str(block).take();
  return ByteWriter().u8(1).u24(std::uint32_t(data.size() + 4)).u32(masked).raw(data).take();
}

// Chunks that only just compress or only just stay stored, from small alphabets, planted
// repeats, runs and event-like texts, at the sizes where the screen's words and varints turn.
std::vector<Bytes> borderline_chunks() {
  std::vector<Bytes> out;
  std::mt19937 rng(7);
  const std::size_t sizes[] = {0,   1,   3,   4,   5,   7,   8,   63,  64,  65,  66,   67,   68,
                               127, 128, 129, 191, 192, 200, 255, 256, 511, 700, 1000, 1023, 1024};
  for (std::size_t n : sizes) {
    for (unsigned alphabet : {1u, 2u, 3u, 5u, 12u, 40u, 256u}) {
      for (int planted = 0; planted < 3; ++planted) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>('a' + rng() % alphabet);
        // Copies of earlier bytes, a few bytes to an eighth of the chunk long.
        for (int k = 0; k < planted * 2 && n > 16; ++k) {
          const std::size_t len = 4 + rng() % (n / 8);
          const std::size_t from = rng() % (n - len), to = rng() % (n - len);
          std::copy_n(b.begin() + from, len, b.begin() + to);
        }
        out.push_back(std::move(b));
      }
    }
  }
  const char* methods[] = {"GET", "PUT", "DELETE", "POST"};
  for (int i = 0; i < 400; ++i) {
    std::string e = "{\"@mt\":\"{Method} {Path} -> {StatusCode} in {Elapsed} ms\",\"Method\":\"";
    e += methods[rng() % 4];
    e += "\",\"Path\":\"/api/" + std::to_string(rng() % 100000) +
         "\",\"StatusCode\":" + std::to_string(200 + rng() % 300) +
         ",\"Elapsed\":" + std::to_string(rng() % 99999) + ",\"Tags\":[";
    // More repeated tags push an event over the line from stored to compressed.
    for (int t = 0, tags = i % 12; t < tags; ++t) e += t == 0 ? "\"retry\"" : ",\"retry\"";
    e += "]}";
    out.push_back(testing::to_bytes(e));
  }
  return out;
}

TEST(SnappyFrame, ChunksShownIncompressibleAreThoseSnappyWouldNotShorten) {
  std::size_t shown = 0, compressed = 0;
  for (const Bytes& data : borderline_chunks()) {
    const Bytes want = reference_chunk(data);
    if (want[0] == 0) ++compressed;
    if (snappy_surely_incompressible(data)) {
      ++shown;
      EXPECT_EQ(want[0], 1) << testing::to_string(data);
    }
    Bytes framed(snappy_frame_max_len(data.size()));
    framed.resize(snappy_frame_into(data, framed.data()));
    EXPECT_EQ(framed, data.empty() ? Bytes{} : want) << testing::to_string(data);
  }
  // Both kinds are met, and most stored ones are shown so without compressing them.
  EXPECT_GT(compressed, 400u);
  EXPECT_GT(shown, 300u);
  // An event as a log writes it is shown at once; the same text twice over is not.
  const std::string event =
      "{\"@mt\":\"{Method} {Path} -> {StatusCode} in {Elapsed} ms\",\"Method\":\"PUT\","
      "\"Path\":\"/api/search/59555\",\"StatusCode\":200,\"Elapsed\":320.441,\"Request\":"
      "{\"Client\":{\"Ip\":\"10.70.8.238\"},\"Host\":\"api-1\"},\"Tags\":[]}";
  EXPECT_TRUE(snappy_surely_incompressible(testing::to_bytes(event)));
  EXPECT_FALSE(snappy_surely_incompressible(testing::to_bytes(event + event)));
  EXPECT_FALSE(snappy_surely_incompressible(Bytes(kSnappyInputChunk + 1, 'x')));
}

TEST(SnappyFrame, RoundTripsThroughBothSourceModes) {
  for (std::size_t n : {1ul, 100ul, 1023ul, 1024ul, 1025ul, 5000ul, 70000ul}) {
    for (const Bytes& in : {text_bytes(n), random_bytes(n, static_cast<unsigned>(n))}) {
      Bytes framed;
      ASSERT_TRUE(snappy_frame_encode(in, framed).has_value());
      EXPECT_LE(framed.size(), snappy_frame_max_len(n));
      EXPECT_EQ(reference_decode(framed), in) << n;
      auto single = decode(framed);
      ASSERT_TRUE(single.has_value()) << single.error().message();
      EXPECT_EQ(*single, in);
      for (std::size_t piece : {1ul, 7ul, 1234ul, 4096ul}) {
        auto multi = decode_chunked(framed, piece);
        ASSERT_TRUE(multi.has_value()) << n << " " << piece << " " << multi.error().message();
        EXPECT_EQ(*multi, in);
      }
    }
  }
}

TEST(SnappyFrame, WriterHandsOutFramesThroughSmallSlices) {
  Bytes in = text_bytes(3000);
  Bytes whole;
  ASSERT_TRUE(snappy_frame_encode(in, whole).has_value());
  for (std::size_t slice : {1ul, 5ul, 100ul, 1300ul}) {
    SnappyFrameWriter w(in);
    Bytes got;
    Bytes buf(slice);
    while (true) {
      auto n = w.read(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, whole) << slice;
  }
}

TEST(SnappyFrame, ReaderHandsOutThroughOneByteOutput) {
  Bytes in = text_bytes(2500);
  Bytes framed;
  ASSERT_TRUE(snappy_frame_encode(in, framed).has_value());
  SnappyFrameReader r(ChunkedPayload::whole(framed));
  Bytes got;
  std::uint8_t one;
  while (true) {
    auto n = r.read(std::span(&one, 1));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.push_back(one);
  }
  EXPECT_EQ(got, in);
  EXPECT_EQ(r.compressed_consumed(), framed.size());
  EXPECT_EQ(r.decoded_returned(), in.size());
}

Bytes uncompressed_chunk(std::string_view data) {
  return ByteWriter()
      .u8(1)
      .u24(static_cast<std::uint32_t>(data.size() + 4))
      .u32(snappy_mask_crc(crc32c(data.data(), data.size())))
      .str(data)
      .take();
}

TEST(SnappyFrame, HandBuiltChunksOfEveryType) {
  const Bytes a = uncompressed_chunk("hello ");
  const Bytes b = uncompressed_chunk("world");
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Skippable chunk between two data chunks.
  Bytes skippable = ByteWriter().u8(0x80).u24(5).str("zzzzz").take();
  auto ok = decode(cat({a, skippable, b}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(testing::to_string(*ok), "hello world");
  EXPECT_EQ(testing::to_string(*decode_chunked(cat({a, skippable, b}), 3)), "hello world");

  // A compressed chunk built with the library's block compressor.
  std::string block;
  const std::string text(300, 'q');
  snappy::Compress(text.data(), text.size(), &block);
  Bytes comp = ByteWriter()
                   .u8(0)
                   .u24(static_cast<std::uint32_t>(block.size() + 4))
                   .u32(snappy_mask_crc(crc32c(text.data(), text.size())))
                   .str(block)
                   .take();
  EXPECT_EQ(testing::to_string(*decode(cat({comp, b}))), text + "world");

  struct Bad {
    const char* name;
    Bytes framed;
    std::string message;
    IoErrorKind kind;
  } bad[] = {
      {"stream identifier", cat({ByteWriter().u8(0xFF).u24(6).str("sNaPpY").take(), a}),
       "snappy error reading frame body in PersistentReadPayload { src: ChunkedPayload { len: 24, "
       "chunks: 0 } }: corrupt input (unsupported chunk type: 255)",
       IoErrorKind::InvalidData},
      {"padding", cat({a, ByteWriter().u8(0xFE).u24(4).u32(0).take()}),
       "snappy error padding while reading frame body in PersistentReadPayload { src: "
       "ChunkedPayload { len: 22, chunks: 0 } }: corrupt input (unsupported chunk type: 254)",
       IoErrorKind::InvalidData},
      {"reserved", ByteWriter().u8(0x02).u24(4).u32(0).take(),
       "snappy error reading frame body in PersistentReadPayload { src: ChunkedPayload { len: 8, "
       "chunks: 0 } }: corrupt input (unsupported chunk type: 2)",
       IoErrorKind::InvalidData},
      {"length 3", ByteWriter().u8(0x01).u24(3).raw({1, 2, 3}).take(),
       "snappy error reading frame header in PersistentReadPayload { src: ChunkedPayload { len: 7, "
       "chunks: 0 } }: corrupt input (unsupported chunk length: 3)",
       IoErrorKind::InvalidData},
      {"length past end", ByteWriter().u8(0x01).u24(100).u32(0).take(),
       "snappy error reading buffered frame header in PersistentReadPayload { src: ChunkedPayload "
       "{ len: 8, chunks: 0 } }: corrupt input (unsupported chunk length: 100)",
       IoErrorKind::InvalidData},
      {"partial head", cat({a, Bytes{0x01, 0x00}}),
       "snappy error reading buffered frame header in PersistentReadPayload { src: ChunkedPayload "
       "{ len: 16, chunks: 0 } }: output buffer (size = 16) is smaller than required (size = 18)",
       IoErrorKind::Other},
  };
  for (const auto& c : bad) {
    auto r = decode(c.framed);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(io_error_kind(r.error()), c.kind) << c.name;
    ASSERT_NE(r.error().detail<SnappyError>(), nullptr);
  }

  // Bad checksum names the stored and the computed masked CRC.
  Bytes flipped = a;
  flipped[9] ^= 1;
  auto r = decode(flipped);
  ASSERT_FALSE(r.has_value());
  const SnappyError* e = r.error().detail<SnappyError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, SnappyError::Kind::Checksum);
  EXPECT_EQ(e->op, "reading uncompressed chunk");
  EXPECT_EQ(e->expected, snappy_mask_crc(crc32c("hello ", 6)));
  EXPECT_EQ(e->got, snappy_mask_crc(crc32c("hdllo ", 6)));
}

TEST(SnappyFrame, LargeUncompressedChunkNeedsRoomInOutput) {
  // A CRC-correct type 1 chunk of 1100 data bytes: decodes when the output takes it whole, fails
  // when it would have to go through the 1024-byte buffer.
  std::string data(1100, 'x');
  Bytes framed = uncompressed_chunk(data);
  Bytes out(2000);
  SnappyFrameReader big(ChunkedPayload::whole(framed));
  auto n = big.read(out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1100u);
  SnappyFrameReader small(ChunkedPayload::whole(framed));
  auto f = small.read(std::span(out).first(100));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().detail<SnappyError>()->op, "buffering uncompressed chunk");
  EXPECT_EQ(f.error().detail<SnappyError>()->len, 1100u);
  // In a multi-chunk payload a chunk above the 1234-byte chunk buffer is refused at its head.
  Bytes huge = uncompressed_chunk(std::string(1300, 'y'));
  auto m = decode_chunked(huge, 500);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().detail<SnappyError>()->op, "reading unbuffered frame header");
}

TEST(SnappyFrame, TruncatedAndCorruptedInputNeverCrashes) {
  Bytes in = text_bytes(4000);
  Bytes mixed = random_bytes(1500, 3);
  in.insert(in.end(), mixed.begin(), mixed.end());
  Bytes framed;
  ASSERT_TRUE(snappy_frame_encode(in, framed).has_value());
  for (std::size_t cut = 0; cut < framed.size(); ++cut) {
    Bytes t(framed.begin(), framed.begin() + cut);
    auto single = decode(t);
    auto multi = decode_chunked(t, 333);
    // A cut at a chunk boundary is a shorter valid payload; anywhere else it is an error.
    if (single) {
      EXPECT_NE(*single, in);
    }
    if (multi) {
      EXPECT_NE(*multi, in);
    }
  }
  // Type bytes: turning a data chunk into a skippable one is valid framing, so those positions
  // are left out of the silent-corruption check.
  std::vector<bool> type_byte(framed.size(), false);
  for (std::size_t p = 0; p < framed.size();
       p += 4 + (framed[p + 1] | framed[p + 2] << 8 | framed[p + 3] << 16)) {
    type_byte[p] = true;
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    Bytes c = framed;
    const std::size_t at = rng() % c.size();
    c[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto single = decode(c);
    auto multi = decode_chunked(c, 777);
    if (type_byte[at]) continue;
    // A flipped bit is detected (CRC, length or type check), never decoded silently.
    EXPECT_FALSE(single.has_value() && *single != in) << at;
    EXPECT_FALSE(multi.has_value() && *multi != in) << at;
  }
}

// The whole-payload decode through the streaming reader alone, growing the output as the decode
// does: what every payload, sound or not, must decode to (bytes, count, or the same error).
Result<std::uint64_t> stream_decode(ChunkedPayload payload, Bytes& out) {
  SnappyFrameReader reader(std::move(payload));
  const std::size_t before = out.size();
  std::size_t len = before;
  for (;;) {
    if (out.size() - len < kSnappyDecodedBuffer)
      out.resize(std::max<std::size_t>(out.size() * 2, len + kSnappyDecodedBuffer));
    auto n = reader.read(std::span(out).subspan(len));
    if (!n) {
      out.resize(before);
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return reader.compressed_consumed();
}

ChunkedPayload in_pieces(const Bytes& framed, std::size_t cut, Bytes& buffer) {
  buffer.assign(5, 0xEE);
  buffer.insert(buffer.end(), framed.begin(), framed.begin() + cut);
  buffer.insert(buffer.end(), 3, 0xEE);
  buffer.insert(buffer.end(), framed.begin() + cut, framed.end());
  return ChunkedPayload::from_chunks(buffer, {{5, 5 + cut}, {8 + cut, buffer.size()}});
}

void expect_same_answer(const ChunkedPayload& payload, const std::string& where) {
  Bytes got{1, 2, 3}, want{1, 2, 3};  // decoding appends
  auto g = snappy_frame_decode(payload, got);
  auto w = stream_decode(payload, want);
  ASSERT_EQ(g.has_value(), w.has_value()) << where;
  if (w) {
    EXPECT_EQ(*g, *w) << where;
  } else {
    EXPECT_EQ(g.error().message(), w.error().message()) << where;
  }
  EXPECT_EQ(got, want) << where;
  // Decoding for the length alone answers the same: the decoded length, or the same error.
  auto n = snappy_frame_decoded_len(payload);
  ASSERT_EQ(n.has_value(), w.has_value()) << where;
  if (w) {
    EXPECT_EQ(*n, want.size() - 3) << where;
  } else {
    EXPECT_EQ(n.error().message(), w.error().message()) << where;
  }
}

TEST(SnappyFrame, DecodeAnswersAsTheStreamingReaderForCutsAndFlips) {
  // Compressed and stored chunks with a skippable one between them, read in one piece and cut
  // into two pieces anywhere (inside heads, checksums and blocks), intact, truncated and with
  // single flipped bits: the decode gives exactly the streaming reader's answer each time, and
  // the length-only decode its length or error.
  Bytes in = text_bytes(2500);
  Bytes rnd = random_bytes(700, 9);
  in.insert(in.end(), rnd.begin(), rnd.end());
  Bytes framed;
  ASSERT_TRUE(snappy_frame_encode(in, framed).has_value());
  Bytes skip = ByteWriter().u8(0x99).u24(6).u32(0).u16(0x4242).take();
  framed.insert(framed.begin() + 4 + (framed[1] | framed[2] << 8 | framed[3] << 16), skip.begin(),
                skip.end());
  auto whole = decode(framed);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, in);
  Bytes buffer;
  for (std::size_t cut = 0; cut <= framed.size(); ++cut) {
    expect_same_answer(ChunkedPayload::whole(std::span(framed).first(cut)),
                       "cut " + std::to_string(cut));
    expect_same_answer(in_pieces(framed, cut, buffer), "pieces " + std::to_string(cut));
  }
  std::mt19937 rng(17);
  for (int i = 0; i < 600; ++i) {
    Bytes c = framed;
    const std::size_t at = rng() % c.size();
    c[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    const std::string where = "flip " + std::to_string(at);
    expect_same_answer(ChunkedPayload::whole(c), where);
    expect_same_answer(in_pieces(c, rng() % (c.size() + 1), buffer), where);
  }
}

}  // namespace
}  // namespace oskel::bytes
