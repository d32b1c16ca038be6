// The verification of a span's layout and a read of the span judge damage alike: whatever a read
// refuses, the verification reports; beyond that it refuses only what a read never looks at
// (padding, back references, equal timestamps).

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/stable_span/stable_span_verify.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;

// A kind-3 span written by hand from the layout: identifier, an event of 3 bytes at 8, then a
// first chunk that fills page 0 and a trailing chunk that ends 10 bytes before page 1 ends, so
// that 6 zero bytes stretch it to the boundary, and a last event at 8192.
struct HandSpan {
  static constexpr std::uint64_t kFirstChunk = 34;
  static constexpr std::uint64_t kFirstChunkLen = 4096 - 23 - kFirstChunk;
  static constexpr std::uint64_t kTrailing = 4096;
  static constexpr std::uint64_t kTrailingLen = 4096 - 3 - 10;
  static constexpr std::uint64_t kPadding = 8192 - 10;
  static constexpr std::uint64_t kLast = 8192;

  static Bytes make() {
    ByteWriter w;
    w.u64(FileIdentifier::value(FileIdentifierKind::StableSpan));
    w.u8(0x4B).u64(100).u64(0).u16(3).str("abc").u32(26);
    w.u8(0xB6).u64(200).u64(0).u16(kFirstChunkLen).raw(Bytes(kFirstChunkLen, 0x62));
    w.u32(4096 - kFirstChunk);
    w.u8(0xC8).u16(kTrailingLen).raw(Bytes(kTrailingLen, 0x63)).raw(Bytes(6, 0));
    w.u32(8192 - kFirstChunk);
    w.u8(0x4B).u64(300).u64(0).u16(1).str("z").u32(24);
    return w.bytes();
  }
};

// Reads the span at `path` (`length` bytes, events in [start, end)) forwards and backwards to
// its end: whether either read failed.
bool read_fails(const std::filesystem::path& path, std::uint64_t length, u128 start, u128 end) {
  const StableSpanHandle handle{path, length, start, end};
  for (const bool backward : {false, true}) {
    auto reader = StableSpanReader::open(handle, HitSelection::all_pages(), backward);
    if (!reader) return true;
    if (testing::read_all(*reader).error) return true;
  }
  return false;
}

TEST(StableSpanVerifyAgreesWithRead, TheHandWrittenSpanReadsAsWritten) {
  const Bytes b = HandSpan::make();
  ASSERT_EQ(b.size(), 8192u + 24);
  EXPECT_FALSE(verify_stable_span(b, SpanTimestampRange{100, 301}));
  EXPECT_FALSE(verify_stable_span(b, std::nullopt, SpanWalk::kSerial));

  testing::ScratchDir dir;
  const auto path = dir.path() / "hand.span";
  testing::write_file(path, b);
  auto reader = StableSpanReader::open({path, b.size(), 100, 301}, HitSelection::all_pages(), false);
  ASSERT_TRUE(reader) << reader.error().debug();
  const testing::ReadAll all = testing::read_all(*reader);
  ASSERT_FALSE(all.error) << all.error->debug();
  Bytes chunked(HandSpan::kFirstChunkLen, 0x62);
  chunked.resize(HandSpan::kFirstChunkLen + HandSpan::kTrailingLen, 0x63);
  const std::vector<testing::SpanEvent> expected = {
      {100, Bytes{'a', 'b', 'c'}}, {200, chunked}, {300, Bytes{'z'}}};
  EXPECT_EQ(all.events, expected);

  // The builder cuts the same events into the same bytes.
  const BuiltStableSpan built = testing::build_span(dir.path(), expected);
  EXPECT_EQ(testing::read_file(built.path), b);
}

TEST(StableSpanVerifyAgreesWithRead, OnEveryDamagedField) {
  const Bytes sound = HandSpan::make();
  using H = HandSpan;
  enum class Judged { kBoth, kVerificationOnly, kNeither };
  struct Case {
    std::string name;
    std::uint64_t cut;       // the length kept (the whole span when 0)
    std::uint64_t at;        // the byte changed
    std::uint8_t flip;       // the bits flipped there (none when 0)
    u128 start = 100, end = 301;
    Judged judged = Judged::kBoth;
  };
  std::vector<Case> cases = {
      {"identifier", 0, 3, 0x01},
      {"tag of the first event", 0, 8, 0x01},
      {"low timestamp byte of the first event, below the range", 0, 9, 0x04},
      {"high timestamp byte of the last event, past the range", 0, H::kLast + 16, 0x80},
      {"timestamp of the chunked event, out of order", 0, H::kFirstChunk + 2, 0x01, 100, 1000},
      {"length of the first event", 0, 25, 0x01},
      {"high length byte of the first chunk, across its page", 0, H::kFirstChunk + 18, 0x10},
      {"first chunk tag turned into a whole event", 0, H::kFirstChunk, 0xB6 ^ 0x4B},
      {"trailing chunk tag", 0, H::kTrailing, 0x01},
      {"length of the trailing chunk", 0, H::kTrailing + 1, 0x20},
      {"length of the last event", 0, H::kLast + 17, 0x01},
      {"back reference of the last event", 0, H::kLast + 20, 0x01},
      {"back reference of the trailing chunk", 0, H::kLast - 4, 0x01},
      {"back reference of the first event", 0, 30, 0x01},
      {"events outside the record's range", 0, 0, 0, 150, 301},
      {"an empty range", 0, 0, 0, 0, 0},
      {"cut in the identifier", 5, 0, 0},
      {"cut in a timestamp", 12, 0, 0},
      {"cut in a length", 26, 0, 0},
      {"cut in a payload", 30, 0, 0},
      {"cut in the back reference", 32, 0, 0},
      {"cut in the trailing chunk", H::kTrailing + 100, 0, 0},
      {"cut in the last event", H::kLast + 10, 0, 0},
      // Looked at by the verification alone.
      {"padding byte", 0, H::kPadding + 2, 0x01, 100, 301, Judged::kVerificationOnly},
      {"back reference of the first chunk", 0, 4092, 0x01, 100, 301, Judged::kVerificationOnly},
      {"timestamp of the chunked event equal to the one before", 0, H::kFirstChunk + 1, 200 ^ 100,
       100, 301, Judged::kVerificationOnly},
      // The padding takes up what the payload lost, so the chunk still ends on the boundary.
      {"low length byte of the trailing chunk", 0, H::kTrailing + 1, 0x01, 100, 301,
       Judged::kVerificationOnly},
      {"payload byte", 0, 28, 0x01, 100, 301, Judged::kNeither},
      {"cut after the first event", 34, 0, 0, 100, 301, Judged::kNeither},
  };
  testing::ScratchDir dir;
  const auto path = dir.path() / "damaged.span";
  for (const Case& c : cases) {
    Bytes b = sound;
    if (c.cut != 0) b.resize(c.cut);
    if (c.flip != 0) b[c.at] ^= c.flip;
    testing::write_file(path, b);
    const SpanTimestampRange range{c.start, c.end};
    const auto serial = verify_stable_span(b, range, SpanWalk::kSerial);
    const bool reported = verify_stable_span(b, range).has_value();
    EXPECT_EQ(serial.has_value(), reported) << c.name;
    const bool failed = read_fails(path, b.size(), c.start, c.end);
    EXPECT_EQ(reported, c.judged != Judged::kNeither) << c.name;
    EXPECT_EQ(failed, c.judged == Judged::kBoth) << c.name;
  }
}

// Byte by byte: no damage that fails a read passes the verification.
TEST(StableSpanVerifyAgreesWithRead, NoFlippedByteFailsAReadAndPasses) {
  const Bytes sound = HandSpan::make();
  testing::ScratchDir dir;
  const auto path = dir.path() / "flipped.span";
  for (std::size_t at = 0; at < sound.size(); at += 7) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      Bytes b = sound;
      b[at] ^= flip;
      if (verify_stable_span(b, SpanTimestampRange{100, 301})) continue;
      testing::write_file(path, b);
      EXPECT_FALSE(read_fails(path, b.size(), 100, 301)) << at << " " << int{flip};
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
