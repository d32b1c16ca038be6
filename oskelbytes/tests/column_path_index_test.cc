#include "oskel/bytes/persistent/column_path_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "codecs_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;

// A CRC-checked region in 8-aligned storage, optionally shifted off the alignment.
class Region {
 public:
  explicit Region(const Bytes& data, std::uint64_t block_size = kCrcBlockSize,
                  std::size_t shift = 0)
      : data_len_(data.size()), block_size_(block_size) {
    Bytes all = data;
    CrcBlockWriter crc(block_size);
    crc.write(data);
    crc.finish(all);
    storage_.assign(all.size() / 8 + 2, 0);
    bytes_ = reinterpret_cast<std::uint8_t*>(storage_.data()) + shift;
    if (!all.empty()) std::memcpy(bytes_, all.data(), all.size());
    size_ = all.size();
  }
  CrcBlockReader reader() {
    auto r = CrcBlockReader::create(block_size_, data_len_, {bytes_, size_});
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  std::uint8_t* data() { return bytes_; }

 private:
  std::vector<std::uint64_t> storage_;
  std::uint8_t* bytes_;
  std::size_t size_;
  std::uint64_t data_len_, block_size_;
};

// One node written field by field from the layout.
void node(ByteWriter& w, std::uint32_t seg_off, std::uint32_t seg_len, std::uint32_t first,
          std::uint32_t count, std::uint64_t col_off = 0, std::uint64_t col_len = 0) {
  w.u32(seg_off).u32(seg_len).u32(first).u32(count).u64(col_off).u64(col_len);
}

// root -> usr -> {a, b}; a and b refer to columns.
Bytes usr_a_b() {
  ByteWriter w;
  node(w, 0, 0, 1, 1);              // 0: root
  node(w, 128, 3, 2, 2);            // 1: usr
  node(w, 131, 1, 0, 0, 4096, 10);  // 2: a
  node(w, 132, 1, 0, 0, 4106, 20);  // 3: b
  w.str("usrab");
  return w.take();
}

struct Seen {
  std::string path;  // segments joined by '/'
  IdIndexNode node;
};

Result<std::vector<Seen>, ColumnSpanCorruption> walk_all(CrcBlockReader& reader,
                                                         std::size_t limit = 10000) {
  auto walk = OSKEL_TRY(IdIndexWalk::create(reader));
  std::vector<Seen> out;
  for (std::size_t i = 0; i < limit; ++i) {
    auto item = OSKEL_TRY(walk.next());
    if (!item) return out;
    std::string path;
    for (auto seg : item->path) path += (path.empty() ? "" : "/") + std::string(seg);
    out.push_back({path, item->node});
  }
  ADD_FAILURE() << "walk did not end";
  return out;
}

TEST(IdIndexWalk, YieldsNodesInPreOrderWithTheirPaths) {
  Region region(usr_a_b());
  auto reader = region.reader();
  auto walk = IdIndexWalk::create(reader);
  ASSERT_TRUE(walk);
  std::vector<std::string> paths;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> columns;
  while (true) {
    auto item = walk->next();
    ASSERT_TRUE(item) << item.error().message();
    if (!*item) break;
    std::string p;
    for (auto seg : (*item)->path) p += "[" + std::string(seg) + "]";
    paths.push_back(p);
    columns.emplace_back((*item)->node.column_offset, (*item)->node.column_len);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"", "[usr]", "[usr][a]", "[usr][b]"}));
  EXPECT_EQ(columns, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 0}, {0, 0}, {4096, 10}, {4106, 20}}));
  // The end stays the end, and the touched blocks check out.
  auto again = walk->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(walk->complete());
}

TEST(IdIndexWalk, SubtreesCompleteBeforeTheNextSibling) {
  // root -> {usr -> {a -> {x}, b}, sys -> {c}}; the root's own segment is never in a path.
  ByteWriter w;
  node(w, 224, 4, 1, 2);        // 0 root, segment "root"
  node(w, 228, 3, 3, 2);        // 1 usr
  node(w, 231, 3, 5, 1);        // 2 sys
  node(w, 234, 1, 6, 1);        // 3 a
  node(w, 235, 1, 0, 0, 1, 1);  // 4 b
  node(w, 236, 1, 0, 0, 2, 2);  // 5 c
  node(w, 237, 1, 0, 0, 3, 3);  // 6 x
  w.str("rootusrsysabcx");
  Region region(w.bytes());
  auto reader = region.reader();
  auto seen = walk_all(reader);
  ASSERT_TRUE(seen) << seen.error().message();
  std::vector<std::string> paths;
  for (auto& s : *seen) paths.push_back(s.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"", "usr", "usr/a", "usr/a/x", "usr/b", "sys", "sys/c"}));
}

TEST(IdIndexWalk, RootWithoutChildrenAndEmptyRegion) {
  ByteWriter w;
  node(w, 0, 0, 0, 0);
  Region one(w.bytes());
  auto reader = one.reader();
  auto seen = walk_all(reader);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].path, "");

  Region empty(Bytes{});
  auto empty_reader = empty.reader();
  auto none = walk_all(empty_reader);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(IdIndexWalk, NodeRoundTripsThroughItsBytes) {
  const IdIndexNode n{1, 2, 3, 4, 0x0102030405060708ull, ~0ull};
  std::vector<std::uint8_t> out;
  n.write(out);
  ASSERT_EQ(out.size(), kIdIndexNodeSize);
  EXPECT_EQ(IdIndexNode::read(out), n);
  EXPECT_EQ(out[16], 0x08);  // little-endian column offset
}

TEST(IdIndexWalk, DamagedIndexesFailWithTheirError) {
  using E = ColumnSpanCorruption;
  auto padded = [](ByteWriter w, std::size_t len) {
    Bytes b = w.take();
    b.resize(len, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    std::size_t shift;
    std::size_t yielded_before;
    ColumnSpanCorruption error;
  } cases[] = {
      {"region shorter than a node", Bytes(31, 0), 0, 0, E::truncated_index(31, 0)},
      {"misaligned region", Bytes(64, 0), 4, 0, E::invalid_index_offset()},
      {"segment ends one byte past a 4096-byte region",
       [&] {
         ByteWriter w;
         node(w, 0, 0, 1, 1);
         node(w, 4090, 7, 0, 0);
         return padded(std::move(w), 4096);
       }(),
       0, 1, E::truncated_index(4096, 4097)},
      {"children run past the region",
       [&] {
         ByteWriter w;
         node(w, 0, 0, 127, 2);
         return padded(std::move(w), 4096);
       }(),
       0, 1, E::truncated_index(4096, 4128)},
      {"child count near 2^32",
       [&] {
         ByteWriter w;
         node(w, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF);
         return w.take();
       }(),
       0, 1, E::truncated_index(32, 32 * (2 * 0xFFFFFFFFull))},
      {"leaf's bogus child list",
       [&] {
         ByteWriter w;
         node(w, 0, 0, 1, 1);
         node(w, 64, 1, 9, 0);
         w.str("a");
         return w.take();
       }(),
       0, 2, E::truncated_index(65, 288)},
      {"child links loop back to the root",
       [&] {
         ByteWriter w;
         node(w, 0, 0, 0, 1);
         node(w, 0, 0, 0, 0);
         return w.take();
       }(),
       0, 2, E::invalid_index_offset()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region region(c.data, kCrcBlockSize, c.shift);
    auto reader = region.reader();
    auto walk = IdIndexWalk::create(reader);
    std::size_t yielded = 0;
    std::optional<ColumnSpanCorruption> error;
    if (!walk) {
      error = walk.error();
    } else {
      for (int i = 0; i < 1000 && !error; ++i) {
        auto item = walk->next();
        if (!item)
          error = item.error();
        else if (!*item)
          break;
        else
          ++yielded;
      }
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->debug();
    EXPECT_EQ(yielded, c.yielded_before);
  }
}

TEST(IdIndexWalk, ChecksOnlyTheBlocksItReadWhenCompleted) {
  // Blocks of 64 bytes: the index takes the first three, a fourth holds unreferenced bytes.
  Bytes data = usr_a_b();
  data.resize(192, 'p');
  data.resize(256, 'q');
  {
    Region region(data, 64);
    region.data()[200] ^= 1;  // outside what the walk reads
    auto reader = region.reader();
    auto walk = IdIndexWalk::create(reader);
    ASSERT_TRUE(walk);
    while (true) {
      auto item = walk->next();
      ASSERT_TRUE(item);
      if (!*item) break;
    }
    EXPECT_TRUE(walk->complete());
  }
  {
    Region region(data, 64);
    region.data()[130] ^= 0x20;  // inside the segment text "usr"
    auto reader = region.reader();
    auto walk = IdIndexWalk::create(reader);
    ASSERT_TRUE(walk);
    while (true) {
      auto item = walk->next();
      ASSERT_TRUE(item);
      if (!*item) break;
    }
    auto checked = walk->complete();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), CrcBlockError::Kind::CrcMismatch);
  }
}

// One root with `children` leaf children, all naming the same segment, followed by a tail of
// unreferenced blocks so that the walk never touches every block of the region.
Bytes wide_root(std::uint32_t children) {
  ByteWriter w;
  const std::uint32_t text = static_cast<std::uint32_t>(kIdIndexNodeSize) * (children + 1);
  node(w, 0, 0, 1, children);
  for (std::uint32_t i = 0; i < children; ++i) node(w, text, 1, 0, 0, 4096 + i, 1);
  w.str("c");
  Bytes data = w.take();
  data.resize(data.size() + 4 * kCrcBlockSize, 't');
  return data;
}

// Seconds for the best of `runs` full walks (and their CRC check) over `region`.
double best_walk_seconds(Region& region, std::uint32_t children, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    auto reader = region.reader();
    const auto start = std::chrono::steady_clock::now();
    auto walk = IdIndexWalk::create(reader);
    EXPECT_TRUE(walk);
    std::uint64_t yielded = 0;
    while (true) {
      auto item = walk->next();
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      ++yielded;
    }
    EXPECT_TRUE(walk->complete());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(yielded, std::uint64_t{children} + 1);
    best = std::min(best, took.count());
  }
  return best;
}

// The walk costs time in proportion to the nodes it yields, however many children one node has:
// a node's children range is read once, and reading checked (or already touched) blocks again
// costs nothing. Best of a few runs on each size, so a loaded machine does not decide.
TEST(IdIndexWalk, WideNodeWalkIsLinearInItsChildren) {
  constexpr std::uint32_t kSmall = 100'000;
  constexpr std::uint32_t kLarge = 400'000;
  Region small(wide_root(kSmall));
  Region large(wide_root(kLarge));
  // Best of several runs, and a bound halfway between linear (4x) and quadratic (16x) growth:
  // a loaded machine slows single runs, not the best of seven.
  const double small_s = best_walk_seconds(small, kSmall, 7);
  const double large_s = best_walk_seconds(large, kLarge, 7);
  EXPECT_LT(large_s, 9 * small_s) << "walk of " << kSmall << " children: " << small_s << " s, of "
                                  << kLarge << " children: " << large_s << " s";
}

// Random trees laid out breadth-first (children contiguous, as the index requires), walked and
// compared with a recursive pre-order over the same tree.
TEST(IdIndexWalk, RandomTreesMatchARecursivePreOrder) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    struct TreeNode {
      std::string segment;
      std::vector<std::size_t> children;
      std::uint64_t col_off = 0, col_len = 0;
    };
    std::vector<TreeNode> tree(1);
    const std::size_t target = 1 + rng() % 200;
    // Grow: attach each new node under a random earlier node.
    for (std::size_t i = 1; i < target; ++i) {
      const std::size_t parent = rng() % i;
      tree.push_back(
          {"s" + std::to_string(i), {}, rng() % 2 ? i * 100 : 0, rng() % 2 ? std::uint64_t{7} : 0});
      tree[parent].children.push_back(i);
    }
    // Breadth-first numbering so that every node's children are contiguous.
    std::vector<std::size_t> order = {0}, index_of(tree.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      for (std::size_t c : tree[order[k]].children) order.push_back(c);
    for (std::size_t k = 0; k < order.size(); ++k) index_of[order[k]] = k;
    const std::size_t text_start = order.size() * kIdIndexNodeSize;
    std::string texts;
    std::vector<std::uint8_t> data;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const TreeNode& n = tree[order[k]];
      IdIndexNode node;
      node.segment_offset = static_cast<std::uint32_t>(text_start + texts.size());
      node.segment_len = static_cast<std::uint32_t>(n.segment.size());
      texts += n.segment;
      node.first_child =
          n.children.empty() ? 0 : static_cast<std::uint32_t>(index_of[n.children.front()]);
      node.child_count = static_cast<std::uint32_t>(n.children.size());
      node.column_offset = n.col_off;
      node.column_len = n.col_len;
      node.write(data);
    }
    data.insert(data.end(), texts.begin(), texts.end());

    std::vector<std::string> want;
    auto visit = [&](auto& self, std::size_t i, std::string path) -> void {
      want.push_back(path + "#" + std::to_string(tree[i].col_off));
      for (std::size_t c : tree[i].children)
        self(self, c, path.empty() ? tree[c].segment : path + "/" + tree[c].segment);
    };
    visit(visit, 0, "");

    Region region(data, 256);
    auto reader = region.reader();
    auto seen = walk_all(reader);
    ASSERT_TRUE(seen) << seen.error().message();
    std::vector<std::string> got;
    for (auto& s : *seen) got.push_back(s.path + "#" + std::to_string(s.node.column_offset));
    ASSERT_EQ(got, want);
  }
}

TEST(IdIndexWalk, TruncatedAndCorruptedIndexesNeverCrash) {
  const Bytes good = usr_a_b();
  for (std::size_t len = 0; len <= good.size(); ++len) {
    Region region(Bytes(good.begin(), good.begin() + len));
    auto reader = region.reader();
    (void)walk_all(reader);  // ends or fails; sanitizers watch the reads
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = good;
    const int flips = 1 + round % 4;
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    Region region(bad);
    auto reader = region.reader();
    auto seen = walk_all(reader);
    if (seen) {
      EXPECT_LE(seen->size(), bad.size() / kIdIndexNodeSize);
    }
  }
}

// Lookups: one binary search per segment over a node's sorted children; damage met on the way
// ends the lookup with its fault.
TEST(IdIndex, FindSearchesChildrenAndStopsAtDamage) {
  using E = ColumnSpanCorruption;
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string_view> path;
    std::optional<std::uint64_t> found_offset;  // the column offset of the entry found
    std::optional<ColumnSpanCorruption> error;
  };
  const Case cases[] = {
      {"usr/b", usr_a_b(), {"usr", "b"}, 4106, {}},
      {"usr/a", usr_a_b(), {"usr", "a"}, 4096, {}},
      {"inner node", usr_a_b(), {"usr"}, 0, {}},
      {"no segments: the start", usr_a_b(), {}, 0, {}},
      {"missing", usr_a_b(), {"usr", "c"}, {}, {}},
      {"below a leaf", usr_a_b(), {"usr", "a", "x"}, {}, {}},
      {"children run past L",
       [] {
         ByteWriter w;
         node(w, 0, 0, 5, 2);
         node(w, 0, 0, 0, 0);
         return w.take();
       }(),
       {"usr"},
       {},
       E::truncated_index(64, 224)},
      {"probed segment past L",
       [] {
         ByteWriter w;
         node(w, 0, 0, 1, 2);
         node(w, 96, 1, 0, 0, 1, 1);
         node(w, 97, 9, 0, 0, 2, 2);
         w.str("ab");
         return w.take();
       }(),
       {"b"},
       {},
       E::truncated_index(98, 106)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region region(c.data);
    auto reader = region.reader();
    IdIndex index(reader);
    auto root = index.root();
    ASSERT_TRUE(root);
    auto found = index.find(*root, c.path);
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), *c.error) << found.error().debug();
      continue;
    }
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->has_value(), c.found_offset.has_value());
    if (c.found_offset) {
      EXPECT_EQ((*found)->column_offset, *c.found_offset);
    }
    EXPECT_TRUE(index.complete());
  }
}

// A walk started below the root yields its start node with the start path, then the subtree,
// and never climbs above its start.
TEST(IdIndexWalk, StartsAtANodeWithItsPath) {
  Region region(usr_a_b());
  auto reader = region.reader();
  const Bytes data = usr_a_b();
  const IdIndexNode usr = IdIndexNode::read(std::span(data).subspan(32, 32));
  std::string owned = "usr";
  const std::string_view start[] = {owned};
  auto walk = IdIndexWalk::start_at(reader, usr, start);
  owned = "XXX";  // the walk keeps its own copy of the start path
  std::vector<std::string> paths;
  while (true) {
    auto item = walk.next();
    ASSERT_TRUE(item) << item.error().debug();
    if (!*item) break;
    std::string p;
    for (auto seg : (*item)->path) p += "[" + std::string(seg) + "]";
    paths.push_back(p);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"[usr]", "[usr][a]", "[usr][b]"}));
  EXPECT_TRUE(walk.complete());
}

TEST(ColumnSpanCorruption, SentencesAndConversion) {
  using E = ColumnSpanCorruption;
  struct Case {
    ColumnSpanCorruption e;
    std::string text, debug;
  } cases[] = {
      {E::truncated_index_length(3),
       "the index buffer of 3 bytes does not have enough space for an index length",
       "TruncatedIndexLength { len: 3 }"},
      {E::invalid_index_offset(), "a column span stream contains an invalid index offset",
       "InvalidIndexOffset"},
      {E::truncated_index(4096, 4097),
       "the index buffer of 4096 bytes does not have enough space for a value at 4097",
       "TruncatedIndex { len: 4096, offset: 4097 }"},
      {E::invalid_index_length(9), "the column span contains an invalid index length 9",
       "InvalidIndexLength { len: 9 }"},
      {E::invalid_index_ident(77), "the column span index contains an invalid identifier 77",
       "InvalidIndexIdent { found: 77 }"},
      {E::invalid_stream_offset(5), "a column span contains an invalid stream offset 5",
       "InvalidStreamOffset { offset: 5 }"},
      {E::invalid_stream_ident(1), "a column span stream contains an invalid identifier 1",
       "InvalidStreamIdent { found: 1 }"},
  };
  int code = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    const Error err = c.e.to_error();
    EXPECT_TRUE(err.is(kColumnSpanCorruptionDomain, code++));
    EXPECT_EQ(err.message(), c.text);
  }
}

}  // namespace
}  // namespace oskel::bytes
