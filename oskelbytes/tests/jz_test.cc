#include "oskel/bytes/persistent/compression/jz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/murmur3.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::to_bytes;
using testing::to_string;

// CLEF-like events: the same members again and again with varying values.
std::vector<std::string> clef_documents(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  const char* levels[] = {"Information", "Warning", "Error", "Debug"};
  const char* templates[] = {"Request {RequestPath} completed in {Elapsed} ms",
                             "User {UserId} logged in from {Address}",
                             "Cache miss for {Key}, loading from \\\"store\\\"",
                             "Processed {Count} items, {Failed} failed"};
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < count; ++i) {
    const int t = static_cast<int>(rng() % 4);
    std::string d = "{\"@t\":\"2024-03-0" + std::to_string(1 + rng() % 9) +
                    "T12:" + std::to_string(10 + rng() % 50) + ":00." +
                    std::to_string(rng() % 1000000) + "Z\",\"@mt\":\"" + templates[t] + "\"";
    if (rng() % 3) d += std::string(",\"@l\":\"") + levels[rng() % 4] + "\"";
    d += ",\"Application\":\"Billing.Api\",\"Environment\":\"Production\"";
    d += ",\"RequestPath\":\"/api/v1/invoices/" + std::to_string(rng() % 100000) + "\"";
    d += ",\"Elapsed\":" + std::to_string(rng() % 5000) + "." + std::to_string(rng() % 100);
    d += ",\"MachineName\":\"WEB-0" + std::to_string(rng() % 4) + "\"";
    d += ",\"Tags\":[\"a,b\",\"c\"],\"Props\":{\"x\":1,\"y\":\"z\"}}";
    docs.push_back(std::move(d));
  }
  return docs;
}

Bytes train_dictionary(const std::vector<std::string>& docs, std::uint64_t max_bytes = 1 << 16) {
  DictionaryTrainer t;
  for (const auto& d : docs) t.observe_text(to_bytes(d));
  Bytes blob;
  auto r = write_dictionary(t, max_bytes, 0, blob);
  EXPECT_TRUE(r.has_value());
  return blob;
}

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> out;
  Bytes b = to_bytes(text);
  jz_for_each_piece(b,
                    [&](std::size_t a, std::size_t e) { out.emplace_back(text.substr(a, e - a)); });
  return out;
}

TEST(Jz, PieceCutting) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"{\"a\":\"x\",\"b\":\"y\"}", {"{\"a\":\"x\",", "\"b\":\"y\"}"}},
      {"{\"a\":\"x,y\",\"b\":1}", {"{\"a\":\"x,y\",", "\"b\":1}"}},
      // An escaped quote does not end the string; the comma after it does not cut.
      {"{\"a\":\"q\\\",r\",\"b\":2}", {"{\"a\":\"q\\\",r\",", "\"b\":2}"}},
      // An escaped backslash right before the closing quote ends the string there.
      {"{\"a\":\"q\\\\\",\"b\":3}", {"{\"a\":\"q\\\\\",", "\"b\":3}"}},
      {"[1,2,3]", {"[1,", "2,", "3]"}},
      {"\"unterminated, string", {"\"unterminated, string"}},
      {",,", {",", ","}},
      {"0123456789abcdef,0123456789abcdef", {"0123456789abcdef,", "0123456789abcdef"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.text), c.pieces) << c.text;
}

// The cut done one byte at a time, as a reader of the format would: a comma outside a string ends
// a piece; inside a string a backslash takes the next byte with it.
std::vector<std::string> pieces_by_bytes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// Texts dense in quotes, commas and backslashes, of every length across the wide scans' widths,
// cut at every alignment.
TEST(Jz, PieceCuttingMatchesByteByByteCut) {
  std::mt19937 rng(41);
  const char alphabet[] = {'"', ',', '\\', 'a', '{', '}', ':', 'x', 'x', 'x', 'x', 'x'};
  for (int round = 0; round < 4000; ++round) {
    const std::size_t len = rng() % 90;
    std::string text(len, ' ');
    const std::size_t kinds = round % 2 ? std::size(alphabet) : 4;  // odd rounds: quotes often
    for (char& c : text) c = alphabet[kinds == 4 ? 3 + rng() % 9 : rng() % kinds];
    if (round % 2 == 0 && len > 0) {
      for (int k = 0; k < 3; ++k) text[rng() % len] = alphabet[rng() % 3];
    }
    for (std::size_t skip = 0; skip < std::min<std::size_t>(len, 17); skip += 5) {
      const std::string_view t = std::string_view(text).substr(skip);
      ASSERT_EQ(pieces_of(t), pieces_by_bytes(t)) << t;
    }
  }
}

// Long texts are cut 64 bytes at a time: a string, an escape or a run of backslashes that spans
// a block edge must carry over, and blocks without backslashes take a different path from those
// with them.
TEST(Jz, PieceCuttingCarriesStringsAcrossBlocks) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string filler(61, 'x');
  std::vector<Case> cases = {
      {"string opened before the edge, comma inside after it",
       filler + "\"ab,cd\"," + std::string(70, 'y') + ",z"},
      {"backslash as the last byte of a block, quote escaped in the next",
       "\"" + std::string(62, 'x') + "\\\",\",tail,"},
      {"backslash run across the edge", "\"" + std::string(60, 'x') + "\\\\\\\\\",a,b"},
      {"backslash outside a string escapes nothing", filler + "\\\",\",q,\"" + filler + "\",r"},
      {"unterminated string spanning blocks", "a,\"" + std::string(200, ',')},
      {"escape as the very last byte", "x,\"" + std::string(125, 'y') + "\\"},
      {"commas only", std::string(130, ',')},
      {"quotes only then commas", std::string(65, '"') + ",,"},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.text), pieces_by_bytes(c.text)) << c.name;

  // Random texts across several blocks, sparse in backslashes (the wide path) or dense in them.
  std::mt19937 rng(4141);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t len = 70 + rng() % 300;
    std::string text(len, 'x');
    for (char& ch : text) {
      const unsigned r = rng() % 16;
      ch = r < 2 ? '"' : r < 4 ? ',' : r == 4 && round % 3 == 0 ? '\\' : "abc:{}[] "[r % 9];
    }
    if (round % 3 == 1) text[63 + rng() % 3] = '\\';
    ASSERT_EQ(pieces_of(text), pieces_by_bytes(text)) << text;
  }
  for (const auto& d : clef_documents(200, 7)) ASSERT_EQ(pieces_of(d), pieces_by_bytes(d)) << d;
}

// A blob holding the given fragments, with its hit map written by hand (one bucket).
Bytes hand_blob(const std::vector<std::string>& frags) {
  ByteWriter region;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // hash, offset
  std::uint32_t off = 0;
  for (const auto& f : frags) {
    region.u16(static_cast<std::uint16_t>(f.size())).str(f);
    entries.emplace_back(murmur3_x86_32(f), off);
    off += static_cast<std::uint32_t>(f.size() + 2);
  }
  std::sort(entries.begin(), entries.end());
  ByteWriter map;
  const std::uint32_t e = static_cast<std::uint32_t>(entries.size());
  map.u32(4);
  for (std::uint32_t i = 0; i < e; ++i) map.u32(4 + 8 * e + 4 * i);
  for (auto& [h, o] : entries) map.u32(h);
  for (auto& [h, o] : entries) map.u32(o);
  Bytes blob = region.take();
  Bytes m = map.take();
  blob.insert(blob.end(), m.begin(), m.end());
  ByteWriter tail;
  tail.u32(static_cast<std::uint32_t>(m.size()));
  blob.insert(blob.end(), tail.bytes().begin(), tail.bytes().end());
  return blob;
}

// A stored value laid out by hand: the header with its length in two bytes, the chunks, then
// the CRC of the text they stand for.
Bytes hand_value(const Bytes& chunks, const std::string& text) {
  Bytes stored = ByteWriter().u8(0x8A).le(text.size(), 2).take();
  stored.insert(stored.end(), chunks.begin(), chunks.end());
  ByteWriter crc;
  crc.u32(crc32c(text.data(), text.size()));
  stored.insert(stored.end(), crc.bytes().begin(), crc.bytes().end());
  return stored;
}

TEST(Jz, HandWrittenVectors) {
  auto none = JzDictionary::empty();
  Bytes out;
  ASSERT_TRUE(jz_encode(none, {}, out).has_value());
  EXPECT_EQ(out, (Bytes{0x88, 0, 0, 0, 0}));
  Bytes back;
  ASSERT_TRUE(jz_decode(out, none, back).has_value());
  EXPECT_TRUE(back.empty());

  out.clear();
  ASSERT_TRUE(jz_encode(none, to_bytes("abc"), out).has_value());
  EXPECT_EQ(out, ByteWriter().u8(0x89).u8(3).u8(0x71).u8(3).str("abc").u32(0x364B3FB7).take());

  Bytes blob = hand_blob({"{\"a\":1,", "\"c\":3}"});
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict.has_value());
  const std::string text = "{\"a\":1,\"b\":2}";
  out.clear();
  ASSERT_TRUE(jz_encode(*dict, to_bytes(text), out).has_value());
  Bytes want = ByteWriter()
                   .u8(0x89)
                   .u8(13)
                   .u8(0xC0)
                   .u8(0x71)
                   .u8(6)
                   .str("\"b\":2}")
                   .u32(crc32c(text.data(), text.size()))
                   .take();
  EXPECT_EQ(out, want);
  back.clear();
  ASSERT_TRUE(jz_decode(out, *dict, back).has_value());
  EXPECT_EQ(to_string(back), text);

  // The second fragment sits at offset 9: one reference byte with a 1-byte offset.
  const std::string both = "{\"a\":1,\"c\":3}";
  out.clear();
  ASSERT_TRUE(jz_encode(*dict, to_bytes(both), out).has_value());
  EXPECT_EQ(out, ByteWriter()
                     .u8(0x89)
                     .u8(13)
                     .u8(0xC0)
                     .u8(0xC1)
                     .u8(9)
                     .u32(crc32c(both.data(), both.size()))
                     .take());

  // Readers accept any non-zero header byte, using its low 3 bits.
  Bytes odd = out;
  odd[0] = 0x01;
  back.clear();
  ASSERT_TRUE(jz_decode(odd, *dict, back).has_value());
  EXPECT_EQ(to_string(back), both);
}

// Values written by hand from the layout: references and inline runs of every length around the
// word sizes, near the start and the end of the value and of the dictionary, with integers of one
// to three bytes; then the same values cut and with a piece that runs past what is left.
TEST(Jz, HandWrittenPiecesOfEveryLengthDecode) {
  const std::vector<std::size_t> lengths = {0,  1,  7,  8,  15, 16, 17, 31,
                                            32, 33, 47, 48, 49, 64, 300};
  std::vector<std::string> frags;
  std::vector<std::uint32_t> offsets;
  std::uint32_t off = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string f;
    for (std::size_t k = 0; k < lengths[i]; ++k) f += static_cast<char>('a' + (i + k) % 26);
    offsets.push_back(off);
    off += static_cast<std::uint32_t>(f.size() + 2);
    frags.push_back(std::move(f));
  }
  const Bytes blob = hand_blob(frags);
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict.has_value());
  auto var = [](ByteWriter& w, std::uint8_t kind, std::uint64_t v, int width) {
    w.u8(static_cast<std::uint8_t>(kind | width)).le(v, width);
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    ByteWriter chunks;
    std::string want;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) {
      const std::size_t which = rng() % lengths.size();
      const int width = 1 + static_cast<int>(rng() % 3);
      if (rng() % 2) {
        var(chunks, 0xC0, offsets[which], offsets[which] < 256 || width > 1 ? width : 2);
        want += frags[which];
      } else {
        std::string run;
        for (std::size_t k = 0; k < lengths[which]; ++k) run += static_cast<char>('0' + rng() % 10);
        var(chunks, 0x70, run.size(), run.size() < 256 || width > 1 ? width : 2);
        chunks.str(run);
        want += run;
      }
    }
    Bytes value = ByteWriter().u8(0x8B).le(want.size(), 3).take();
    Bytes body = chunks.take();
    value.insert(value.end(), body.begin(), body.end());
    ByteWriter crc;
    crc.u32(crc32c(want.data(), want.size()));
    value.insert(value.end(), crc.bytes().begin(), crc.bytes().end());
    Bytes back;
    auto r = jz_decode(value, *dict, back);
    ASSERT_TRUE(r.has_value()) << r.error().full_message();
    ASSERT_EQ(to_string(back), want);
    // Into a buffer of exactly the decoded length, after bytes already held.
    std::string into = "held";
    JzDecoder d(*JzHeader::read(value, *dict));
    ASSERT_TRUE(d.read_value(into).has_value());
    ASSERT_EQ(into, "held" + want);
    for (std::size_t cut = 0; cut < value.size(); ++cut) {
      Bytes part;
      ASSERT_FALSE(jz_decode(std::span(value).first(cut), *dict, part).has_value());
    }
  }
  // A reference past the dictionary, a fragment longer than what is left of the value, an inline
  // run longer than the value, and an unknown chunk kind.
  const std::uint32_t of64 = offsets[13];
  const struct {
    Bytes chunks;
    std::uint64_t len;
    const char* message;
  } bad[] = {
      {ByteWriter().u8(0xC2).u16(static_cast<std::uint16_t>(off - 1)).u32(0).take(), 4,
       "jz failed to decompress dictionary chunk: the compressed payload is corrupted"},
      {ByteWriter().u8(0xC2).u16(static_cast<std::uint16_t>(of64)).u32(0).take(), 63,
       "jz failed to decompress dictionary chunk: the compressed payload is corrupted"},
      {ByteWriter().u8(0x71).u8(20).str(std::string(20, 'x')).u32(0).take(), 19,
       "jz failed to decompress inline chunk: the compressed payload is corrupted"},
      {ByteWriter().u8(0x71).u8(20).str(std::string(19, 'x')).u32(0).take(), 20,
       "jz failed to decompress inline chunk: the compressed payload is corrupted"},
      {ByteWriter().u8(0x51).u8(1).u32(0).take(), 1,
       "jz failed to decompress chunk header: the compressed payload is corrupted"},
  };
  for (const auto& b : bad) {
    Bytes value = ByteWriter().u8(0x8A).le(b.len, 2).take();
    value.insert(value.end(), b.chunks.begin(), b.chunks.end());
    auto h = JzHeader::read(value, *dict);
    ASSERT_TRUE(h.has_value()) << b.message;
    JzDecoder d(std::move(*h));
    Bytes back;
    auto r = d.read_value(back);
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_EQ(r.error().full_message(), b.message);
    EXPECT_TRUE(back.empty());
  }
}

// Short pieces decode the same whether the decoder copies them whole or byte-exact: at the end of
// the dictionary's fragments, at the end of the stored value (an inline run before the checksum),
// into a buffer of exactly the value's length and after bytes already held. The dictionary, the
// value and the buffer each lie in an allocation of their own length, so that a copy reading or
// writing past one is caught.
TEST(Jz, ShortPiecesNearEveryEndDecode) {
  const std::vector<std::string> frags = {"ab", std::string(33, 'm'), "c", "xyz"};
  const Bytes blob_bytes = hand_blob(frags);
  const auto blob = std::make_unique<std::uint8_t[]>(blob_bytes.size());
  std::memcpy(blob.get(), blob_bytes.data(), blob_bytes.size());
  auto dict = load_dictionary(std::span<const std::uint8_t>(blob.get(), blob_bytes.size()));
  ASSERT_TRUE(dict.has_value());
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t off = 0; const std::string& f : frags) {
    offsets.push_back(off);
    off += static_cast<std::uint32_t>(f.size() + 2);
  }
  // Each case: references (by fragment) and inline runs (as text), in order.
  const std::vector<std::vector<std::variant<std::size_t, std::string>>> cases = {
      {std::size_t{3}},
      {std::string("q"), std::size_t{3}},
      {std::size_t{1}, std::size_t{3}, std::string("tail")},
      {std::string(40, 'r'), std::size_t{2}, std::string("s")},
      {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{1}},
      {std::string(31, 'u'), std::string(1, 'v')},
  };
  for (const auto& pieces : cases) {
    ByteWriter chunks;
    std::string want;
    for (const auto& piece : pieces) {
      if (const std::size_t* f = std::get_if<std::size_t>(&piece)) {
        chunks.u8(0xC1).le(offsets[*f], 1);
        want += frags[*f];
      } else {
        const std::string& run = std::get<std::string>(piece);
        chunks.u8(0x71).le(run.size(), 1).str(run);
        want += run;
      }
    }
    const Bytes stored = hand_value(chunks.take(), want);
    const auto value = std::make_unique<std::uint8_t[]>(stored.size());
    std::memcpy(value.get(), stored.data(), stored.size());
    const std::span<const std::uint8_t> in(value.get(), stored.size());

    Bytes back;
    auto r = jz_decode(in, *dict, back);
    ASSERT_TRUE(r.has_value()) << r.error().full_message();
    EXPECT_EQ(to_string(back), want);
    std::string held = "held";
    ASSERT_TRUE(JzDecoder(*JzHeader::read(in, *dict)).read_value(held).has_value());
    EXPECT_EQ(held, "held" + want);
    const auto exact = std::make_unique<std::uint8_t[]>(want.size());
    auto n = JzDecoder(*JzHeader::read(in, *dict))
                 .read_for_reader(std::span<std::uint8_t>(exact.get(), want.size()));
    ASSERT_TRUE(n.has_value()) << n.error().full_message();
    ASSERT_EQ(*n, want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exact.get()), want.size()), want);
  }
}

// The last chunks' integers of every width (0 to 7 bytes, leading zero bytes allowed) decode
// after inline runs of every short length, so that an integer's bytes lie near the start and the
// end of the chunks; and references decode from fragments that lie in no blob (in an allocation of
// their own length), so that a copy reading past them is caught. Every cut and every flipped bit
// is an error value or, where the flip is harmless, the same text.
TEST(Jz, LastChunkIntegersOfEveryWidthDecode) {
  const std::vector<std::string> frags = {"{\"a\":1,", std::string(40, 'k'), "}"};
  const Bytes region_bytes = [&] {
    ByteWriter w;
    for (const std::string& f : frags) w.u16(static_cast<std::uint16_t>(f.size())).str(f);
    return w.take();
  }();
  const auto region = std::make_unique<std::uint8_t[]>(region_bytes.size());
  std::memcpy(region.get(), region_bytes.data(), region_bytes.size());
  JzDictionary bare;
  bare.fragments = std::span<const std::uint8_t>(region.get(), region_bytes.size());
  const Bytes blob_bytes = hand_blob(frags);
  const auto blob = std::make_unique<std::uint8_t[]>(blob_bytes.size());
  std::memcpy(blob.get(), blob_bytes.data(), blob_bytes.size());
  auto loaded = load_dictionary(std::span<const std::uint8_t>(blob.get(), blob_bytes.size()));
  ASSERT_TRUE(loaded.has_value());
  const std::uint32_t offsets[] = {
      0, static_cast<std::uint32_t>(frags[0].size() + 2),
      static_cast<std::uint32_t>(frags[0].size() + frags[1].size() + 4)};
  std::mt19937 rng(5);
  for (int width = 0; width <= 7; ++width) {
    for (std::size_t run = 0; run <= 12; ++run) {
      for (const std::size_t last : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        // Width 0 stands for offset 0 alone.
        const std::size_t f = width == 0 ? 0 : last;
        ByteWriter chunks;
        std::string want;
        if (run != 0) {
          const std::string text(run, static_cast<char>('0' + run % 10));
          chunks.u8(0x71).le(run, 1).str(text);
          want += text;
        }
        chunks.u8(static_cast<std::uint8_t>(0xC0 | width)).le(offsets[f], width);
        want += frags[f];
        const Bytes stored = hand_value(chunks.take(), want);
        const auto value = std::make_unique<std::uint8_t[]>(stored.size());
        std::memcpy(value.get(), stored.data(), stored.size());
        const std::span<const std::uint8_t> in(value.get(), stored.size());
        for (const JzDictionary* dict : {&bare, &*loaded}) {
          Bytes back;
          auto r = jz_decode(in, *dict, back);
          ASSERT_TRUE(r.has_value()) << r.error().full_message();
          ASSERT_EQ(to_string(back), want) << width << " " << run;
          std::vector<std::uint8_t> reused(3, 0xEE);
          auto n = jz_decode_reusing(in, *dict, reused);
          ASSERT_TRUE(n.has_value());
          ASSERT_EQ(std::string(reinterpret_cast<const char*>(reused.data()), *n), want);
          for (std::size_t cut = 0; cut < in.size(); ++cut) {
            const auto part = std::make_unique<std::uint8_t[]>(cut);
            std::memcpy(part.get(), in.data(), cut);
            ASSERT_FALSE(
                jz_decode(std::span<const std::uint8_t>(part.get(), cut), *dict, back).has_value());
          }
          for (int i = 0; i < 24; ++i) {
            Bytes flipped(in.begin(), in.end());
            flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            Bytes again;
            if (jz_decode(flipped, *dict, again)) EXPECT_EQ(to_string(again), want);
          }
        }
      }
    }
  }
}

TEST(Jz, ClefRoundTripsAndCompresses) {
  auto docs = clef_documents(3000, 1);
  std::vector<std::string> train(docs.begin(), docs.begin() + 2000);
  Bytes blob = train_dictionary(train);
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict.has_value());
  std::size_t raw = 0, packed = 0;
  for (std::size_t i = 2000; i < docs.size(); ++i) {
    Bytes out;
    auto n = jz_encode(*dict, to_bytes(docs[i]), out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, out.size());
    raw += docs[i].size();
    packed += out.size();
    Bytes back;
    auto r = jz_decode(out, *dict, back);
    ASSERT_TRUE(r.has_value()) << r.error().full_message();
    ASSERT_EQ(to_string(back), docs[i]);
  }
  EXPECT_LT(packed * 10, raw * 8) << packed << " of " << raw;  // repeated members are shared
}

// `jz_encode` writes as it cuts; the writers' plan sizes the value first. Both must store the same
// bytes, also where references take more room than the pieces they replace (one-byte fragments
// at two-byte offsets), which makes the one-pass encoder grow its output as it goes.
TEST(Jz, OnePassEncodingStoresWhatThePlanStores) {
  auto docs = clef_documents(600, 3);
  const Bytes trained = train_dictionary({docs.begin(), docs.begin() + 400});
  const Bytes wide = hand_blob({std::string(300, 'p'), ",", "1,", "\"x\":1,"});
  struct Case {
    const char* name;
    const Bytes* blob;
    std::vector<std::string> texts;
  } cases[] = {
      {"trained on events", &trained, {docs.begin() + 400, docs.end()}},
      {"references wider than their pieces",
       &wide,
       {std::string(200, ','), "[" + std::string(100, ',') + "1,1,2]", ",", "",
        "{\"x\":1,\"y\":2}"}},
      {"no dictionary", nullptr, {"", "a,b", docs[0]}},
  };
  for (const auto& c : cases) {
    Result<JzDictionary> dict = JzDictionary::empty();
    if (c.blob) dict = load_dictionary(*c.blob);
    ASSERT_TRUE(dict.has_value()) << c.name;
    for (const auto& text : c.texts) {
      const Bytes in = to_bytes(text);
      Bytes one_pass = {0xEE};  // appended after what is there
      auto n = jz_encode(*dict, in, one_pass);
      ASSERT_TRUE(n.has_value()) << c.name;
      EXPECT_EQ(*n + 1, one_pass.size());
      JzPlan plan = JzPlan::build(*dict, in);
      Bytes planned(plan.size() + 1, 0xEE);
      ASSERT_TRUE(plan.write(std::span(planned).subspan(1)).has_value());
      ASSERT_EQ(one_pass, planned) << c.name << ": " << text;
      Bytes back;
      ASSERT_TRUE(jz_decode(std::span(one_pass).subspan(1), *dict, back).has_value());
      EXPECT_EQ(to_string(back), text) << c.name;
    }
  }
}

// A blob of the given region bytes with a one-bucket hit map of the given entries, each a hash
// and its values in order (ascending hashes).
Bytes blob_with_map(const Bytes& region,
                    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& e) {
  ByteWriter map;
  map.u32(4);
  std::uint32_t at = 4 + 8 * static_cast<std::uint32_t>(e.size());
  for (const auto& [h, values] : e) {
    map.u32(at);
    at += 4 * static_cast<std::uint32_t>(values.size());
  }
  for (const auto& [h, values] : e) map.u32(h);
  for (const auto& [h, values] : e)
    for (std::uint32_t v : values) map.u32(v);
  Bytes blob = region;
  Bytes m = map.take();
  blob.insert(blob.end(), m.begin(), m.end());
  Bytes tail = ByteWriter().u32(static_cast<std::uint32_t>(m.size())).take();
  blob.insert(blob.end(), tail.begin(), tail.end());
  return blob;
}

// The encoder's flat table answers every piece as the hit map does, also where the map lists one
// text twice, points inside a fragment, files a fragment under another text's hash, saturates, or
// points past the region; and the values it encodes are those of the hit map's lookup.
TEST(JzFinder, AnswersAndEncodesAsTheHitMap) {
  auto docs = clef_documents(700, 11);
  const Bytes trained = train_dictionary({docs.begin(), docs.begin() + 400});
  const Bytes twice = hand_blob({"\"a\":1,", "\"b\":2,", "\"a\":1,", "\"c\":3}"});
  // The fragment at 0 holds "\x06\x00hello,zz": at offset 2 lie a length and "hello,".
  const Bytes nested_region = ByteWriter().u16(10).u16(6).str("hello,").str("zz").take();
  const std::string outer = std::string("\x06\x00hello,zz", 10);
  const Bytes nested = blob_with_map(nested_region, [&] {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> e = {
        {murmur3_x86_32(outer), {0}}, {murmur3_x86_32("hello,"), {2}}};
    std::sort(e.begin(), e.end());
    return e;
  }());
  const Bytes odd_region =
      ByteWriter().u16(6).str("\"x\":1,").u16(6).str("\"y\":2,").u16(6).str("\"z\":3,").take();
  const Bytes odd = blob_with_map(odd_region, [&] {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> e = {
        {murmur3_x86_32("\"x\":1,"), {8}},                     // the hash of another text
        {murmur3_x86_32("\"y\":2,"), {kDiskMapSaturated, 8}},  // saturated first
        {murmur3_x86_32("\"z\":3,"), {999, 3, 16}},            // past the region, mid-fragment
    };
    std::sort(e.begin(), e.end());
    return e;
  }());
  const Bytes damaged = ByteWriter().u16(6).str("\"x\":1,").u32(100).u32(0).u32(8).take();
  // One entry whose run starts at byte 13 of the map: the word there (0, the fragment) appears at
  // no multiple of 4.
  const Bytes odd_run = [] {
    Bytes map = ByteWriter()
                    .u32(4)
                    .u32(13)
                    .u32(murmur3_x86_32("\"x\":1,"))
                    .u8(0xAA)
                    .u32(0)
                    .u8(0xBB)
                    .u8(0xBB)
                    .u8(0xBB)
                    .take();
    Bytes blob = ByteWriter().u16(6).str("\"x\":1,").take();
    blob.insert(blob.end(), map.begin(), map.end());
    Bytes tail = ByteWriter().u32(static_cast<std::uint32_t>(map.size())).take();
    blob.insert(blob.end(), tail.begin(), tail.end());
    return blob;
  }();
  struct Case {
    const char* name;
    const Bytes* blob;
    std::size_t found;  // the pieces the table holds
  } cases[] = {
      {"trained on events", &trained, 0},  {"one text twice", &twice, 3},
      {"inside a fragment", &nested, 2},   {"odd entries", &odd, 1},
      {"damaged hit map", &damaged, 0},    {"no dictionary", nullptr, 0},
      {"run at an odd byte", &odd_run, 1},
  };
  std::vector<std::string> texts(docs.begin() + 400, docs.end());
  texts.insert(texts.end(), {"{\"a\":1,\"b\":2,\"a\":1,\"c\":3}", "hello,hello,zz", outer + ",",
                             "\"x\":1,\"y\":2,\"z\":3,", "\"z\":3,\"x\":1,", "", ",,"});
  for (const auto& c : cases) {
    Result<JzDictionary> dict = JzDictionary::empty();
    if (c.blob) dict = load_dictionary(*c.blob);
    ASSERT_TRUE(dict.has_value()) << c.name;
    const JzFinder finder(*dict);
    if (c.found != 0) EXPECT_EQ(finder.size(), c.found) << c.name;
    std::size_t hits = 0;
    for (const auto& text : texts) {
      for (const auto& piece : pieces_of(text)) {
        const Bytes p = to_bytes(piece);
        const auto want = dict->find(p, murmur3_x86_32(piece));
        ASSERT_EQ(finder.find(p), want) << c.name << ": " << piece;
        hits += want.has_value();
      }
      const Bytes in = to_bytes(text);
      Bytes by_map = {0xEE}, by_table = {0xEE};
      ASSERT_TRUE(jz_encode(*dict, in, by_map).has_value()) << c.name;
      ASSERT_TRUE(jz_encode(finder, in, by_table).has_value()) << c.name;
      ASSERT_EQ(by_table, by_map) << c.name << ": " << text;
      DictionaryTrainer a, b;
      JzPlan planned = JzPlan::build_training(finder, a, in);
      Bytes written(planned.size());
      ASSERT_TRUE(planned.write(written).has_value());
      ASSERT_EQ(written, Bytes(by_map.begin() + 1, by_map.end())) << c.name << ": " << text;
      EXPECT_EQ(JzPlan::build_training(*dict, b, in).size(), planned.size());
      EXPECT_EQ(a.observed(), b.observed());
      EXPECT_EQ(a.entry_count(), b.entry_count());
    }
    if (c.blob != nullptr && c.blob != &damaged) EXPECT_GT(hits, 0u) << c.name;
  }
}

// Pieces that share a dictionary piece's length and last eight bytes but not its head, or its
// head but not its end, at lengths on both sides of the shortest filtered one, and among a
// thousand pieces in the table: each is answered as the hit map answers it.
TEST(JzFinder, PiecesAlikeAtTheirEndAreAnsweredAsTheHitMap) {
  std::vector<std::string> frags = {"\"a\":12,", "\"ab\":12,", "\"abc\":12,",
                                    "\"Path\":\"/api/items/17\","};
  for (int i = 0; i < 1000; ++i) frags.push_back("\"k" + std::to_string(i) + "\":\"v\",");
  const Bytes blob = hand_blob(frags);
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict.has_value());
  const JzFinder finder(*dict);
  // Lengths 7, 8 and 9 about the shortest filtered piece; then the same end, another head.
  std::vector<std::string> probes = {
      "\"a\":12,",   "\"b\":12,",   "\"ab\":12,",   "\"xy\":12,", "\"abc\":12,",
      "\"xyz\":12,", "\"abc\":13,", "\"abcd\":12,", "",           ","};
  for (const char* name : {"Path", "Host", "Pat"})
    for (const char* end : {"17", "18", "170"})
      probes.push_back("\"" + std::string(name) + "\":\"/api/items/" + end + "\",");
  for (int i = 0; i < 1200; ++i) probes.push_back("\"k" + std::to_string(i) + "\":\"v\",");
  for (int i = 0; i < 1000; ++i) probes.push_back("\"j" + std::to_string(i) + "\":\"v\",");
  std::size_t hits = 0;
  for (const std::string& piece : probes) {
    const Bytes p = to_bytes(piece);
    const auto want = dict->find(p, murmur3_x86_32(piece));
    ASSERT_EQ(finder.find(p), want) << piece;
    hits += want.has_value();
  }
  EXPECT_EQ(hits, 4u + 1000u);
}

// The table holds exactly the answers of the hit map's words (each word that points at a fragment
// the map's lookup answers with that word) also when the map is damaged: bucket starts, run
// offsets, keys and values overwritten with offsets into the map, its bucket table and the
// region, aligned or not, so that runs overlap, reach into other buckets or past the end.
TEST(JzFinder, HoldsEveryAnswerOfADamagedHitMap) {
  // Members seen often enough to be kept, a few hundred of them: a map of dozens of buckets.
  std::vector<std::string> docs;
  for (int round = 0; round < 6; ++round)
    for (int i = 0; i < 300; ++i)
      docs.push_back("{\"member" + std::to_string(i) + "\":\"value " + std::to_string(i * 7) +
                     "\"}");
  const Bytes trained = train_dictionary(docs);
  const std::uint32_t h = load_u32_le(trained.data() + trained.size() - 4);
  const std::size_t map_at = trained.size() - 4 - h;
  ASSERT_GT(load_u32_le(trained.data() + map_at) / 4, 16u);
  std::mt19937 rng(23);
  for (int round = 0; round < 200; ++round) {
    Bytes blob = trained;
    const int changes = round == 0 ? 0 : 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = map_at + 4 * (rng() % (h / 4));
      std::uint32_t v = 0;
      switch (rng() % 4) {
        case 0: v = static_cast<std::uint32_t>(rng() % (h + 8)); break;            // anywhere
        case 1: v = static_cast<std::uint32_t>(4 * (rng() % (h / 4 + 2))); break;  // a word
        case 2: v = static_cast<std::uint32_t>(rng() % map_at); break;             // the region
        default: v = static_cast<std::uint32_t>(rng()); break;
      }
      std::memcpy(blob.data() + at, &v, 4);
    }
    auto dict = load_dictionary(blob);
    ASSERT_TRUE(dict.has_value());
    const JzFinder finder(*dict);
    const std::span<const std::uint8_t> region = dict->fragments;
    const auto fragment = [&](std::uint64_t o) -> std::optional<std::span<const std::uint8_t>> {
      if (o + 2 > region.size() || o + 2 + load_u16_le(region.data() + o) > region.size())
        return std::nullopt;
      return region.subspan(o + 2, load_u16_le(region.data() + o));
    };
    const auto map_answer = [&](std::span<const std::uint8_t> piece) {
      return dict->find(piece, murmur3_x86_32(piece.data(), piece.size(), 0));
    };
    // What the table must hold, asked of every word of the map.
    std::map<std::uint32_t, Bytes> answers;
    for (std::size_t at = 0; dict->bucket_count != 0 && at + 4 <= dict->hit_map.size(); at += 4) {
      const std::uint32_t w = load_u32_le(dict->hit_map.data() + at);
      const auto frag = fragment(w);
      if (frag && !frag->empty() && map_answer(*frag) == w)
        answers.emplace(w, Bytes(frag->begin(), frag->end()));
    }
    EXPECT_EQ(finder.size(), answers.size()) << "round " << round;
    for (const auto& [w, piece] : answers) ASSERT_EQ(finder.find(piece), w) << "round " << round;
    // Every other fragment the region holds, at any offset, is answered as the map answers it.
    for (std::uint64_t o = 0; o < region.size(); ++o) {
      if (const auto frag = fragment(o)) {
        ASSERT_EQ(finder.find(*frag), map_answer(*frag)) << "round " << round << " offset " << o;
      }
    }
  }
}

TEST(Jz, HeaderAndLengthGuard) {
  auto none = JzDictionary::empty();
  struct Case {
    const char* name;
    Bytes stored;
    std::string message;
  } cases[] = {
      {"empty", {}, "jz failed to read vlen: the input is truncated"},
      {"zeroed", {0x00, 1, 2, 3, 4}, "the compressed header is zeroed"},
      {"length bytes missing", {0x8A, 1}, "jz failed to read var64: the input is truncated"},
      // CRC only, but a length from 1 to 128 that passes the guard: decoding reports the length.
      {"length 1 no chunks",
       {0x89, 1, 0, 0, 0, 0},
       "jz failed to decompress value: the decompressed length 0 does not match the expected "
       "length 1"},
      {"length 128 no chunks",
       {0x89, 128, 0, 0, 0, 0},
       "jz failed to decompress value: the decompressed length 0 does not match the expected "
       "length 128"},
      {"length 129 no chunks",
       {0x89, 129, 0, 0, 0, 0},
       "the compressed header reported a length of 129, but the actual length computed was 0"},
      {"huge length", ByteWriter().u8(0x8F).le(0xFFFFFFFFFFFFFF, 7).u32(0).take(),
       "the compressed header reported a length of 72057594037927935, but the actual length "
       "computed was 0"},
      {"truncated crc", {0x88, 0, 0, 0}, "jz failed to read crc: the input is truncated"},
      {"run into crc",
       {0x89, 1, 0x71, 1, 'x', 0, 0},
       "jz failed to decompress inline chunk: the compressed payload is corrupted"},
      {"bad chunk byte",
       {0x89, 1, 0x50, 1, 'x', 0, 0, 0, 0},
       "jz failed to decompress chunk header: the compressed payload is corrupted"},
      {"run past crc",
       {0x89, 1, 0x71, 9, 'x', 0, 0, 0, 0},
       "jz failed to decompress inline chunk: the compressed payload is corrupted"},
      {"run longer than declared",
       {0x89, 1, 0x71, 2, 'x', 'y', 0, 0, 0, 0},
       "jz failed to decompress inline chunk: the compressed payload is corrupted"},
      {"reference without dictionary",
       {0x89, 1, 0xC0, 0, 0, 0, 0},
       "jz failed to decompress dictionary chunk: the compressed payload is corrupted"},
  };
  for (const auto& c : cases) {
    Bytes out = {7};
    auto r = jz_decode(c.stored, none, out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().full_message(), c.message) << c.name;
    EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(out, Bytes{7}) << c.name;  // length unchanged on failure
  }
  // A declared length of 1000 with 10 chunk bytes is scanned; 320 with 10 is not.
  Bytes ten = ByteWriter().u8(0x71).u8(5).str("hello").u32(0).take();
  ASSERT_EQ(ten.size(), 11u);
  ten.pop_back();
  Bytes scanned = ByteWriter().u8(0x8A).u16(1000).raw(ten).take();
  auto h1 = JzHeader::read(scanned, none);
  ASSERT_FALSE(h1.has_value());
  EXPECT_NE(h1.error().message().find("reported a length of 1000"), std::string::npos);
  Bytes unscanned = ByteWriter().u8(0x8A).u16(320).raw(ten).take();
  EXPECT_TRUE(JzHeader::read(unscanned, none).has_value());
}

TEST(Jz, ScanLengthAndFragmentErrors) {
  Bytes blob = hand_blob({"{\"a\":1,"});
  auto dict = *load_dictionary(blob);
  EXPECT_EQ(*jz_scan_length(dict, ByteWriter().u8(0xC0).u8(0x71).u8(2).str("xy").u32(0).take()),
            9u);
  auto bad = jz_scan_length(dict, ByteWriter().u8(0xC1).u8(8).u32(0).take());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full_message(),
            "jz failed to read dictionary fragment: the index 8 points to a truncated fragment");
  auto bad_len = jz_scan_length(dict, ByteWriter().u8(0xC1).u8(1).u32(0).take());
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_EQ(bad_len.error().full_message(),
            "jz failed to read dictionary fragment: the index 1 and length 31488 point to a "
            "truncated fragment");
  auto bad_byte = jz_scan_length(dict, ByteWriter().u8(0x5A).u32(0).take());
  EXPECT_EQ(bad_byte.error().full_message(), "jz failed to scan chunk header: invalid byte 58");
  auto bad_run = jz_scan_length(dict, ByteWriter().u8(0x71).u8(9).u32(0).take());
  EXPECT_EQ(
      bad_run.error().full_message(),
      "jz failed to scan uncompressed fragment: the decompressed payload length is corrupted");
}

TEST(Jz, FlippedBitInInlineRunIsChecksumMismatch) {
  auto none = JzDictionary::empty();
  Bytes out;
  ASSERT_TRUE(jz_encode(none, to_bytes("{\"x\":12345}"), out).has_value());
  out[5] ^= 0x04;
  Bytes back;
  auto r = jz_decode(out, none, back);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(
      r.error().full_message().find("jz failed to decompressing value: the decompressed checksum"),
      std::string::npos);
  ASSERT_NE(r.error().detail<JzError>(), nullptr);
  EXPECT_EQ(r.error().detail<JzError>()->op, "decompressing value");
}

TEST(Jz, TruncatedAndCorruptedValuesNeverCrash) {
  auto docs = clef_documents(300, 2);
  Bytes blob = train_dictionary(docs);
  auto dict = *load_dictionary(blob);
  std::mt19937 rng(4);
  for (int d = 0; d < 20; ++d) {
    Bytes out;
    ASSERT_TRUE(jz_encode(dict, to_bytes(docs[d]), out).has_value());
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
      Bytes back;
      EXPECT_FALSE(jz_decode(std::span(out).first(cut), dict, back).has_value());
    }
    for (int i = 0; i < 200; ++i) {
      Bytes c = out;
      c[rng() % c.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      Bytes back;
      auto r = jz_decode(c, dict, back);
      if (r) {
        EXPECT_EQ(to_string(back), docs[d]);  // only a harmless flip (e.g. header high bits)
      }
    }
  }
}

// Decoding into a reused buffer gives the text the appending decoder gives, whatever the buffer
// held before (a longer value's bytes, or none), and the same error for every truncated or
// corrupted value.
TEST(Jz, DecodingIntoAReusedBufferMatchesTheAppendingDecoder) {
  auto docs = clef_documents(400, 7);
  Bytes blob = train_dictionary(docs);
  auto dict = *load_dictionary(blob);
  // Long and short values in turn, so that the buffer holds stale bytes past most values.
  docs.push_back(std::string(5000, ' ') + "{}");
  docs.push_back("{}");
  docs.push_back("");
  std::vector<Bytes> stored;
  for (const auto& d : docs) {
    Bytes out;
    ASSERT_TRUE(jz_encode(dict, to_bytes(d), out).has_value());
    stored.push_back(std::move(out));
  }
  Bytes buffer(3, 0xAB);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t at = round == 0 ? i : stored.size() - 1 - i;
      Bytes want;
      ASSERT_TRUE(jz_decode(stored[at], dict, want).has_value());
      auto len = jz_decode_reusing(stored[at], dict, buffer);
      ASSERT_TRUE(len.has_value()) << len.error().full_message();
      ASSERT_LE(*len, buffer.size());
      EXPECT_EQ(to_string(std::span(buffer).first(*len)), to_string(want)) << at;
    }
  }
  std::mt19937 rng(11);
  const auto same_answer = [&](std::span<const std::uint8_t> value) {
    Bytes want;
    auto a = jz_decode(value, dict, want);
    auto b = jz_decode_reusing(value, dict, buffer);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(to_string(std::span(buffer).first(*b)), to_string(want));
    } else {
      EXPECT_EQ(a.error().full_message(), b.error().full_message());
    }
  };
  for (std::size_t d = 0; d < 30; ++d) {
    for (std::size_t cut = 0; cut < stored[d].size(); ++cut)
      same_answer(std::span(stored[d]).first(cut));
    for (int i = 0; i < 100; ++i) {
      Bytes c = stored[d];
      c[rng() % c.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      same_answer(c);
    }
  }
}

TEST(JzDictionary, LoaderRules) {
  for (std::size_t n = 0; n < 4; ++n) {
    Bytes b(n, 0);
    auto r = load_dictionary(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_message(),
              "jz failed to reading dictionary hitmap length: the input has been truncated");
  }
  auto bad = load_dictionary(ByteWriter().u8(1).u32(2).take());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full_message(),
            "jz failed to load dictionary: the length of the dictionary hitmap is invalid");
  // An empty hit map: loads, misses every lookup, and values are stored inline only.
  Bytes region_only = ByteWriter().u16(7).str("{\"a\":1,").u32(0).take();
  auto d = load_dictionary(region_only);
  ASSERT_TRUE(d.has_value());
  Bytes piece = to_bytes("{\"a\":1,");
  EXPECT_FALSE(d->find(piece, murmur3_x86_32("{\"a\":1,")).has_value());
  Bytes out;
  ASSERT_TRUE(jz_encode(*d, to_bytes("{\"a\":1,\"b\":2}"), out).has_value());
  EXPECT_EQ(out[2], 0x71);
  // Malformed hit maps inside a valid length: lookups miss, no error.
  for (std::uint32_t first : {0u, 3u, 100u}) {
    Bytes b = ByteWriter().u32(first).u32(0).u32(8).take();
    auto m = load_dictionary(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->find(piece, 0).has_value());
  }
}

TEST(JzDictionary, EmptyTrainerWritesPlaceholderMap) {
  DictionaryTrainer t;
  Bytes blob;
  ASSERT_EQ(*write_dictionary(t, 1000, 0, blob), 16u);
  EXPECT_EQ(blob, ByteWriter().u32(4).u32(12).u32(0).u32(12).take());
  auto d = load_dictionary(blob);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bucket_count, 1u);
  EXPECT_FALSE(d->find({}, 0).has_value());
}

TEST(DictionaryTrainer, PromotionAndCounts) {
  DictionaryTrainer t;
  const std::string piece = "\"Name\":\"x\",";  // 11 bytes
  for (int i = 0; i < 3; ++i) t.observe(piece);
  ASSERT_NE(t.find(piece), nullptr);
  EXPECT_FALSE(t.find(piece)->promoted);
  EXPECT_EQ(t.pending(), 1u);
  t.observe(piece);
  EXPECT_TRUE(t.find(piece)->promoted);
  EXPECT_EQ(t.find(piece)->count, 4u);
  EXPECT_EQ(t.find(piece)->hash, murmur3_x86_32(piece));
  t.observe(piece);
  EXPECT_EQ(t.find(piece)->count, 5u);
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_EQ(t.promoted(), 1u);
  EXPECT_EQ(t.observed(), 55u);
  EXPECT_EQ(t.coverage(), 100u);

  // Too short and too long pieces are not counted but their bytes are observed.
  t.observe(std::string(9, 'a'));
  t.observe(std::string(65536, 'b'));
  EXPECT_EQ(t.find(std::string(9, 'a')), nullptr);
  EXPECT_EQ(t.observed(), 55u + 9 + 65536);
  EXPECT_EQ(t.coverage(), 55u * 100 / (55 + 9 + 65536));

  // Scores with the default exponents.
  EXPECT_EQ(t.score(11, 5), (11u - 6) * 5 - 13);
  EXPECT_EQ(t.score(10, 1), 0u);
  EXPECT_EQ(t.score(2000, 2), (1024u - 6) * 2 - 2002);
  EXPECT_EQ(DictionaryTrainer::density(12, 10), 1024u);
}

// Pieces of every length up to past the inline keys, each beside one that differs from it in a
// single byte at every position: the two are counted apart, and copies of one in other storage
// are counted as it.
TEST(DictionaryTrainer, PiecesDifferingInOneByteAreCountedApart) {
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string base;
    for (std::size_t k = 0; k < n; ++k) base += static_cast<char>('A' + k % 23);
    for (std::size_t at = 0; at < n; ++at) {
      DictionaryTrainer t;
      t.min_len = 1;
      std::string other = base;
      other[at] = static_cast<char>(other[at] ^ 0x20);
      for (int i = 0; i < 3; ++i) t.observe(std::string(base));
      t.observe(other);
      ASSERT_EQ(t.entry_count(), 2u) << n << " " << at;
      ASSERT_NE(t.find(std::string(base)), nullptr);
      EXPECT_EQ(t.find(std::string(base))->sightings, 3u) << n << " " << at;
      ASSERT_NE(t.find(other), nullptr);
      EXPECT_EQ(t.find(other)->sightings, 1u) << n << " " << at;
    }
  }
}

TEST(DictionaryTrainer, FactoryDefaults) {
  auto plain = make_dictionary_trainer(false);
  ASSERT_NE(plain.trainer, nullptr);
  const DictionaryTrainer& t = plain.trainer->trainer;
  EXPECT_EQ(t.min_len, 10u);
  EXPECT_EQ(t.capacity, 10000u);
  EXPECT_EQ(t.retain, 0.5);
  EXPECT_EQ(t.promote_after, 4);
  EXPECT_EQ(t.length_cap, 1024);
  EXPECT_EQ(t.count_cap, 65535);
  EXPECT_EQ(plain.settings.min_file_size, 0x100000u);
  EXPECT_EQ(plain.settings.min_coverage, 10u);
  EXPECT_EQ(plain.settings.dictionary_percent, 10u);
  EXPECT_FALSE(plain.settings.use_expected_size);
  auto flagged = make_dictionary_trainer(true);
  EXPECT_EQ(flagged.settings.dictionary_percent, 30u);
  EXPECT_TRUE(flagged.settings.use_expected_size);
}

TEST(DictionaryTrainer, HalvingAndPruning) {
  DictionaryTrainer t;
  const std::string piece = "0123456789";
  for (int i = 0; i < 10; ++i) t.observe(piece);
  EXPECT_EQ(t.find(piece)->count, 10u);
  // Push observed past the halving point with large unique pieces (too long to be counted).
  const std::string big(65536, 'z');
  std::uint64_t crossings = 0;
  std::uint64_t last = t.observed();
  while (crossings < 1) {
    t.observe(big);
    if (t.observed() < last) ++crossings;
    last = t.observed();
  }
  EXPECT_EQ(t.find(piece)->count, 5u);
  EXPECT_LT(t.observed(), kTrainerObservedHalvingPoint);

  DictionaryTrainer small;
  small.capacity = 4;
  for (int i = 0; i < 4; ++i) small.observe("seen-twice-" + std::to_string(i));
  for (int i = 0; i < 4; ++i) small.observe("seen-twice-" + std::to_string(i));
  small.observe("single-one-a");  // pending = 5 > capacity on the next new piece
  small.observe("single-one-b");
  EXPECT_LE(small.pending(), 3u);  // half of 5 kept (only pieces seen twice), then the new one
  EXPECT_NE(small.find("single-one-b"), nullptr);
}

// Pieces around the length a key keeps in place (shorter, equal, longer) learn exactly what the
// trainer's rules say: a model of those rules over an ordered map, without pruning.
TEST(DictionaryTrainer, LearnsWhatItsRulesSay) {
  struct Model {
    bool promoted = false;
    std::uint32_t seen = 0;
  };
  std::map<std::string, Model> model;
  std::uint64_t model_observed = 0;
  DictionaryTrainer t;
  std::mt19937 rng(7);
  std::vector<std::string> pool;
  for (std::size_t len : {5, 9, 10, 20, 35, 36, 37, 64, 300}) {
    for (int k = 0; k < 6; ++k) pool.push_back(std::string(len, char('a' + k)));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string& piece = pool[rng() % pool.size()];
    t.observe(piece);
    model_observed += piece.size();
    if (piece.size() < t.min_len) continue;
    Model& m = model[piece];
    ++m.seen;
    if (m.seen >= t.promote_after) m.promoted = true;
  }
  EXPECT_EQ(t.observed(), model_observed);
  std::size_t pending = 0, promoted = 0;
  for (const auto& [piece, m] : model) {
    const DictionaryTrainer::Entry* e = t.find(piece);
    ASSERT_NE(e, nullptr) << piece.size();
    EXPECT_EQ(e->promoted, m.promoted) << piece.size();
    if (m.promoted) {
      ++promoted;
      EXPECT_EQ(e->count, m.seen);
      EXPECT_EQ(e->length, piece.size());
      EXPECT_EQ(e->hash, murmur3_x86_32(piece));
    } else {
      ++pending;
      EXPECT_EQ(e->sightings, m.seen);
    }
  }
  EXPECT_EQ(t.pending(), pending);
  EXPECT_EQ(t.promoted(), promoted);
  EXPECT_EQ(t.find(std::string(9, 'a')), nullptr);
}

// Long pieces survive the trainer's re-selections and prunes intact: every fragment of the
// dictionary written afterwards is one of the pieces observed, found under its own hash.
TEST(DictionaryTrainer, LongPiecesSurviveReselection) {
  DictionaryTrainer t;
  t.capacity = 4;
  std::vector<std::string> pieces;
  for (int k = 0; k < 40; ++k) {
    pieces.push_back("\"" + std::string(20 + 7 * k, char('A' + k % 26)) + std::to_string(k) +
                     "\",");
  }
  for (int round = 0; round < 6; ++round) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      for (std::size_t n = 0; n < 4 + k % 5; ++n) t.observe(pieces[k]);
      t.observe("unique-" + std::to_string(round) + "-" + std::to_string(k) + std::string(50, 'u'));
    }
  }
  EXPECT_LE(t.promoted(), t.capacity + 1);
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1 << 20, 0, blob).has_value());
  auto d = load_dictionary(blob);
  ASSERT_TRUE(d.has_value());
  // The dictionary holds the `capacity` densest of the promoted pieces.
  std::size_t found = 0;
  for (const std::string& p : pieces) {
    const DictionaryTrainer::Entry* e = t.find(p);
    if (e == nullptr || !e->promoted) continue;
    if (auto at = d->find(to_bytes(p), murmur3_x86_32(p))) {
      EXPECT_EQ(to_string(*d->fragment(*at)), p);
      ++found;
    }
  }
  EXPECT_EQ(found, std::min(t.promoted(), t.capacity));
  EXPECT_GT(found, 0u);
}

// Long keys keep their bytes in the trainer's own store, which is compacted once pruned pieces
// hold most of it: through many prunes and compactions the pieces that stay keep their bytes and
// counts, and the pending pieces seen twice keep theirs.
TEST(DictionaryTrainer, LongPiecesKeepTheirBytesThroughCompaction) {
  DictionaryTrainer t;
  std::vector<std::string> kept;
  for (int k = 0; k < 50; ++k)
    kept.push_back("\"Path\":\"/api/v1/" + std::string(40 + k, char('a' + k % 26)) + "\",");
  std::mt19937 rng(11);
  std::map<std::string, std::uint32_t> counts;
  for (const auto& p : kept) {  // promoted at once, so no prune takes them
    for (int n = 0; n < 4; ++n) t.observe(p);
    counts[p] = 4;
  }
  for (int i = 0; i < 60000; ++i) {
    // Unique long pieces of varying lengths fill the store and are pruned again.
    std::string unique = "\"Id\":\"" + std::to_string(rng()) + std::string(30 + rng() % 200, 'u');
    t.observe(unique);
    if (i % 20 == 0) {
      const std::string& p = kept[(i / 20) % kept.size()];
      t.observe(p);
      ++counts[p];
    }
  }
  for (const auto& [p, n] : counts) {
    const DictionaryTrainer::Entry* e = t.find(p);
    ASSERT_NE(e, nullptr) << p;
    ASSERT_TRUE(e->promoted) << p;
    EXPECT_EQ(e->count, n) << p;
    EXPECT_EQ(e->length, p.size());
    EXPECT_EQ(e->hash, murmur3_x86_32(p));
  }
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1 << 20, 0, blob).has_value());
  auto d = load_dictionary(blob);
  ASSERT_TRUE(d.has_value());
  for (const auto& [p, n] : counts) {
    auto at = d->find(to_bytes(p), murmur3_x86_32(p));
    ASSERT_TRUE(at.has_value()) << p;
    EXPECT_EQ(to_string(*d->fragment(*at)), p);
  }
}

// What a trainer learns from texts cut on another thread (`cut_text`, then `observe_cut_text`)
// is what it learns from the texts themselves: the counts, every entry and the dictionary it
// writes, through prunes and reselections (a small capacity), the fading of old sightings, long
// and over-long pieces, empty texts, and cuts it cannot use (made for another `min_len`, or of
// another text), which it makes again.
TEST(DictionaryTrainer, ObservingCutTextsLearnsWhatObservingTheTextsLearns) {
  std::vector<std::string> texts = clef_documents(1500, 23);
  std::mt19937 rng(29);
  for (int i = 0; i < 300; ++i) {
    // Long pieces around the inline key size, some repeated, and an occasional empty text.
    const std::size_t len = 30 + rng() % 60;
    texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(rng() % texts.size()),
                 "{\"Long\":\"" + std::string(len, char('a' + rng() % 3)) + "\"}");
    if (i % 50 == 0) texts.insert(texts.begin() + 700, std::string());
  }
  // A piece too long to be counted, repeated until the observed bytes pass the halving point
  // once, between documents.
  const std::string overlong = "{\"Big\":\"" + std::string(65536, 'z') + "\"}";
  const std::size_t repeats = kTrainerObservedHalvingPoint / overlong.size() + 1;
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t trainer_min_len;
    std::size_t cut_min_len;
    bool cut_other_text;
    bool fade;
  };
  const Case cases[] = {
      {"defaults", 10000, 10, 10, false, false},
      {"small capacity, fading", 40, 10, 10, false, true},
      {"cut for another min_len", 40, 12, 10, false, false},
      {"cut of another text", 40, 10, 10, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictionaryTrainer whole, cut;
    for (DictionaryTrainer* t : {&whole, &cut}) {
      t->capacity = c.capacity;
      t->min_len = c.trainer_min_len;
    }
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> hashes;
    auto observe_both = [&](const std::string& text) {
      const Bytes b = to_bytes(text);
      whole.observe_text(b);
      ends.clear();
      hashes.clear();
      const Bytes other = to_bytes(text + "}");
      ASSERT_TRUE(
          DictionaryTrainer::cut_text(c.cut_other_text ? other : b, c.cut_min_len, ends, hashes));
      cut.observe_cut_text(b, {c.cut_min_len, ends, hashes});
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
      observe_both(texts[i]);
      if (i == texts.size() / 2 && c.fade) {
        for (std::size_t k = 0; k < repeats; ++k) observe_both(overlong);
      }
    }
    EXPECT_EQ(cut.observed(), whole.observed());
    EXPECT_EQ(cut.pending(), whole.pending());
    EXPECT_EQ(cut.promoted(), whole.promoted());
    EXPECT_EQ(cut.entry_count(), whole.entry_count());
    EXPECT_EQ(cut.coverage(), whole.coverage());
    EXPECT_GT(whole.promoted(), 0u);
    for (std::size_t i = 0; i < texts.size(); i += 7) {
      for (const std::string& piece : pieces_of(texts[i])) {
        const DictionaryTrainer::Entry* a = whole.find(piece);
        const DictionaryTrainer::Entry* b = cut.find(piece);
        ASSERT_EQ(a == nullptr, b == nullptr) << piece;
        if (a == nullptr) continue;
        EXPECT_EQ(b->promoted, a->promoted) << piece;
        EXPECT_EQ(b->sightings, a->sightings) << piece;
        EXPECT_EQ(b->count, a->count) << piece;
        EXPECT_EQ(b->hash, a->hash) << piece;
        EXPECT_EQ(b->length, a->length) << piece;
      }
    }
    for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
      Bytes from_whole, from_cut;
      ASSERT_TRUE(write_dictionary(whole, 1 << 16, expected, from_whole).has_value());
      ASSERT_TRUE(write_dictionary(cut, 1 << 16, expected, from_cut).has_value());
      EXPECT_EQ(from_cut, from_whole);
    }
  }
}

// A cut text whose observed bytes reach the halving point at one of its pieces: the counts of
// the pieces before it are halved, those after are not, as when the pieces come one by one. The
// point is placed before the text, at its first byte, inside it, at its last byte and after it.
TEST(DictionaryTrainer, ACutTextReachingTheHalvingPointCountsAsItsPiecesOneByOne) {
  const std::vector<std::string> docs = clef_documents(300, 47);
  const std::string& text = docs[7];
  const std::vector<std::string> pieces = pieces_of(text);
  ASSERT_GT(pieces.size(), 4u);
  const std::string big(65536, 'z');  // too long to be counted
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(text.size());
  for (const std::ptrdiff_t reach :
       {std::ptrdiff_t{0}, std::ptrdiff_t{1}, n / 2, n - 1, n, n + 1}) {
    SCOPED_TRACE(reach);
    DictionaryTrainer cut, one_by_one;
    for (DictionaryTrainer* t : {&cut, &one_by_one}) {
      t->capacity = 200;
      for (const std::string& d : docs) t->observe_text(to_bytes(d));
      // Bytes until the point is `reach` bytes on (a piece of 1 to 65,535 bytes is counted too,
      // alike in both).
      const std::uint64_t gap = kTrainerObservedHalvingPoint - t->observed();
      ASSERT_GT(gap, static_cast<std::uint64_t>(n) + 2 * big.size());
      std::uint64_t rest = gap - static_cast<std::uint64_t>(reach);
      while (rest > big.size()) {
        t->observe(big);
        rest -= big.size();
      }
      if (rest > 0) t->observe(std::string(rest - 1, 'y') + ",");
    }
    const Bytes b = to_bytes(text);
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> hashes;
    ASSERT_TRUE(DictionaryTrainer::cut_text(b, cut.min_len, ends, hashes));
    const std::uint64_t before = cut.observed();
    cut.observe_cut_text(b, {cut.min_len, ends, hashes});
    for (const std::string& piece : pieces) one_by_one.observe(piece);
    if (reach > 0 && reach <= n) {
      EXPECT_LT(cut.observed(), before);  // halved
    } else {
      EXPECT_EQ(cut.observed(), before + b.size());
    }
    EXPECT_EQ(cut.observed(), one_by_one.observed());
    EXPECT_EQ(cut.pending(), one_by_one.pending());
    EXPECT_EQ(cut.promoted(), one_by_one.promoted());
    EXPECT_EQ(cut.coverage(), one_by_one.coverage());
    std::size_t promoted = 0;
    for (const std::string& piece : pieces) {
      const DictionaryTrainer::Entry* a = one_by_one.find(piece);
      const DictionaryTrainer::Entry* e = cut.find(piece);
      ASSERT_EQ(a == nullptr, e == nullptr) << piece;
      if (a == nullptr) continue;
      EXPECT_EQ(e->sightings, a->sightings) << piece;
      EXPECT_EQ(e->count, a->count) << piece;
      promoted += a->promoted;
    }
    EXPECT_GT(promoted, 2u);
    Bytes from_cut, from_pieces;
    ASSERT_TRUE(write_dictionary(cut, 1 << 16, 0, from_cut).has_value());
    ASSERT_TRUE(write_dictionary(one_by_one, 1 << 16, 0, from_pieces).has_value());
    EXPECT_EQ(from_cut, from_pieces);
  }
}

// The cut of a text: its pieces' ends as `jz_for_each_piece` gives them, and a hash for each
// piece a trainer with that `min_len` counts (none shorter, none over 65,535 bytes).
TEST(DictionaryTrainer, CutTextEndsAtEveryPieceAndHashesTheCountedOnes) {
  const std::string over = "\"" + std::string(65540, 'q') + "\",";
  const std::string texts[] = {"", "{\"a\":1}", clef_documents(1, 3)[0], "{\"x\":" + over + "1}"};
  for (const std::string& text : texts) {
    for (std::size_t min_len : {1, 10, 40}) {
      std::vector<std::uint32_t> ends{7};  // values already there stay
      std::vector<std::uint64_t> hashes{9};
      ASSERT_TRUE(DictionaryTrainer::cut_text(to_bytes(text), min_len, ends, hashes));
      std::vector<std::uint32_t> want_ends{7};
      std::size_t counted = 0, at = 0;
      for (const std::string& piece : pieces_of(text)) {
        at += piece.size();
        want_ends.push_back(static_cast<std::uint32_t>(at));
        if (piece.size() >= min_len && piece.size() <= 65535) ++counted;
      }
      EXPECT_EQ(ends, want_ends);
      ASSERT_EQ(hashes.size(), counted + 1);
      EXPECT_EQ(hashes[0], 9u);
      // Equal pieces hash alike, and a trainer fed the cut finds what it counted.
      DictionaryTrainer t;
      t.min_len = min_len;
      t.promote_after = 1;
      t.observe_cut_text(to_bytes(text),
                         {min_len, std::span(ends).subspan(1), std::span(hashes).subspan(1)});
      for (const std::string& piece : pieces_of(text)) {
        if (piece.size() >= min_len && piece.size() <= 65535) EXPECT_NE(t.find(piece), nullptr);
      }
    }
  }
}

TEST(DictionaryTrainer, WriteDictionaryOrderAndLimits) {
  DictionaryTrainer t;
  const std::string a = "\"Application\":\"Billing.Api\",";  // long, frequent
  const std::string b = "\"k\":\"short\",";                  // short, frequent
  for (int i = 0; i < 50; ++i) t.observe(a);
  for (int i = 0; i < 60; ++i) t.observe(b);
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1 << 20, 0, blob).has_value());
  auto d = *load_dictionary(blob);
  // Highest density first: a (score (29-6)*50-31 over 31) before b.
  EXPECT_EQ(d.find(to_bytes(a), murmur3_x86_32(a)), 0u);
  EXPECT_EQ(d.find(to_bytes(b), murmur3_x86_32(b)), a.size() + 2);

  // A limit of 0 writes exactly one fragment.
  Bytes one;
  ASSERT_TRUE(write_dictionary(t, 0, 0, one).has_value());
  auto d1 = *load_dictionary(one);
  EXPECT_EQ(d1.fragments.size(), a.size() + 2);

  // With an expected size, zero-score entries are left out.
  DictionaryTrainer z;
  for (int i = 0; i < 4; ++i) z.observe("ten-bytes!");
  z.observe(std::string(100000, 'q'));
  Bytes with_e, without_e;
  ASSERT_TRUE(write_dictionary(z, 1000, 1, with_e).has_value());
  ASSERT_TRUE(write_dictionary(z, 1000, 0, without_e).has_value());
  EXPECT_TRUE(load_dictionary(with_e)->fragments.empty());
  EXPECT_EQ(load_dictionary(without_e)->fragments.size(), 12u);
}

TEST(DictionaryTrainer, TrainingPlanObservesAndMatches) {
  auto docs = clef_documents(200, 3);
  Bytes blob = train_dictionary(docs);
  auto dict = *load_dictionary(blob);
  DictionaryTrainer t;
  const Bytes text = to_bytes(docs[0]);  // plans borrow the text
  auto plan = JzPlan::build_training(dict, t, text);
  auto plain = JzPlan::build(dict, text);
  EXPECT_EQ(plan.size(), plain.size());
  EXPECT_EQ(t.observed(), docs[0].size());
  Bytes out(plan.size());
  ASSERT_EQ(*plan.write(out), plan.size());
  EXPECT_EQ(*plan.write(out), 0u);  // written once
  Bytes back;
  ASSERT_TRUE(jz_decode(out, dict, back).has_value());
  EXPECT_EQ(to_string(back), docs[0]);
  Bytes small(plain.size() - 1);
  auto r = plain.write(small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full_message(),
            "jz failed to compress value: the size of the input buffer is too small for " +
                std::to_string(plain.size()) + " bytes");
  EXPECT_FALSE(plain.written());
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Several writers train one shared trainer while encoding, and a file builder writes dictionaries
// from it at the same time; every use holds the trainer's lock.
TEST(DictionaryTrainer, SharedTrainerStress) {
  auto shared = std::make_shared<SharedDictionaryTrainer>();
  shared->trainer.capacity = 50;  // prune and reselect often
  auto docs = clef_documents(400, 9);
  Bytes blob = train_dictionary(std::vector<std::string>(docs.begin(), docs.begin() + 100));
  auto dict = *load_dictionary(blob);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < docs.size(); i += 4) {
        const Bytes text = to_bytes(docs[i]);
        Bytes out;
        {
          std::lock_guard lock(shared->mutex);
          JzPlan plan = JzPlan::build_training(dict, shared->trainer, text);
          out.resize(plan.size());
          if (!plan.write(out)) ++failures;
        }
        Bytes back;
        if (!jz_decode(out, dict, back) || back != text) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      Bytes b;
      std::lock_guard lock(shared->mutex);
      if (!write_dictionary(shared->trainer, 4096, 0, b) || !load_dictionary(b)) ++failures;
      (void)shared->trainer.coverage();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::lock_guard lock(shared->mutex);
  EXPECT_LE(shared->trainer.promoted(), 51u + 1);
  EXPECT_LE(shared->trainer.pending(), 51u + 1);
}

}  // namespace
}  // namespace oskel::bytes
