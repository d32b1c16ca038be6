#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

using testing::build_span;
using testing::Bytes;
using testing::ByteWriter;
using testing::one_meta_entry;
using testing::pattern_payload;
using testing::read_file;
using testing::ScratchDir;
using testing::SpanEvent;

std::uint32_t u32_at(const Bytes& b, std::size_t at) { return load_u32_le(b.data() + at); }

TEST(StableSpanBuilder, AnEmptyMetaGivesAKindThreeFileWithTheFirstFrameAtEight) {
  ScratchDir dir;
  const auto built = build_span(dir.path(), {{0x1234, testing::to_bytes("hello")}});
  // Written by hand from the layout: identifier kind 3, one 28-byte event frame.
  const Bytes expected = ByteWriter()
                             .u64(0x57ab1e57ab1e57abull)
                             .u8(0x4B)
                             .u64(0x1234)
                             .u64(0)
                             .u16(5)
                             .str("hello")
                             .u32(28)
                             .bytes();
  EXPECT_EQ(read_file(built.path), expected);
  EXPECT_EQ(built.length, expected.size());
  EXPECT_EQ(built.count, 1u);
  EXPECT_EQ(built.range_start, u128(0x1234));
  EXPECT_EQ(built.range_end, u128(0x1235));
}

TEST(StableSpanBuilder, TheMetaFrameEndsOnAPageBoundary) {
  struct Case {
    std::size_t value_len;  // N = value_len + 8
    std::uint64_t data_start;
  } cases[] = {{4075, 4096}, {4076, 8192}, {1, 4096}, {8171, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_len + 8);
    ScratchDir dir;
    const auto built = build_span(dir.path(), {{7, Bytes{1, 2, 3}}}, one_meta_entry(c.value_len));
    const Bytes file = read_file(built.path);
    ASSERT_GE(file.size(), c.data_start + 26);
    EXPECT_EQ(load_u64_le(file.data()), 0x67ab1e67ab1e67a2ull);
    EXPECT_EQ(file[8], 0x21);
    EXPECT_EQ(u32_at(file, 9), c.value_len + 8);
    // The meta record: key 0x11, the value length, the value.
    EXPECT_EQ(u32_at(file, 13), 0x11u);
    EXPECT_EQ(u32_at(file, 17), c.value_len);
    for (std::size_t i = 13 + 8 + c.value_len; i < c.data_start; ++i) ASSERT_EQ(file[i], 0) << i;
    EXPECT_EQ(file[c.data_start], 0x4B);
    EXPECT_EQ(file.size(), c.data_start + 26);
  }
}

// 5000 bytes at in-page 0: a first chunk of 4073 bytes filling the page, then a trailing chunk of
// 927 bytes whose back reference is 4096 + 934 = 5030.
TEST(StableSpanBuilder, ALongEventIsChunkedAtThePageEnd) {
  ScratchDir dir;
  const Bytes payload = pattern_payload(1, 5000);
  const auto built = build_span(dir.path(), {{42, payload}}, one_meta_entry(1));
  const Bytes f = read_file(built.path);
  ASSERT_EQ(f.size(), 4096u + 4096 + 934);
  EXPECT_EQ(f[4096], 0xB6);
  EXPECT_EQ(load_u128_le(f.data() + 4097), u128(42));
  EXPECT_EQ(load_u16_le(f.data() + 4096 + 17), 4073);
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 4073, f.begin() + 4096 + 19));
  EXPECT_EQ(u32_at(f, 8192 - 4), 4096u);
  EXPECT_EQ(f[8192], 0xC8);
  EXPECT_EQ(load_u16_le(f.data() + 8193), 927);
  EXPECT_TRUE(std::equal(payload.begin() + 4073, payload.end(), f.begin() + 8195));
  EXPECT_EQ(u32_at(f, 8192 + 930), 5030u);
}

TEST(StableSpanBuilder, FramesThatWouldLeaveASliverArePaddedToThePageEnd) {
  // The first frame at 8 leaves 4096 - 8 - 23 - L bytes in its page.
  struct Case {
    std::size_t len;
    std::uint32_t padding;
  } cases[] = {{4065 - 1, 1}, {4065 - 22, 22}, {4065 - 23, 0}, {4065, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    ScratchDir dir;
    const auto built = build_span(dir.path(), {{1, Bytes(c.len, 9)}, {2, Bytes{}}});
    const Bytes f = read_file(built.path);
    const std::size_t second = 8 + 23 + c.len + c.padding;
    EXPECT_EQ(u32_at(f, second - 4), 23 + c.len + c.padding);
    for (std::size_t i = 8 + 19 + c.len; i < second - 4; ++i) ASSERT_EQ(f[i], 0);
    EXPECT_EQ(f[second], 0x4B);
    EXPECT_EQ(f.size(), second + 23);
  }
}

TEST(StableSpanBuilder, AnEventStartingAtTheLastInPageOffsetBeginsWithAnEmptyFirstChunk) {
  ScratchDir dir;
  // Kind 3: a first event of 4073 - 8 - 23 = 4042 payload bytes ends at in-page 4073.
  const auto built = build_span(dir.path(), {{1, Bytes(4042, 1)}, {2, Bytes(10, 2)}});
  const Bytes f = read_file(built.path);
  ASSERT_EQ(f[4073], 0xB6);
  EXPECT_EQ(load_u16_le(f.data() + 4073 + 17), 0);
  EXPECT_EQ(u32_at(f, 4092), 23u);
  EXPECT_EQ(f[4096], 0xC8);
  EXPECT_EQ(load_u16_le(f.data() + 4097), 10);
  EXPECT_EQ(u32_at(f, 4096 + 13), 4096u + 17 - 4073);
}

// The padding rule: the zero bytes that stretch a frame ending 1 to 22 bytes before a page end.
std::uint64_t padding_for(std::uint64_t end_without_padding) {
  const std::uint64_t r = end_without_padding % kSpanPageSize;
  return r != 0 && kSpanPageSize - r <= 22 ? kSpanPageSize - r : 0;
}

// A kind-3 file laid out from the frame tables, frame by frame.
Bytes laid_out_by_hand(const std::vector<SpanEvent>& events) {
  ByteWriter w;
  w.u64(0x57ab1e57ab1e57abull);
  std::uint64_t at = 8;
  for (const SpanEvent& e : events) {
    const std::uint64_t start = at;
    const std::uint64_t room = 4073 - at % kSpanPageSize;
    const std::uint64_t n = std::min<std::uint64_t>(room, e.payload.size());
    const std::uint64_t pad = padding_for(at + 23 + n);
    w.u8(e.payload.size() > room ? 0xB6 : 0x4B)
        .u64(static_cast<std::uint64_t>(e.ts))
        .u64(static_cast<std::uint64_t>(e.ts >> 64))
        .u16(static_cast<std::uint16_t>(n))
        .raw(std::span(e.payload).first(n))
        .raw(Bytes(pad, 0))
        .u32(static_cast<std::uint32_t>(23 + n + pad));
    at += 23 + n + pad;
    for (std::uint64_t done = n; done < e.payload.size();) {
      const std::uint64_t m =
          std::min<std::uint64_t>(4089 - at % kSpanPageSize, e.payload.size() - done);
      const std::uint64_t pad2 = padding_for(at + 7 + m);
      at += 7 + m + pad2;
      w.u8(0xC8)
          .u16(static_cast<std::uint16_t>(m))
          .raw(std::span(e.payload).subspan(done, m))
          .raw(Bytes(pad2, 0))
          .u32(static_cast<std::uint32_t>(at - start));
      done += m;
    }
  }
  return w.take();
}

// Builds a span of `events` in `dir` and checks that its file is the layout written by hand.
BuiltStableSpan build_laid_out_by_hand(const std::filesystem::path& dir,
                                       const std::vector<SpanEvent>& events) {
  auto built = build_span(dir, events);
  const Bytes expected = laid_out_by_hand(events);
  const Bytes file = read_file(built.path);
  EXPECT_EQ(file.size(), expected.size());
  EXPECT_TRUE(file == expected);
  EXPECT_EQ(built.length, expected.size());
  return built;
}

// Many events of mixed sizes, so the write buffer fills and is written out many times, some
// events straddling its edge and some larger than it: the file is the same, byte for byte, as
// the layout written frame by frame, and it reads back.
TEST(StableSpanBuilder, ASpanLargerThanTheWriteBufferIsLaidOutByteForByte) {
  std::vector<SpanEvent> events;
  std::size_t total = 0;
  for (std::uint64_t i = 0; total < 400000; ++i) {
    const std::size_t n = i % 97 == 0 ? 70000 + i : i % 7 == 0 ? 4000 + i % 200 : 150 + i % 180;
    events.push_back({u128(1000 + 3 * i) | (u128(i) << 64), pattern_payload(i, n)});
    total += n;
  }
  ScratchDir dir;
  const auto built = build_laid_out_by_hand(dir.path(), events);
  EXPECT_EQ(built.count, events.size());
  auto reader = StableSpanReader::open(testing::handle_of(built), HitSelection::all_pages(), false);
  ASSERT_TRUE(reader);
  const testing::ReadAll all = testing::read_all(*reader);
  ASSERT_FALSE(all.error);
  EXPECT_TRUE(all.events == events);
}

// Single-frame events are written into the buffer whole, the others piece by piece: events of
// every size from empty to just past the page's room, so that frames start at most in-page
// offsets, end in the padded sliver and straddle the buffer's edge, give the same file, byte for
// byte, as the layout written frame by frame.
TEST(StableSpanBuilder, EventsOfEverySizeAroundAPageAreLaidOutByteForByte) {
  struct Case {
    const char* name;
    std::size_t first, last, step;
  } cases[] = {{"small", 0, 400, 1}, {"near the room", 3990, 4100, 1}, {"all", 0, 4200, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpanEvent> events;
    std::uint64_t i = 0;
    for (std::size_t n = c.first; n <= c.last; n += c.step, ++i) {
      events.push_back({u128(10 + 2 * i), pattern_payload(i, n)});
      // A small event after each pushes the next frame to a new in-page offset.
      events.push_back({u128(11 + 2 * i), pattern_payload(i + 7, i % 23)});
    }
    ScratchDir dir;
    build_laid_out_by_hand(dir.path(), events);
  }
}

TEST(StableSpanBuilder, ContractViolationsStopTheProgram) {
  ScratchDir dir;
  auto b = StableSpanBuilder::create(dir / "a.tmp", {});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->append({Bytes{1}, 10}));
  try {
    (void)b->append({Bytes{1}, 10});
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "a duplicate timestamp was appended");
  }
  auto c = StableSpanBuilder::create(dir / "c.tmp", {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->append({Bytes{1}, 10}));
  try {
    (void)c->append({Bytes{1}, 9});
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "an out-of-order timestamp was appended");
  }
}

TEST(StableSpanBuilder, AFailedAppendPoisonsTheBuilderAndDropRemovesTheFile) {
  ScratchDir dir;
  const auto tmp = dir / "p.tmp";
  {
    auto b = StableSpanBuilder::create(tmp, {});
    ASSERT_TRUE(b);
    {
      // An event larger than the write buffer fills it, so its own append writes to the file.
      platform::ScopedFault fault(platform::FaultOp::kWrite, 2, EIO);
      auto r = b->append({Bytes(200000, 1), 1});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StableSpanBuildError::Kind::WriteEvent);
      EXPECT_EQ(r.error().message(), "error writing an event");
    }
    EXPECT_TRUE(b->poisoned());
    try {
      (void)b->append({Bytes{1}, 2});
      ADD_FAILURE();
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "attempt to use poisoned stable span builder");
    }
    EXPECT_TRUE(std::filesystem::exists(tmp));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// The frames go through a write buffer, so a write error may belong to events whose appends
// already returned: it is still reported, at the append that empties the buffer or at finish,
// as a failed event write, and no file is left behind.
TEST(StableSpanBuilder, AWriteErrorOfBufferedFramesIsReportedAtALaterAppendOrAtFinish) {
  struct Case {
    const char* name;
    bool at_finish;
  } cases[] = {{"later append", false}, {"finish", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto tmp = dir / "w.tmp";
    {
      auto b = StableSpanBuilder::create(tmp, {});
      ASSERT_TRUE(b);
      const std::uint64_t fired = platform::fired_fault_count(platform::FaultOp::kWrite);
      platform::ScopedFault fault(platform::FaultOp::kWrite, 1, ENOSPC);
      // Small events stay in the buffer: nothing is written yet.
      ASSERT_TRUE(b->append({Bytes(100, 1), 1}));
      ASSERT_TRUE(b->append({Bytes(100, 2), 2}));
      EXPECT_EQ(platform::fired_fault_count(platform::FaultOp::kWrite), fired);
      std::optional<StableSpanBuildError> error;
      if (c.at_finish) {
        auto r = b->finish(dir / "w.span");
        ASSERT_FALSE(r);
        error = r.error();
      } else {
        std::optional<StableSpanBuildError> first;
        for (u128 ts = 3; ts < 100000 && !first; ++ts) {
          auto r = b->append({Bytes(100, 3), ts});
          if (!r) first = r.error();
        }
        ASSERT_TRUE(first);
        error = first;
        EXPECT_TRUE(b->poisoned());
      }
      EXPECT_EQ(error->kind(), StableSpanBuildError::Kind::WriteEvent);
      EXPECT_EQ(error->message(), "error writing an event");
    }
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_FALSE(std::filesystem::exists(dir / "w.span"));
  }
}

TEST(StableSpanBuilder, AnEmptyFinishReturnsNothingAndLeavesNoFile) {
  ScratchDir dir;
  auto b = StableSpanBuilder::create(dir / "e.tmp", one_meta_entry(3));
  ASSERT_TRUE(b);
  auto r = b->finish(dir / "e.span");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(dir / "e.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "e.span"));
  try {
    (void)b->finish(dir / "e.span");
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to take from uninitialized cell");
  }
}

// A finish whose sync or rename fails is a Commit error and leaves no file, neither under the
// final name nor under the temporary one.
TEST(StableSpanBuilder, AFailedFinishLeavesNoFileUnderTheFinalName) {
  struct Case {
    const char* name;
    platform::FaultOp op;
  } cases[] = {{"sync", platform::FaultOp::kSync}, {"rename", platform::FaultOp::kRename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto b = StableSpanBuilder::create(dir / "f.tmp", one_meta_entry(3));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->append({Bytes(5000, 3), 1}));
    platform::ScopedFault fault(c.op, 1, EIO);
    auto r = b->finish(dir / "f.span");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StableSpanBuildError::Kind::Commit);
    EXPECT_EQ(r.error().message(), "error committing the stable span");
    EXPECT_FALSE(std::filesystem::exists(dir / "f.span"));
    EXPECT_FALSE(std::filesystem::exists(dir / "f.tmp"));
  }
}

TEST(StableSpanBuilder, CreateFailuresNameTheirStep) {
  struct Case {
    const char* name;
    platform::FaultOp op;
    std::uint32_t nth;
    bool meta;
    StableSpanBuildError::Kind kind;
  } cases[] = {
      {"open", platform::FaultOp::kOpen, 1, false, StableSpanBuildError::Kind::FileCreate},
      {"identifier write", platform::FaultOp::kWrite, 1, false, StableSpanBuildError::Kind::Write},
      {"identifier sync", platform::FaultOp::kSync, 1, true, StableSpanBuildError::Kind::Write},
      {"meta header", platform::FaultOp::kWrite, 2, true, StableSpanBuildError::Kind::Write},
      {"meta records", platform::FaultOp::kWrite, 3, true, StableSpanBuildError::Kind::WriteMeta},
      {"meta padding", platform::FaultOp::kWrite, 4, true, StableSpanBuildError::Kind::Write},
      {"meta sync", platform::FaultOp::kSync, 2, true, StableSpanBuildError::Kind::Commit},
      {"meta mapping", platform::FaultOp::kMap, 1, true, StableSpanBuildError::Kind::FileRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    platform::ScopedFault fault(c.op, c.nth, EIO);
    auto b =
        StableSpanBuilder::create(dir / "c.tmp", c.meta ? one_meta_entry(3) : FileMetaValues{});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), c.kind) << b.error().debug();
  }
  ScratchDir dir;
  testing::write_file(dir / "taken.tmp", Bytes{1});
  auto b = StableSpanBuilder::create(dir / "taken.tmp", {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), StableSpanBuildError::Kind::FileCreate);
  EXPECT_EQ(b.error().message(), "could not create file");
}

TEST(StableSpanBuilder, TheFileNameCarriesTheRangeHighHalvesAndAFreshUuid) {
  const u128 start = (u128(0x17a) << 64) | 5;
  const u128 end = (u128(0x17b) << 64) | 9;
  const std::string a = StableSpan::file_name_for(start, end);
  const std::string b = StableSpan::file_name_for(start, end);
  // 16 + 1 + 16 + 1 + 32 + 5 characters; the UUID's version nibble is 4 and its variant 8 to b.
  ASSERT_EQ(a.size(), 71u) << a;
  EXPECT_EQ(a.substr(0, 34), "000000000000017a_000000000000017b.");
  EXPECT_EQ(a.substr(66), ".span");
  const std::string uuid = a.substr(34, 32);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(uuid[12], '4');
  EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos) << a;
  EXPECT_NE(a, b);
  const StoreFiles files{"/store", "data"};
  const auto p = StableSpan::file_name(files, start, end);
  EXPECT_EQ(p.parent_path(), std::filesystem::path("/store"));
  EXPECT_TRUE(p.filename().string().starts_with("data.000000000000017a_000000000000017b."));
  EXPECT_TRUE(p.filename().string().ends_with(".span"));
}

TEST(StableSpanBuilder, ErrorsRenderTheirSentences) {
  EXPECT_EQ(StableSpanBuildError::inspect("/s/x.span", Error::generic("boom")).message(),
            "stable span /s/x.span could not be inspected");
  StableSpanCorruptionInfo info{{StableSpanCorruptionKind::Tag::TruncatedPayload, 29, 5, 100, {}},
                                0};
  const auto e = StableSpanBuildError::corrupted("/s/x.span", info);
  EXPECT_EQ(e.message(), "stable span /s/x.span cannot be returned because it is corrupted");
  EXPECT_EQ(info.kind.debug(), "TruncatedPayload { header_start: 5, expected: 100, actual: 29 }");
  EXPECT_EQ(e.corruption()->recover, 0u);
  EXPECT_EQ(StableSpanBuildError::wrap(StableSpanBuildError::Kind::Dirsync, Error::generic("x"))
                .message(),
            "error attempting synchronize directory metadata");
}

}  // namespace
}  // namespace oskel::bytes
