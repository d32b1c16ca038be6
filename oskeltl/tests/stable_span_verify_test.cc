// The frame-by-frame walk of stable span files, on spans written by hand from the layout:
// identifier, optional meta header padded to its page, frames of tag, timestamp, length, payload,
// padding and back-reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/u128.h"
#include "oskel/tl/operation/stable_span_verify.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A span under construction; frames are placed at the current end of the bytes.
struct Span {
  Bytes b;
  std::uint64_t frame_start = 0;

  static Span kind3() {
    Span s;
    put_le64(s.b, bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpan));
    return s;
  }
  // Kind 4 with the "!" header of `n` bytes, padded to the next page.
  static Span kind4(std::uint32_t n) {
    Span s;
    put_le64(s.b, bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpanWithMeta));
    s.b.push_back(0x21);
    put_le32(s.b, n);
    s.b.resize(s.b.size() + n, 0x5A);
    s.b.resize((s.b.size() + 4095) / 4096 * 4096, 0);
    return s;
  }
  // Padding that brings the back-reference to the page end when the payload ends 5 to 26 bytes
  // before it.
  void pad_and_backref(std::uint64_t frame) {
    const std::uint64_t in_page = b.size() % 4096;
    const std::uint64_t d = in_page == 0 ? 0 : 4096 - in_page;
    if (d >= 5 && d <= 26) b.resize(b.size() + d - 4, 0);
    put_le32(b, static_cast<std::uint32_t>(b.size() + 4 - frame));
  }
  Span& event(u128 ts, std::uint16_t len, std::uint8_t tag = 0x4B) {
    frame_start = b.size();
    b.push_back(tag);
    put_le128(b, ts);
    put_le16(b, len);
    b.resize(b.size() + len, 0x61);
    pad_and_backref(frame_start);
    return *this;
  }
  Span& trailing(std::uint16_t len) {
    b.push_back(0xC8);
    put_le16(b, len);
    b.resize(b.size() + len, 0x62);
    pad_and_backref(frame_start);
    return *this;
  }
};

std::string text_of(const std::optional<bytes::StableSpanCorruptionInfo>& found, std::size_t size) {
  return found ? stable_span_corruption_text(*found, size) : std::string("passes");
}

// The walk of the bytes in memory; the walk of the same bytes read from a file through windows of
// several sizes (the smallest refilled at nearly every request, others cutting frames and headers
// at their edges) must answer the same.
std::string walk_text(const Bytes& b) {
  const std::string in_memory = text_of(walk_stable_span(b), b.size());
  if (b.empty()) return in_memory;
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "walked.span";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  EXPECT_TRUE(file);
  if (!file) return "unreadable";
  for (std::size_t capacity :
       {std::size_t{0}, std::size_t{100}, std::size_t{4097}, bytes::FileWindow::kDefaultCapacity}) {
    bytes::FileWindow window(capacity);
    window.reset(*file, b.size());
    const std::string through_file = text_of(walk_stable_span(window), b.size());
    EXPECT_FALSE(window.failed()) << "window of " << capacity;
    EXPECT_EQ(through_file, in_memory) << "window of " << capacity;
  }
  return in_memory;
}

std::string info(const std::string& kind, std::uint64_t recover) {
  return "StableSpanCorruptionInfo { kind: " + kind + ", recover: " + std::to_string(recover) +
         " }";
}

TEST(StableSpanVerify, SoundLayoutsPass) {
  EXPECT_EQ(walk_text(Span::kind3().b), "passes");
  EXPECT_EQ(walk_text(Span::kind3().event(5, 3).event(6, 0).b), "passes");
  // Without the "!" byte the frames of a kind-4 file begin at offset 8.
  Span no_meta;
  put_le64(no_meta.b, bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpanWithMeta));
  EXPECT_EQ(walk_text(no_meta.event(1, 10).b), "passes");
  // A header of length 0 puts the first frame at 4096.
  Span empty_meta = Span::kind4(0);
  ASSERT_EQ(empty_meta.b.size(), 4096u);
  EXPECT_EQ(walk_text(empty_meta.b), "passes");
  EXPECT_EQ(walk_text(empty_meta.event(7, 12).b), "passes");
  // A payload that ends 10 bytes before the boundary takes 6 zero bytes, then its back-reference.
  Span padded = Span::kind4(0);
  padded.event(9, 4096 - 19 - 10);
  EXPECT_EQ(padded.b.size(), 8192u);
  EXPECT_EQ(walk_text(padded.b), "passes");
  // A frame begun with 0xB6 continued by a trailing chunk whose back-reference leads to it.
  EXPECT_EQ(walk_text(Span::kind3().event(3, 4, 0xB6).trailing(5).trailing(0).event(4, 1).b),
            "passes");
}

TEST(StableSpanVerify, EachViolationIsTheFirstOneWithTheStartOfItsFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"three bytes", {1, 2, 3}, info("InvalidFileHeader { actual: None }", 0)});
  {
    Bytes b;
    put_le64(b, 1);
    cases.push_back({"another identifier", b, info("InvalidFileHeader { actual: Some(1) }", 0)});
  }
  {
    Bytes b = Span::kind4(0).b;
    b.resize(100);
    cases.push_back({"meta header cut before its page end", b,
                     info("TruncatedPayload { header_start: 9, expected: 4083, actual: 0 }", 0)});
  }
  {
    Bytes b = Span::kind4(0).b;
    b.resize(11);
    cases.push_back(
        {"meta length cut", b, info("TruncatedChunkPayloadLength { header_start: 9 }", 0)});
  }
  cases.push_back({"zero timestamp", Span::kind4(0).event(0, 3).b,
                   info("ZeroTimestamp { header_start: 4096 }", 4096)});
  {
    Span s = Span::kind4(0).event(5, 3);
    const std::uint64_t second = s.b.size();
    s.event(5, 3).event(1, 1);  // a later out-of-order frame is not reported
    cases.push_back(
        {"duplicate timestamp", s.b,
         info("DuplicateTimestamp { header_start: " + std::to_string(second) + " }", second)});
  }
  {
    Span s = Span::kind3().event(5, 3);
    cases.push_back({"out of order timestamp", s.event(4, 3).b,
                     info("OutOfOrderTimestamp { header_start: 34 }", 34)});
  }
  {
    Span s = Span::kind4(0);
    s.event(9, 4096 - 19 - 10);
    s.b[8192 - 10 + 3] = 1;
    cases.push_back(
        {"one non-zero padding byte", s.b, info("NonzeroPadding { header_start: 4096 }", 4096)});
  }
  {
    Span s = Span::kind4(0);
    s.event(9, 4096 - 19 - 10);
    s.b.resize(8192 - 7);
    cases.push_back(
        {"file ends in the padding", s.b, info("TruncatedPadding { header_start: 4096 }", 4096)});
  }
  {
    // The payload ends 2 bytes before the boundary: no room for the back-reference.
    Span s = Span::kind4(0);
    s.b.push_back(0x4B);
    put_le128(s.b, 1);
    put_le16(s.b, 4096 - 19 - 2);
    s.b.resize(8192 - 2, 0x61);
    put_le32(s.b, 0);
    cases.push_back({"payload too close to the boundary", s.b,
                     info("InvalidAlignment { header_start: 4096 }", 4096)});
  }
  {
    Span s = Span::kind3().event(5, 3);
    s.b.push_back(0x00);
    cases.push_back(
        {"unknown chunk tag", s.b, info("InvalidChunkIdent { actual: 0, header_start: 34 }", 34)});
  }
  {
    Span s = Span::kind3().event(5, 3, 0xB6);
    const std::uint64_t chunk = s.b.size();
    s.trailing(4);
    s.b[s.b.size() - 4] ^= 1;
    cases.push_back({"back-reference of a trailing chunk", s.b,
                     info("InvalidBackref { header_start: " + std::to_string(chunk) + " }", 8)});
  }
  {
    Span s = Span::kind3().event(5, 3);
    s.b.resize(s.b.size() - 2);
    cases.push_back({"cut back-reference", s.b, info("TruncatedBackref { header_start: 8 }", 8)});
  }
  {
    Span s = Span::kind3();
    s.b.push_back(0x4B);
    put_le64(s.b, 1);
    cases.push_back({"cut timestamp", s.b, info("TruncatedTimestamp { header_start: 8 }", 8)});
  }
  {
    Span s = Span::kind3();
    s.b.push_back(0x4B);
    put_le128(s.b, 1);
    s.b.push_back(9);
    cases.push_back(
        {"cut payload length", s.b, info("TruncatedChunkPayloadLength { header_start: 8 }", 8)});
  }
  {
    Span s = Span::kind3();
    s.b.push_back(0x4B);
    put_le128(s.b, 1);
    put_le16(s.b, 50);
    s.b.resize(s.b.size() + 10);
    cases.push_back({"cut payload", s.b,
                     info("TruncatedPayload { header_start: 8, expected: 50, actual: 2 }", 8)});
  }
  {
    Span s = Span::kind3();
    s.b.push_back(0xC8);
    put_le16(s.b, 0);
    put_le32(s.b, 3);
    cases.push_back({"trailing chunk before any frame", s.b,
                     info("OrphanedTrailingChunk { header_start: 8 }", 8)});
  }
  for (const Case& c : cases) EXPECT_EQ(walk_text(c.bytes), c.expected) << c.name;

  // Every prefix of a sound span is either sound or one finding; none reads past its end.
  const Bytes sound = Span::kind4(20).event(3, 4, 0xB6).trailing(4000).event(4, 9).b;
  for (std::size_t n = 0; n <= sound.size(); ++n) {
    (void)walk_stable_span(std::span<const std::uint8_t>(sound.data(), n));
  }
}

TEST(StableSpanVerify, EveryPrefixWalksAlikeThroughAWindow) {
  // A window given a shorter length reads the file as if it ended there. Each prefix of a span
  // (a meta header, a chunked frame, a frame across a page boundary ending in padding) answers
  // as the same prefix in memory, through a window refilled at nearly every request and a larger
  // one. The frame across the boundary fills its first page in a first chunk and ends 10 bytes
  // before the next boundary in a trailing chunk, as the builder cuts it.
  Span s = Span::kind4(20).event(3, 4, 0xB6).trailing(4000).event(4, 9);
  s.event(5, static_cast<std::uint16_t>(8192 - 23 - s.b.size()), 0xB6);
  s.trailing(static_cast<std::uint16_t>(4096 - 3 - 10));
  ASSERT_EQ(s.b.size(), 12288u);
  const Bytes sound = s.b;
  ASSERT_EQ(walk_text(sound), "passes");
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "prefixes.span";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sound.data()),
              static_cast<std::streamsize>(sound.size()));
  }
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  ASSERT_TRUE(file);
  bytes::FileWindow small(0), large(5000);
  for (std::size_t n = 1; n <= sound.size(); ++n) {
    const std::string expected =
        text_of(walk_stable_span(std::span<const std::uint8_t>(sound.data(), n)), n);
    for (bytes::FileWindow* window : {&small, &large}) {
      window->reset(*file, n);
      EXPECT_EQ(text_of(walk_stable_span(*window), n), expected) << n;
      EXPECT_FALSE(window->failed()) << n;
    }
  }
}

// A span the builder writes: `events` events of random sizes, some longer than a page (cut into
// a first chunk and trailing chunks), with a meta frame or without.
Bytes built_span(bool with_meta, unsigned seed, std::size_t events) {
  testing::TempDir dir;
  bytes::FileMetaValues meta;
  if (with_meta) {
    EXPECT_TRUE(meta.set(7, Bytes(300, 0x33)));
  }
  auto builder = bytes::StableSpanBuilder::create(dir.path() / "built.tmp", meta);
  EXPECT_TRUE(builder);
  if (!builder) return {};
  std::mt19937 rng(seed);
  Bytes payload;
  for (std::size_t i = 0; i < events; ++i) {
    const std::size_t n = rng() % 16 == 0 ? 4000 + rng() % 9000 : rng() % 700;
    payload.assign(n, static_cast<std::uint8_t>(0x41 + i % 26));
    EXPECT_TRUE(builder->append(bytes::StableSpanEvent{payload, u128{10} + i}));
  }
  auto built = builder->finish(dir.path() / "built.span");
  EXPECT_TRUE(built && *built);
  std::ifstream in(dir.path() / "built.span", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The offsets of the chunks of a sound span, read from the layout (tag, length, padding to the
// page end when 5 to 26 bytes are left, back-reference).
std::vector<std::uint64_t> chunk_starts(const Bytes& b) {
  std::uint64_t at = 8;
  if (b.size() > 8 && b[8] == 0x21) at = (13 + load_u32_le(&b[9]) + 4095) / 4096 * 4096;
  std::vector<std::uint64_t> out;
  while (at < b.size()) {
    out.push_back(at);
    const std::uint64_t head = b[at] == 0xC8 ? 1 : 17;
    at += head + 2 + load_u16_le(&b[at + head]);
    const std::uint64_t d = at % 4096 == 0 ? 0 : 4096 - at % 4096;
    if (d >= 5 && d <= 26) at += d - 4;
    at += 4;
  }
  return out;
}

// The chained walk cuts what a window holds at page boundaries and joins the parts; whatever a
// span holds, it must answer as the serial walk does, in memory and through windows whose edges
// fall in other places.
TEST(StableSpanVerify, TheChainedWalkAnswersAsTheSerialWalk) {
  std::mt19937 rng(5);
  for (const bool with_meta : {false, true}) {
    const Bytes sound = built_span(with_meta, with_meta ? 2 : 3, 1500);
    // Larger than a window, so that windows are refilled and parts cut again.
    ASSERT_GT(sound.size(), 2 * bytes::FileWindow::kDefaultCapacity);
    const std::vector<std::uint64_t> chunks = chunk_starts(sound);
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "damaged.span";
    bytes::FileWindow large, small(40'000);
    std::size_t cases = 0;
    const auto same = [&](const Bytes& b, const std::string& what) {
      ++cases;
      const std::string serial = text_of(walk_stable_span(b, SpanWalk::kSerial), b.size());
      EXPECT_EQ(text_of(walk_stable_span(b), b.size()), serial) << what;
      // Through windows for every eighth case: writing the file costs more than the walks.
      if (cases % 8 != 0) return serial;
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      }
      auto file = platform::File::open(path, platform::OpenMode::kRead);
      EXPECT_TRUE(file);
      if (!file) return serial;
      for (bytes::FileWindow* window : {&large, &small}) {
        window->reset(*file, b.size());
        EXPECT_EQ(text_of(walk_stable_span(*window), b.size()), serial) << what;
        EXPECT_FALSE(window->failed());
        window->clear();
      }
      return serial;
    };
    ASSERT_EQ(same(sound, "sound"), "passes");
    std::size_t found = 0;
    const auto damaged = [&](const std::string& what, auto change) {
      Bytes b = sound;
      change(b);
      if (same(b, what) != "passes") ++found;
    };
    // Single bytes changed anywhere, and at the chunks of page starts and their neighbours,
    // where parts are cut and joined.
    for (int i = 0; i < 150; ++i) {
      const std::size_t at = rng() % sound.size();
      const auto x = static_cast<std::uint8_t>(1 + rng() % 255);
      damaged("byte " + std::to_string(at), [&](Bytes& b) { b[at] ^= x; });
    }
    for (std::size_t k = 1; k < chunks.size(); ++k) {
      const std::uint64_t c = chunks[k];
      if (rng() % (c % 4096 == 0 ? 5 : 60) != 0) continue;
      const std::string where = " at chunk " + std::to_string(c);
      for (const std::uint64_t off : {0, 1, 2, 17, 18}) {
        damaged("byte +" + std::to_string(off) + where, [&](Bytes& b) { b[c + off] ^= 0x10; });
      }
      // The back-reference before the chunk.
      damaged("back-reference" + where, [&](Bytes& b) { b[c - 4] ^= 0x01; });
      if (sound[c] != 0xC8) {
        // Its timestamp equal to, or below, the one of the last frame begun before it.
        std::uint64_t last = k - 1;
        while (last > 0 && sound[chunks[last]] == 0xC8) --last;
        const std::uint64_t f = chunks[last];
        if (sound[f] != 0xC8 && f != c) {
          damaged("duplicate timestamp" + where,
                  [&](Bytes& b) { std::copy_n(&b[f + 1], 16, &b[c + 1]); });
          damaged("earlier timestamp" + where,
                  [&](Bytes& b) { store_u128_le(&b[c + 1], load_u128_le(&b[f + 1]) - 1); });
        }
        damaged("tag" + where, [&](Bytes& b) { b[c] = 0xC8; });
      } else {
        damaged("tag" + where, [&](Bytes& b) { b[c] = 0x4B; });
      }
      // Cut there.
      const std::size_t n = std::min<std::size_t>(sound.size(), c + rng() % 30);
      Bytes cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(n));
      if (same(cut, "cut" + where) != "passes") ++found;
    }
    // Most changes are found; the test holds whatever they find.
    EXPECT_GT(found, cases / 2);
  }
}

}  // namespace
}  // namespace oskel::tl
