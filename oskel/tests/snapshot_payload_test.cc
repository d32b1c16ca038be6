// The file bytes of the "snapshots" channel: raw deflate both ways, the follower's bound on what
// a payload may inflate to, the leader's cutting of a Write into pieces and requested ranges, and
// the compression gauge.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"
#include "oskel/std/platform/file.h"
#include "query_test_support.h"

namespace oskel::cluster::snapshots {
namespace {

using bytes::PayloadBound;

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SnapshotPayload, DeflateRoundTripsAndAHandWrittenStoredBlockInflates) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "event " + std::to_string(i % 17) + "\n";
  const std::string stream = deflate_raw(span_of(text));
  EXPECT_LT(stream.size(), text.size() / 4);
  auto back = inflate_raw(span_of(stream), text.size());
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(std::string(back->begin(), back->end()), text);

  // RFC 1951 by hand: one final stored block (BFINAL=1, BTYPE=00), LEN=5, NLEN=~5, "hello".
  const std::vector<std::uint8_t> stored = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
  auto hello = inflate_raw(stored, 5);
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
  // The same block against a smaller chunk is more than the chunk announced.
  auto over = inflate_raw(stored, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the payload inflates beyond its chunk of 4 bytes");
  // An empty payload is a valid empty stream only when it is one.
  const std::string empty = deflate_raw({});
  auto nothing = inflate_raw(span_of(empty), 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(SnapshotPayload, ADeflateBombIsRefusedAtTheChunkWidth) {
  // 64 MiB of zeros deflate to a few tens of KiB: a follower that sized its output from the
  // stream would allocate it all.
  const std::vector<std::uint8_t> zeros(64u << 20, 0);
  const std::string bomb = deflate_raw(zeros);
  ASSERT_LT(bomb.size(), 200'000u);
  for (std::uint64_t width : {0ull, 1'000ull, 1ull << 20, (64ull << 20) - 1}) {
    SCOPED_TRACE(width);
    auto out = inflate_raw(span_of(bomb), width);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "the payload inflates beyond its chunk of " + std::to_string(width) + " bytes");
  }
  auto exact = inflate_raw(span_of(bomb), 64u << 20);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 64u << 20);
}

TEST(SnapshotPayload, TruncatedAndCorruptStreamsAreErrorValues) {
  std::string text(100'000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  const std::string stream = deflate_raw(span_of(text));
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, stream.size() / 2, stream.size() - 1}) {
    SCOPED_TRACE(cut);
    auto out = inflate_raw(span_of(stream.substr(0, cut)), text.size());
    ASSERT_FALSE(out);
  }
  // Bytes after the end of the stream are refused too.
  auto trailing = inflate_raw(span_of(stream + "zz"), text.size());
  ASSERT_FALSE(trailing);
  // Every single flipped byte gives an error value or some bytes, never a crash; a block type
  // of 3 is always refused.
  for (std::size_t i = 0; i < stream.size(); i += 97) {
    std::string bad = stream;
    bad[i] = static_cast<char>(bad[i] ^ 0xA5);
    (void)inflate_raw(span_of(bad), text.size());
  }
  const std::vector<std::uint8_t> reserved = {0x07, 0x00};
  auto refused = inflate_raw(reserved, 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("the payload is not a valid raw deflate"));
}

TEST(SnapshotPayload, CompressionGaugeTable) {
  struct Case {
    std::uint64_t compressed, decompressed, gauge;
  };
  const Case cases[] = {
      {1000, 4000, 400}, {0, 4000, std::numeric_limits<std::uint64_t>::max()},
      {0, 0, 0},         {3, 1, 33},
      {4000, 1000, 25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compression_percentage(c.compressed, c.decompressed), c.gauge)
        << c.compressed << " " << c.decompressed;
  }
}

struct SourceFile {
  test_support::TempDir dir;
  std::shared_ptr<const bytes::ReplicationLeader::Source> source;
  std::string bytes;

  explicit SourceFile(std::uint64_t length) {
    bytes.resize(length);
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
    const auto path = dir.path / "source";
    auto file = platform::File::open(path, platform::OpenMode::kCreateNew);
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->write_all_at(std::as_bytes(std::span(bytes)), 0));
    auto reading = platform::File::open(path, platform::OpenMode::kRead);
    EXPECT_TRUE(reading);
    source = std::make_shared<const bytes::ReplicationLeader::Source>(
        bytes::ReplicationLeader::Source{std::move(*reading), length});
  }

  CurrentPayload write(std::uint64_t start, std::uint64_t end) const {
    bytes::ReplicationOperation op{bytes::Kind(bytes::Kind::IngestBuf{}),
                                   bytes::Action(bytes::Action::Write{bytes.size(), {start, end}})};
    return CurrentPayload{op, source, std::nullopt};
  }
};

bytes::ByteRange chunk_of(const PayloadPiece& piece) {
  return std::get<bytes::Action::Write>(piece.operation.action.value).chunk;
}

TEST(SnapshotPayload, RequestedRangesAreServedInsideTheOperation) {
  SourceFile file(1000);
  struct Case {
    PayloadBound start, end;
    std::uint64_t from, to;  // the piece served; to < from: refused
  };
  const Case cases[] = {
      {PayloadBound::included(0), PayloadBound::included(9), 0, 10},
      // Longer than a short string holds in place, shorter than twice that.
      {PayloadBound::included(0), PayloadBound::included(19), 0, 20},
      {PayloadBound::included(980), PayloadBound::unbounded(), 980, 1000},
      {PayloadBound::excluded(0), PayloadBound::excluded(9), 1, 9},
      {PayloadBound::unbounded(), PayloadBound::unbounded(), 0, 1000},
      {PayloadBound::included(500), PayloadBound::unbounded(), 500, 1000},
      {PayloadBound::included(9), PayloadBound::excluded(9), 9, 9},
      {PayloadBound::included(10), PayloadBound::excluded(9), 1, 0},
      {PayloadBound::included(0), PayloadBound::included(1000), 1, 0},
      {PayloadBound::included(0), PayloadBound::included(std::numeric_limits<std::uint64_t>::max()),
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    CurrentPayload current = file.write(0, 1000);
    auto piece = slice_snapshot_payload(current, RequestedRange{c.start, c.end}, false);
    if (c.to < c.from) {
      ASSERT_FALSE(piece);
      EXPECT_EQ(piece.error().message(), "the chunk range can't be resized");
      continue;
    }
    ASSERT_TRUE(piece) << piece.error().full_message();
    EXPECT_EQ(chunk_of(*piece), (bytes::ByteRange{c.from, c.to}));
    EXPECT_EQ(piece->bytes, file.bytes.substr(c.from, c.to - c.from));
    EXPECT_FALSE(piece->remaining);
  }
  // A request outside an operation that covers only part of the file is refused as well.
  CurrentPayload tail = file.write(600, 1000);
  EXPECT_FALSE(slice_snapshot_payload(
      tail, RequestedRange{PayloadBound::included(100), PayloadBound::unbounded()}, false));
}

TEST(SnapshotPayload, LongRangesAreCutIntoPiecesThatFitOneMessage) {
  const std::uint64_t length = kPayloadPieceBytes + kPayloadPieceBytes / 2 + 3;
  SourceFile file(length);
  CurrentPayload current = file.write(0, length);
  auto first = slice_snapshot_payload(current, std::nullopt, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(chunk_of(*first), (bytes::ByteRange{0, kPayloadPieceBytes}));
  EXPECT_TRUE(first->remaining);
  auto inflated = inflate_raw(span_of(first->bytes), kPayloadPieceBytes);
  ASSERT_TRUE(inflated);
  EXPECT_EQ(std::string(inflated->begin(), inflated->end()),
            file.bytes.substr(0, kPayloadPieceBytes));
  // Without a request the next piece starts where the last one ended.
  auto second = slice_snapshot_payload(current, std::nullopt, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(chunk_of(*second), (bytes::ByteRange{kPayloadPieceBytes, length}));
  EXPECT_FALSE(second->remaining);
  EXPECT_EQ(second->bytes, file.bytes.substr(kPayloadPieceBytes));
  // A follower may ask again for the rest after each piece; it is cut the same way.
  CurrentPayload again = file.write(0, length);
  auto rest = slice_snapshot_payload(
      again, RequestedRange{PayloadBound::included(5), PayloadBound::unbounded()}, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(chunk_of(*rest), (bytes::ByteRange{5, 5 + kPayloadPieceBytes}));
  EXPECT_TRUE(rest->remaining);
  auto rest2 = slice_snapshot_payload(
      again,
      RequestedRange{PayloadBound::included(5 + kPayloadPieceBytes), PayloadBound::unbounded()},
      false);
  ASSERT_TRUE(rest2);
  EXPECT_FALSE(rest2->remaining);
}

}  // namespace
}  // namespace oskel::cluster::snapshots
