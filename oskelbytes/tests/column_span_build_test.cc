// Writing column spans: the file layout byte for byte, stream trailers, presence sharing, the id
// index, and what a failed or empty build leaves on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/column_path_index.h"
#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::ScratchDir;

// Returns the file whole, so an index into the vector is an offset in the file and can be compared
// with the offsets the builder hands out.
Bytes read_file(const std::filesystem::path& p) {
  auto f = platform::File::open(p, platform::OpenMode::kRead);
  EXPECT_TRUE(f);
  auto all = f->read_all();
  EXPECT_TRUE(all);
  return Bytes(all->begin(), all->end());
}

// A presence deduplication state keyed by (count, runs), as the column encoders keep one.
class MapDedup : public PresenceDedup {
 public:
  // An empty result makes the builder write the presence stream; a hit lets it refer to the stream
  // already written. The runs are copied for the lookup because the map's keys own their bytes.
  std::optional<DataStreamId> find(std::uint64_t count,
                                   std::span<const std::uint8_t> runs) override {
    auto it = seen_.find({count, Bytes(runs.begin(), runs.end())});
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  void record(std::uint64_t count, std::span<const std::uint8_t> runs, DataStreamId id) override {
    // The key holds a copy, so the entry outlives the caller's buffer. If the same key is recorded
    // twice, emplace keeps the first id.
    seen_.emplace(std::pair{count, Bytes(runs.begin(), runs.end())}, id);
  }

 private:
  std::map<std::pair<std::uint64_t, Bytes>, DataStreamId> seen_;
};

ColumnSpanBuilder new_builder(const std::filesystem::path& p) {
  auto b = ColumnSpanBuilder::create(p);
  if (!b) ADD_FAILURE() << b.error().debug();
  return std::move(*b);
}

// Takes the builder by value because finishing consumes it. Two layers are checked: the result may
// hold an error, and a success may still hold nothing, which is what a builder without columns
// gives. Tests that expect either outcome call the member function directly.
BuiltColumnSpan finish(ColumnSpanBuilder b, const std::filesystem::path& target) {
  auto built = std::move(b).finish(target);
  EXPECT_TRUE(built) << built.error().debug();
  EXPECT_TRUE(*built);
  return **built;
}

// Expected checksums come from crc32c itself, so these tests pin which bytes a word covers and
// where it stands, not the checksum algorithm.
std::uint32_t crc_of(std::span<const std::uint8_t> b) { return crc32c(b); }

// An empty stream has no trailer and a single block has one 4-byte word. Beyond 16384 bytes there
// is a word per block plus one for the whole data: 16385 bytes make two blocks, so 2 * 4 + 4 = 12,
// and 32769 bytes make three, so 16.
TEST(ColumnSpanBuild, TrailerLengthsFollowTheBlockRule) {
  const struct {
    std::uint64_t len, trailer;
  } cases[] = {{0, 0}, {1, 4}, {16384, 4}, {16385, 12}, {32768, 12}, {32769, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(column_trailer_len(c.len), c.trailer);
    // As written: the next stream's marker follows the trailer at once.
    ScratchDir dir;
    auto b = new_builder(dir / "t.tmp");
    auto s = b.begin_stream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(Bytes(c.len, 0x41)));
    auto id = std::move(*s).finish();
    ASSERT_TRUE(id);
    // Data begins at 9, after eight identifier bytes and the stream's marker at 8. The id's length
    // leaves out the trailer, while position() has moved past it.
    EXPECT_EQ(*id, (DataStreamId{9, c.len}));
    EXPECT_EQ(b.position(), 9 + c.len + c.trailer);
    // Adds an indexed column whose stream begins at once, so its marker is the byte looked up
    // behind the first trailer.
    ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 1, 0));
    const auto built = finish(std::move(b), dir / "t.cols");
    const Bytes file = read_file(built.path);
    ASSERT_GT(file.size(), 9 + c.len + c.trailer);
    EXPECT_EQ(file[9 + c.len + c.trailer], kColumnStreamMarker);
    if (c.len > 16384) {
      // Two block words and the whole-data word.
      const Bytes data(c.len, 0x41);
      const std::uint8_t* t = file.data() + 9 + c.len;
      // The first word covers only the first block and the last word all the data. For 32769 bytes
      // the block words stand at t, t + 4 and t + 8, and the whole-data word at t + 12.
      EXPECT_EQ(load_u32_le(t), crc_of(std::span(data).first(16384)));
      EXPECT_EQ(load_u32_le(t + c.trailer - 4), crc_of(data));
    }
  }
}

// The smallest span the coalescer writes, its only column the statistics marker, from the layout.
TEST(ColumnSpanBuild, MarkerOnlySpanMatchesTheHandWrittenLayout) {
  // The marker stream is 24 bytes at offset 9 with a 4-byte checksum, so P = 9 + 24 + 4 = 37.
  // Padding at 37 and 38 and the closing byte at 39 put the index at 40. Its 109 bytes, its
  // checksum and the 8-byte length bring the file to 161 bytes.
  ScratchDir dir;
  auto b = new_builder(dir / "m.tmp");
  ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 3, 0));
  const auto built = finish(std::move(b), dir / "m.cols");

  ByteWriter marker;
  marker.u64(12).u64(3).u64(0);
  ByteWriter index;
  // Three nodes of 32 bytes put the segment text at 96: sys at 96, statistics at 99, and the end
  // at 96 + 3 + 10 = 109. The root's empty segment also points at 96, with length 0. The leaf's
  // first child is 3, one past the last node, rather than 0.
  index.u32(96).u32(0).u32(1).u32(1).u64(0).u64(0);    // root
  index.u32(96).u32(3).u32(2).u32(1).u64(0).u64(0);    // sys
  index.u32(99).u32(10).u32(3).u32(0).u64(9).u64(24);  // statistics -> the marker stream
  index.str("sys").str("statistics");
  ASSERT_EQ(index.bytes().size(), 109u);
  ByteWriter want;
  want.raw({0x10, 0xC0, 0x33, 0x10, 0xC0, 0x33, 0x10, 0xC0});     // kind 9
  want.u8(0x57).raw(marker.bytes()).u32(crc_of(marker.bytes()));  // P = 37
  want.raw({0x9A, 0x9A, 0x1E});                                   // X = 40
  want.raw(index.bytes()).u32(crc_of(index.bytes())).u64(109);
  EXPECT_EQ(read_file(built.path), want.bytes());
  EXPECT_EQ(built.file_length, want.bytes().size());
  EXPECT_EQ(built.path, dir / "m.cols");
  EXPECT_FALSE(platform::exists(dir / "m.tmp"));
}

TEST(ColumnSpanBuild, PaddingPutsTheIndexOnTheNextMultipleOfEight) {
  // Streams chosen so that P mod 8 takes every value; the padding is never 8 bytes.
  for (std::uint64_t extra = 0; extra < 8; ++extra) {
    SCOPED_TRACE(extra);
    ScratchDir dir;
    auto b = new_builder(dir / "p.tmp");
    auto s = b.begin_stream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(Bytes(extra, 1)));
    ASSERT_TRUE(std::move(*s).finish());
    ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 0, 0));
    // The marker column takes 1 + 24 + 4 = 29 bytes. With extra = 0 the first stream is only its
    // marker, so P = 9 + 29 = 38; with extra = 1 the byte and its trailer make it 14 + 29 = 43.
    const std::uint64_t p = b.position();
    const auto built = finish(std::move(b), dir / "p.cols");
    const Bytes file = read_file(built.path);
    // One place is kept for the closing 0x1E, hence 7 and not 8. P = 48 gives seven padding bytes,
    // 0x1E at 55 and the index at 56; P = 47 gives none, with 0x1E at 47 and the index at 48.
    const std::uint64_t pad = 7 - p % 8;
    for (std::uint64_t i = 0; i < pad; ++i) EXPECT_EQ(file[p + i], 0x9A);
    EXPECT_EQ(file[p + pad], 0x1E);
    EXPECT_EQ((p + pad + 1) % 8, 0u);
    // The index length stays 109 in each round because the extra stream belongs to no column path
    // and so gets no node.
    EXPECT_EQ(load_u64_le(file.data() + file.size() - 8), 109u);
    EXPECT_EQ(file.size(), p + pad + 1 + 109 + 4 + 8);
  }
}

// A column writes its data streams first, then a descriptor stream that refers back to them by
// offset and length. The expected offsets are chained from one stream to the next as length + 4
// trailer bytes + 1 marker byte, so resizing or adding a stream here moves the ones behind it.
TEST(ColumnSpanBuild, ColumnsWriteTheirStreamsAndDescriptorsInOrder) {
  ScratchDir dir;
  auto b = new_builder(dir / "c.tmp");
  MapDedup dedup;
  const Bytes presence = {0xAB, 0xCD}, values = {1, 2, 3}, offsets = {4}, lengths = {5, 6},
              text = {'h', 'i'};
  EncodedNumericColumn num;
  num.value_form = 1;
  num.presence = EncodedBits{10, presence};
  num.values = values;
  num.count = 10;
  // The two bounds are set at opposite ends of their 16 bytes, so swapped fields or a reversed
  // byte order would show in the descriptor.
  num.min[0] = 0xFE;
  num.max[15] = 0x7F;
  num.monotonicity = 2;
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a"}), num, dedup));
  // Presence 9..11 (+4), values 16..19 (+4), descriptor at 24.
  EncodedDictionaryColumn dict{EncodedBits{10, presence}, offsets, lengths, text, 10, 2, 0x05};
  const std::uint64_t before_dict = b.position();
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"b"}), dict, dedup));
  EncodedDirectTextColumn direct{std::nullopt, lengths, {}, 10, std::nullopt};
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"c"}), direct, dedup));
  EncodedSplitColumn split{{{"x", presence, 10}, {"y", std::nullopt, 0}, {"z", values, 10}}};
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"d"}), split, dedup));
  const auto built = finish(std::move(b), dir / "c.cols");
  const Bytes file = read_file(built.path);

  auto stream = [&](std::uint64_t offset, std::uint64_t len) {
    // Checking the marker in front of the data catches a wrongly computed offset separately from
    // wrong contents.
    EXPECT_EQ(file[offset - 1], 0x57);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + len));
  };
  EXPECT_EQ(stream(9, 2), presence);
  EXPECT_EQ(stream(16, 3), values);
  ByteWriter num_desc;
  // After the leading number come the presence reference (9, 2), the values reference (16, 3) and
  // the count 10, then both bounds and the monotonicity byte: 48 + 32 + 1 = 81 bytes.
  num_desc.u64(2).u64(9).u64(2).u64(16).u64(3).u64(10);
  Bytes min(16, 0), max(16, 0);
  min[0] = 0xFE;
  max[15] = 0x7F;
  num_desc.raw(min).raw(max).u8(2);
  EXPECT_EQ(stream(24, num_desc.bytes().size()), num_desc.bytes());

  // The dictionary shares the presence stream: its first stream is its offsets.
  const std::uint64_t off = before_dict + 1;
  EXPECT_EQ(stream(off, 1), offsets);
  ByteWriter dict_desc;
  // The reference (9, 2) is the numeric column's presence stream, reused because count and runs
  // are equal. The first descriptor ends at 24 + 81 + 4 = 109, so off is 110, the lengths are at
  // 116, the text at 123 and this descriptor at 130.
  dict_desc.u64(9).u64(9).u64(2).u64(off).u64(1).u64(off + 1 + 4 + 1).u64(2);
  dict_desc.u64(off + 1 + 4 + 1 + 2 + 4 + 1).u64(2).u64(10).u64(2).u8(0x05);
  const std::uint64_t dict_desc_at = off + 1 + 4 + 1 + 2 + 4 + 1 + 2 + 4 + 1;
  EXPECT_EQ(stream(dict_desc_at, dict_desc.bytes().size()), dict_desc.bytes());

  // Direct text without presence: zero reference; an empty text stream is its marker alone.
  const std::uint64_t lengths_at = dict_desc_at + dict_desc.bytes().size() + 4 + 1;
  EXPECT_EQ(stream(lengths_at, 2), lengths);
  const std::uint64_t text_at = lengths_at + 2 + 4 + 1;
  EXPECT_EQ(file[text_at], 0x57);  // the descriptor's marker right after the empty stream
  ByteWriter direct_desc;
  // Absent presence is written as (0, 0), but the empty text stream keeps its real offset with
  // length 0. Having neither data nor trailer, it ends where it starts, so text_at is also the
  // position of the descriptor's marker.
  direct_desc.u64(8).u64(0).u64(0).u64(lengths_at).u64(2).u64(text_at).u64(0).u64(10);
  EXPECT_EQ(stream(text_at + 1, direct_desc.bytes().size()), direct_desc.bytes());

  // Split with three splits: no sharing, absent bits give a zero reference.
  const std::uint64_t x_at = text_at + 1 + direct_desc.bytes().size() + 4 + 1;
  // These runs and this count were already recorded by the first column, yet x gets its own
  // stream. A column with a single split does share, as EqualPresenceIsWrittenOnce checks.
  EXPECT_EQ(stream(x_at, 2), presence);
  const std::uint64_t z_at = x_at + 2 + 4 + 1;
  EXPECT_EQ(stream(z_at, 3), values);
  ByteWriter split_desc;
  // A split is stored as its name's length, the name, a reference and a count: 8 + 1 + 16 + 8 = 33
  // bytes here. Nothing is padded, so later fields need not be aligned.
  split_desc.u64(11).u64(1).str("x").u64(x_at).u64(2).u64(10);
  split_desc.u64(1).str("y").u64(0).u64(0).u64(0);
  split_desc.u64(1).str("z").u64(z_at).u64(3).u64(10);
  EXPECT_EQ(stream(z_at + 3 + 4 + 1, split_desc.bytes().size()), split_desc.bytes());
}

// Collects the index's nodes (path, value) of a finished file by walking its index region.
std::vector<std::pair<std::string, DataStreamId>> walk_file(const Bytes& file) {
  // The index is located from the end of the file: the last 8 bytes hold its length, and its
  // trailer length follows from that. In the marker-only file l = 109 and r = 113, so x = 161 - 8
  // - 113 = 40.
  const std::uint64_t l = load_u64_le(file.data() + file.size() - 8);
  const std::uint64_t r = l + column_trailer_len(l);
  const std::uint64_t x = file.size() - 8 - r;
  // 8-aligned copy of the region, as the mapping gives it.
  std::vector<std::uint64_t> storage(r / 8 + 1);
  // The walk rejects a region that is not 8-byte aligned, which a byte vector's data at x need not
  // be. The reader points into storage, so storage has to outlive the walk.
  std::memcpy(storage.data(), file.data() + x, r);
  auto region = CrcBlockReader::create(kColumnBlockSize, l,
                                       {reinterpret_cast<std::uint8_t*>(storage.data()), r});
  EXPECT_TRUE(region);
  auto walk = IdIndexWalk::create(*region);
  EXPECT_TRUE(walk);
  std::vector<std::pair<std::string, DataStreamId>> out;
  while (true) {
    auto item = walk->next();
    EXPECT_TRUE(item);
    if (!item || !*item) break;
    std::string p;
    for (auto s : (*item)->path) p += (p.empty() ? "" : "/") + std::string(s);
    out.emplace_back(p, DataStreamId{(*item)->node.column_offset, (*item)->node.column_len});
  }
  // next() yields nodes before their blocks' checksums are compared, so damage that leaves the
  // structure readable is reported only here. The collected nodes count as verified once this
  // succeeds.
  EXPECT_TRUE(walk->complete());
  return out;
}

TEST(ColumnSpanBuild, IndexWalksInSortedPreOrder) {
  ScratchDir dir;
  auto b = new_builder(dir / "w.tmp");
  MapDedup dedup;
  const Bytes v = {1};
  EncodedNumericColumn num;
  num.values = v;
  // The child usr/a/b is written before its parent usr/a, and usr before sys, so a walk in write
  // order would not match the expected paths.
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a", "b"}), num, dedup));
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a"}), num, dedup));
  ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 1, 0));
  const auto built = finish(std::move(b), dir / "w.cols");
  const auto nodes = walk_file(read_file(built.path));
  std::vector<std::string> paths;
  for (const auto& [p, id] : nodes) paths.push_back(p);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"", "sys", "sys/statistics", "usr", "usr/a", "usr/a/b"}));
  // The root and usr exist only as steps towards columns, so their ids are empty.
  EXPECT_TRUE(nodes[0].second.empty_id());
  EXPECT_TRUE(nodes[3].second.empty_id());
  EXPECT_FALSE(nodes[4].second.empty_id());  // a prefix of another column is a column too
  // Every descriptor's references lie below the descriptor itself: usr/a/b was written first.
  EXPECT_LT(nodes[5].second.offset, nodes[4].second.offset);
}

// The sink collects the pieces that encode hands out while crc follows the same bytes. The
// returned length excludes the trailer, which crc.finish appends afterwards; finishing earlier
// would checksum an incomplete index.
Bytes encode_index(IdIndexBuilder b) {
  CrcBlockWriter crc;
  Bytes out;
  auto l = std::move(b).encode(
      crc, [&](std::span<const std::uint8_t> bytes) -> Result<void, IoErrorPath> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
      });
  EXPECT_TRUE(l);
  EXPECT_EQ(*l, out.size());
  crc.finish(out);
  return out;
}

TEST(IdIndexBuilder, ChildrenSortedSegmentsSharedAndFoundBySearch) {
  IdIndexBuilder b;
  const std::string_view b_[] = {"usr", "b"}, a_[] = {"usr", "a"}, ab_[] = {"usr", "ab"},
                         sys_b[] = {"sys", "b"};
  b.insert(b_, 100, 1);
  b.insert(a_, 200, 2);
  b.insert(ab_, 300, 3);
  b.insert(sys_b, 400, 4);
  // Four inserted paths need seven nodes: the root, usr, sys and four leaves. Only the leaves
  // carry values.
  EXPECT_EQ(b.node_count(), 7u);
  EXPECT_EQ(b.value_count(), 4u);
  const Bytes data = encode_index(std::move(b));
  // Segments once each, in first-entered order: "", usr, b, a, ab, sys.
  const std::uint64_t l = 7 * 32 + 3 + 1 + 1 + 2 + 3;
  ASSERT_EQ(data.size(), l + 4);
  EXPECT_EQ(std::string(data.begin() + 7 * 32, data.begin() + static_cast<std::ptrdiff_t>(l)),
            "usrbaabsys");
  // Breadth-first: root; sys, usr; sys/b; usr/a, usr/ab, usr/b.
  auto entry = [&](std::size_t i) {
    return IdIndexNode::read(std::span(data).subspan(32 * i, 32));
  };
  // Within the text usr starts at 0, b at 3, a at 4, ab at 5 and sys at 7, so sys lies 7 bytes
  // behind the seven nodes although its node comes second.
  EXPECT_EQ(entry(1).segment_offset, 7 * 32 + 7);               // sys
  EXPECT_EQ(entry(3).segment_offset, entry(6).segment_offset);  // both "b": one copy
  EXPECT_EQ(entry(4).column_offset, 200u);
  EXPECT_EQ(entry(5).column_offset, 300u);
  EXPECT_EQ(entry(6).column_offset, 100u);
  // The children of usr are nodes 4 to 6, contiguous and sorted as a, ab, b. The binary search in
  // find depends on both properties.
  EXPECT_EQ(entry(2).first_child, 4u);
  EXPECT_EQ(entry(2).child_count, 3u);

  std::vector<std::uint64_t> storage(data.size() / 8 + 1);
  std::memcpy(storage.data(), data.data(), data.size());
  auto region = CrcBlockReader::create(
      kCrcBlockSize, l, {reinterpret_cast<std::uint8_t*>(storage.data()), data.size()});
  ASSERT_TRUE(region);
  IdIndex index(*region);
  auto root = index.root();
  ASSERT_TRUE(root);
  const struct {
    std::vector<std::string_view> path;
    std::optional<std::uint64_t> value;  // none: not found
  } cases[] = {
      {{"usr", "a"}, 200},
      {{"usr", "ab"}, 300},
      {{"usr", "b"}, 100},
      {{"sys", "b"}, 400},
      {{"usr", "aa"}, std::nullopt},
      {{"usr", "c"}, std::nullopt},
      {{"usr", ""}, std::nullopt},
      {{"usr"}, 0},
      {{}, 0},
      {{"usr", "a", "x"}, std::nullopt},
      {{"zzz"}, std::nullopt},
  };
  // A missing path is a successful result holding nothing, not an error. The inner node usr and
  // the empty path are found, but they refer to no column, so their offset is 0. The segment aa
  // sorts between a and ab, so the search must end between two neighbours.
  for (const auto& c : cases) {
    auto found = index.find(*root, c.path);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ((*found)->column_offset, *c.value);
    }
  }
  EXPECT_TRUE(index.complete());
}

TEST(IdIndexBuilder, MisuseStopsTheProgram) {
  const std::string_view p[] = {"usr", "a"};
  const struct {
    const char* message;
    std::function<void(IdIndexBuilder&)> act;
  } cases[] = {
      {"empty descriptors cannot be inserted into the column index",
       [&](IdIndexBuilder& b) { b.insert(p, 0, 0); }},
      {"attempt to overwrite the value for a segment",
       [&](IdIndexBuilder& b) {
         b.insert(p, 9, 1);
         b.insert(p, 10, 1);
       }},
  };
  for (const auto& c : cases) {
    IdIndexBuilder b;
    // A panic arrives here as a Panic exception, so the line after act runs only if the misuse
    // went unnoticed. Each case gets a fresh builder, and the second one panics on its second
    // insert of the same path.
    try {
      c.act(b);
      ADD_FAILURE() << "no stop: " << c.message;
    } catch (const Panic& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ColumnSpanBuild, EqualPresenceIsWrittenOnce) {
  ScratchDir dir;
  auto b = new_builder(dir / "d.tmp");
  MapDedup dedup;
  const Bytes presence = {7, 7, 7}, other = {7, 7, 8}, v = {1};
  EncodedNumericColumn col;
  col.presence = EncodedBits{5, presence};
  col.values = v;
  col.count = 5;
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"a"}), col, dedup));
  const std::uint64_t after_first = b.position();
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"b"}), col, dedup));
  const std::uint64_t second_len = b.position() - after_first;
  // The first column ends at 108: 8 identifier bytes, 8 for presence, 6 for values and 86 for the
  // descriptor. The second adds only the last two, 92 bytes.
  EXPECT_EQ(second_len, after_first - 8 - (1 + 3 + 4));  // no presence stream the second time
  // Another count or other runs is another stream; a single split shares too.
  col.count = 6;
  col.presence = EncodedBits{6, presence};
  std::uint64_t at = b.position();
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"c"}), col, dedup));
  // The runs are unchanged, but the count 6 makes a different key, so the 1 + 3 + 4 bytes of a
  // presence stream are written again.
  EXPECT_EQ(b.position() - at, second_len + 8);
  col.presence = EncodedBits{5, other};
  at = b.position();
  ASSERT_TRUE(b.write_columns(ColumnPath::user({"e"}), col, dedup));
  EXPECT_EQ(b.position() - at, second_len + 8);
  at = b.position();
  ASSERT_TRUE(b.write_columns(
      ColumnPath::user({"f"}),
      EncodedSplitColumn{{{"s", std::span<const std::uint8_t>(presence), 5}}}, dedup));
  // The descriptor holds a leading number, the name's length, the name, a reference and a count,
  // 41 bytes in all. With marker and checksum that is 46, which leaves no room for a second copy
  // of the runs.
  EXPECT_EQ(b.position() - at, 1 + (8 + 8 + 1 + 16 + 8) + 4u);  // the descriptor alone
}

TEST(ColumnSpanBuild, EmptyBuilderLeavesNoFile) {
  ScratchDir dir;
  auto b = new_builder(dir / "e.tmp");
  ASSERT_TRUE(platform::exists(dir / "e.tmp"));
  // Having no columns is not an error: finish succeeds with an empty optional, removes the
  // temporary file and creates no target.
  auto built = std::move(b).finish(dir / "e.cols");
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  EXPECT_FALSE(platform::exists(dir / "e.tmp"));
  EXPECT_FALSE(platform::exists(dir / "e.cols"));
  // Dropped unfinished: the same.
  { auto dropped = new_builder(dir / "f.tmp"); }
  EXPECT_FALSE(platform::exists(dir / "f.tmp"));
}

// A failed finish leaves no file under either name, whichever step fails.
TEST(ColumnSpanBuild, FailedFinishLeavesNoFile) {
  using K = ColumnSpanBuilderError::Kind;
  // nth counts operations of that kind from 1. The file is synced before the directory, so the
  // first sync is the file's and the second the directory's. A write that fails while the last
  // buffered bytes are flushed is reported as Sync, not Write.
  const struct {
    const char* name;
    platform::FaultOp op;
    std::uint32_t nth;
    K kind;
    bool names_path;
  } cases[] = {
      // The index of 400 columns is larger than the write buffer: its writes reach the file.
      {"index write", platform::FaultOp::kWrite, 1, K::Write, true},
      {"last buffer write", platform::FaultOp::kWrite, 3, K::Sync, true},
      {"file sync", platform::FaultOp::kSync, 1, K::Sync, true},
      {"rename", platform::FaultOp::kRename, 1, K::Commit, false},
      {"directory sync", platform::FaultOp::kSync, 2, K::Dirsync, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto b = new_builder(dir / "f.tmp");
    MapDedup dedup;
    const Bytes v = {1, 2};
    EncodedNumericColumn col;
    col.values = v;
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(b.write_columns(ColumnPath::user({"c" + std::to_string(i)}), col, dedup));
    // Armed only after the columns are written, so the counts start with the operations of finish
    // and leave out the writes made before it.
    platform::ScopedFault fault(c.op, c.nth, EIO, dir.path().string());
    auto built = std::move(b).finish(dir / "f.cols");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind) << built.error().debug();
    EXPECT_EQ(built.error().path().has_value(), c.names_path);
    EXPECT_FALSE(platform::exists(dir / "f.tmp"));
    // The directory sync follows the rename, so in that case the complete file already bears its
    // target name and must still be removed.
    EXPECT_FALSE(platform::exists(dir / "f.cols"));
  }
}

TEST(ColumnSpanBuild, CreateAndIdentifierFailures) {
  ScratchDir dir;
  {
    platform::ScopedFault fault(platform::FaultOp::kOpen, 1, EIO, dir.path().string());
    auto b = ColumnSpanBuilder::create(dir / "a.tmp");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), ColumnSpanBuilderError::Kind::Create);
    EXPECT_EQ(b.error().message(), "failed to create a column span file");
  }
  {
    platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO, dir.path().string());
    // create writes the identifier to the file itself, so the first write fails inside it. The
    // write error becomes the cause of a FileInit error.
    auto b = ColumnSpanBuilder::create(dir / "b.tmp");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), ColumnSpanBuilderError::Kind::FileInit);
    EXPECT_EQ(b.error().message(), "failed to initialise file with identifier");
    ASSERT_TRUE(b.error().cause());
    EXPECT_EQ(b.error().cause()->message(), "failed to write to a column span");
    EXPECT_FALSE(b.error().path());                // the identifier's write error names no path
    EXPECT_TRUE(platform::exists(dir / "b.tmp"));  // no builder exists to remove it
  }
}

// A span's file is synced once, after its last write and before its rename, and its directory
// after the rename: nothing names the file earlier, so its identifier is not synced on its own.
// The writeback started along the way (every 1 MiB handed to the file) changes no byte.
TEST(ColumnSpanBuild, SyncsTheFileOnceBeforeItsRenameAndTheDirectoryAfter) {
  ScratchDir dir;
  std::vector<platform::SeamEvent> events;
  Bytes big(3 * (1 << 20) + 8192 + 5);  // several writeback runs, in pieces of many sizes
  // i * 7 alone repeats after 256 bytes; adding i / 251 shifts the pattern along, so a misplaced
  // piece shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::optional<BuiltColumnSpan> built;
  {
    platform::ScopedSeamLog log;
    auto b = new_builder(dir / "s.tmp");
    MapDedup dedup;
    auto stream = b.begin_stream();
    ASSERT_TRUE(stream);
    // Piece sizes run 1, 4, 13, 40, 121 and so on, never above 20011, so both small writes and
    // ones larger than the buffer occur. The min below cuts the last piece to what is left.
    for (std::size_t at = 0, n = 1; at < big.size(); at += n, n = n * 3 % 20011 + 1) {
      n = std::min(n, big.size() - at);
      ASSERT_TRUE(stream->write(std::span(big).subspan(at, n)));
    }
    ASSERT_TRUE(std::move(*stream).finish());
    EncodedNumericColumn col;
    col.values = big;
    ASSERT_TRUE(b.write_columns(ColumnPath::user({"c"}), col, dedup));
    built = finish(std::move(b), dir / "s.cols");
    events = log.events();
  }
  // Both copies of the bytes at their offsets: the stream's after its marker at 8, the column's
  // after the first stream's trailer and its own marker.
  const Bytes file = read_file(built->path);
  ASSERT_EQ(file.size(), built->file_length);
  const auto trailer = static_cast<std::ptrdiff_t>(column_trailer_len(big.size()));
  const auto at = [&](std::ptrdiff_t offset) {
    return Bytes(file.begin() + offset,
                 file.begin() + offset + static_cast<std::ptrdiff_t>(big.size()));
  };
  EXPECT_EQ(at(9), big);
  // The stream spans 193 blocks, so its trailer is 193 * 4 + 4 = 776 bytes. The second copy starts
  // behind that and one marker byte.
  EXPECT_EQ(at(9 + static_cast<std::ptrdiff_t>(big.size()) + trailer + 1), big);
  std::vector<std::string> steps;
  for (const platform::SeamEvent& e : events) {
    std::error_code ec;
    if (e.op == platform::FaultOp::kSync) {
      // equivalent compares the files themselves, not how their paths are spelled. For a path that
      // no longer exists, such as the temporary name after the rename, the error_code overload
      // returns false instead of throwing, which gives "sync file".
      steps.push_back(std::filesystem::equivalent(e.path, dir.path(), ec) ? "sync dir"
                                                                          : "sync file");
    } else if (e.op == platform::FaultOp::kRename) {
      // Consecutive writes collapse into one step, since their number depends on buffering. A
      // write after the sync or the rename would still appear as a step of its own.
      steps.push_back("rename");
    } else if (e.op == platform::FaultOp::kWrite && (steps.empty() || steps.back() != "write")) {
      steps.push_back("write");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "sync file", "rename", "sync dir"}));
}

TEST(ColumnSpanBuild, FailedWritePoisonsTheBuilder) {
  ScratchDir dir;
  auto b = new_builder(dir / "p.tmp");
  const Bytes big(20000, 3);  // larger than the buffer: written straight to the file
  {
    // The fault ends with this block, so the panic below can only come from the state the builder
    // kept, not from another failing write.
    platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO, dir.path().string());
    auto s = b.begin_stream();
    ASSERT_TRUE(s);
    auto w = s->write(big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ColumnSpanBuilderError::Kind::Write);
    EXPECT_EQ(w.error().path(), dir / "p.tmp");
  }
  try {
    (void)b.begin_stream();
    ADD_FAILURE() << "a poisoned builder began a stream";
  } catch (const Panic& e) {
    EXPECT_EQ(e.message(), "attempt to use a poisoned writer");
  }
}

TEST(ColumnSpanBuilderError, SentencesInOrder) {
  const IoErrorPath io(std::filesystem::path("/d/x.tmp"), io_error(IoErrorKind::Other, "boom"));
  using E = ColumnSpanBuilderError;
  // The order of the rows is part of the test: code counts up from 0 and must equal the error's
  // numeric code, so a new kind belongs at the position of its code.
  const std::pair<E, const char*> cases[] = {
      {E::file_init(E::write(io)), "failed to initialise file with identifier"},
      {E::create(io), "failed to create a column span file"},
      {E::write(io), "failed to write to a column span"},
      {E::sync(io), "failed to sync writes to a column span"},
      {E::write_index(io), "failed to write the id index to a column span"},
      {E::commit(io), "error committing a column span"},
      {E::dirsync(io), "error attempting synchronize directory metadata"},
  };
  int code = 0;
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_TRUE(e.to_error().is(kColumnSpanBuilderDomain, code++));
    ASSERT_TRUE(e.cause());
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the debug text is left open.
  EXPECT_EQ(E::write(io).debug().rfind("Write(IoErrorPath", 0), 0u) << E::write(io).debug();
}

}  // namespace
}  // namespace oskel::bytes
