// Index set files: the frame layout written and read back, opening (headers only) and lookups,
// the body checksum checked at first use, the old form, and the indexer's commit.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <random>
#include <span>

#include "codecs_test_support.h"
#include "index_set_test_support.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/persistent/index_set/index_set_writer.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::kTrue;
using testing::make_id;
using testing::ScratchDir;
using testing::set_pages;

// Writes index set files through IndexSetBuilder and write_index_set, or byte by byte with
// ByteWriter and frame, then opens them and looks terms up. Lookups go through an
// IndexSetLookupContext that carries the span size in bytes and counts answered and missing
// indexes. An index that cannot answer, because it is absent, damaged or of an unknown kind,
// yields every page, so that no hit is lost. Opened bytes are read in place, so tests keep the
// buffer alive while they look things up. The last tests drive StreamIndexer::commit_index_set
// against a fake target.
constexpr std::uint64_t kPage = 4096;
// The u64 that starts a file made of frames. A file holding only these 8 bytes opens as a set
// without indexes.
constexpr std::uint64_t kIdent8 = 0x29DE429DE429DE41ull;
// The u64 that starts the old form, which stores finished answers instead of frames.
constexpr std::uint64_t kIdent7 = 0x19DE419DE419DE41ull;

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Appends one frame: 16 id bytes, then tag, CRC-32C of the body and body length as u32 each, 28
// bytes in all, then the body. After the 8-byte identifier the first frame's length is therefore
// at offset 32 and its body at 36. Repeating the id byte gives the same id as make_id.
ByteWriter& frame(ByteWriter& w, std::uint8_t id, std::uint32_t tag, const Bytes& body) {
  return w.raw(Bytes(16, id))
      .u32(tag)
      .u32(crc32c(body))
      .u32(static_cast<std::uint32_t>(body.size()))
      .raw(body);
}

// Snapshot of the metrics, taken when the object is constructed. The counters belong to the whole
// process and other tests raise them too, so tests compare differences; construct it just before
// the lookups or the open being measured.
struct Counters {
  std::uint64_t failed = StoreMetrics::get().index_set_lookup_failed.get();
  std::uint64_t missing = StoreMetrics::get().index_set_lookup_missing.get();
  std::uint64_t unknown = StoreMetrics::get().index_set_open_unknown_kind.get();
  std::uint64_t failed_since() const {
    return StoreMetrics::get().index_set_lookup_failed.get() - failed;
  }
  std::uint64_t missing_since() const {
    return StoreMetrics::get().index_set_lookup_missing.get() - missing;
  }
  std::uint64_t unknown_since() const {
    return StoreMetrics::get().index_set_open_unknown_kind.get() - unknown;
  }
};

// A bitmap over 9 pages with pages 0 and 8, and a hashmap4 with term 0x0201 on page 3, written
// by the writer and by hand from the layout.
TEST(IndexSetFile, WrittenFileMatchesTheLayout) {
  ScratchDir dir;
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}, {make_id(2), IndexKind::Hashmap4}}, 9 * kPage,
                    0);
  ASSERT_TRUE(b.mark_hit(make_id(1), 0, kTrue).has_value());
  ASSERT_TRUE(b.mark_hit(make_id(1), 8, kTrue).has_value());
  ASSERT_TRUE(b.mark_hit(make_id(2), 3, Bytes{1, 2}).has_value());
  auto w = write_index_set(std::move(b), dir / "a.index");
  ASSERT_TRUE(w.has_value());
  // The value tells whether a file was written; it is false for a builder without indexes.
  EXPECT_TRUE(*w);

  ByteWriter expect;
  expect.u64(kIdent8);
  // The first page of each byte is its high-order bit, so page 0 gives 0x80 in the first byte and
  // page 8 gives 0x80 in the second.
  frame(expect, 1, kBitmapKindTag, {0x80, 0x80});
  // The term bytes 1, 2 form the little-endian key 0x0201. Nine pages allow one page per key, so
  // the first mark already saturates it and 0xFFFFFFFF is stored in place of page 3.
  frame(expect, 2, kHashmap4KindTag,
        ByteWriter().u32(4).u32(12).u32(0x0201).u32(0xFFFFFFFF).take());
  const Bytes file = read_file(dir / "a.index");
  EXPECT_EQ(file, expect.bytes());

  auto set = IndexSet::open(file);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->index_count(), 2u);
  IndexSetLookupContext ctx{set->get(), 9 * kPage};
  auto bitmap = (*set)->lookup(ctx, make_id(1), kTrue);
  EXPECT_EQ(set_pages(bitmap), (std::vector<std::uint64_t>{0, 8}));
  // The bitmap records only the term 1. For other terms it knows nothing, and the safe answer is
  // every page.
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), Bytes{0}).is_all_pages());     // term byte 0
  EXPECT_TRUE((*set)->lookup(ctx, make_id(2), Bytes{1, 2}).is_all_pages());  // saturated at 9 pages
  EXPECT_TRUE((*set)->lookup(ctx, make_id(2), Bytes{3}).is_no_hits());
  // An every-page answer from an index that is present counts as answered, not as missing.
  EXPECT_EQ(ctx.answered, 4u);
  EXPECT_EQ(ctx.missing, 0u);
}

TEST(IndexSetFile, OpenFileMapsAndCounts) {
  ScratchDir dir;
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}}, 9 * kPage, 0);
  ASSERT_TRUE(b.mark_hit(make_id(1), 8, kTrue).has_value());
  ASSERT_TRUE(*write_index_set(std::move(b), dir / "m.index"));
  // Read after the write and before the open, so that the difference covers this open alone.
  const std::uint64_t opens = StoreMetrics::get().index_set_open.get();
  auto set = IndexSet::open_file(dir / "m.index");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(StoreMetrics::get().index_set_open.get(), opens + 1);
  IndexSetLookupContext ctx{set->get(), 9 * kPage};
  EXPECT_EQ(set_pages((*set)->lookup(ctx, make_id(1), kTrue)), std::vector<std::uint64_t>{8});

  auto missing = IndexSet::open_file(dir / "nothing.index");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IndexSetError::Kind::FileOpen);
  { std::ofstream(dir / "short.index") << "1234567"; }
  auto short_file = IndexSet::open_file(dir / "short.index");
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().kind(), IndexSetError::Kind::Type);
  // The two failed opens must not count, so the total is still one above the start.
  EXPECT_EQ(StoreMetrics::get().index_set_open.get(), opens + 1);
}

// A written index set file cut inside a frame header, or whose frame claims more bytes than the
// file holds: the open's error is damage of the file, with the corruption category that the store
// and the C boundary read.
TEST(IndexSetFile, DamagedFilesHaveTheCorruptionCategory) {
  ScratchDir dir;
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}}, 9 * kPage, 0);
  ASSERT_TRUE(b.mark_hit(make_id(1), 8, kTrue).has_value());
  ASSERT_TRUE(*write_index_set(std::move(b), dir / "w.index"));
  const Bytes written = read_file(dir / "w.index");
  // 36 bytes are the identifier and one frame header. More than that means the body is not empty,
  // and both damages below fall on real header bytes.
  ASSERT_GT(written.size(), 36u);
  Bytes cut(written.begin(), written.begin() + 20);  // 12 bytes of the first frame's header
  Bytes too_long = written;
  // The length sits 24 bytes into the frame header, after the id, tag and CRC, hence 8 + 24 = 32.
  store_u32_le(too_long.data() + 32, 0xFFFFFFF0u);  // the first frame's length
  // root is the domain expected at the bottom of the error chain: a cut header is reported by the
  // format layer, an excessive length by the index set itself.
  const struct {
    const char* name;
    Bytes file;
    const ErrorDomain* root;
  } cases[] = {
      {"frame header cut short", cut, &kIndexSetFormatDomain},
      {"frame length beyond the file", too_long, &kIndexSetDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / "d.index";
    {
      // The stream lives in its own block so that it is flushed and closed before open_file reads
      // the path. The path is reused, so the old content is truncated.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.file.data()),
                static_cast<std::streamsize>(c.file.size()));
    }
    auto set = IndexSet::open_file(path);
    ASSERT_FALSE(set.has_value());
    const Error e = set.error().to_error();
    EXPECT_TRUE(e.root().is(*c.root)) << e.full_message();
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
    // The root's category alone is not enough: the helper that classifies whole errors must agree.
    EXPECT_TRUE(is_corruption_error(e)) << e.full_message();
  }
}

TEST(IndexSetFile, BTreeBodiesAreAlignedInTheFile) {
  ScratchDir dir;
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}, {make_id(2), IndexKind::BTree4}}, 50 * kPage,
                    0);
  // 3000 distinct two-byte terms, each on the single page k % 50, are enough to give the tree more
  // than one level.
  for (std::uint32_t k = 0; k < 3000; ++k)
    ASSERT_TRUE(b.mark_hit(make_id(2), k % 50,
                           Bytes{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)})
                    .has_value());
  ASSERT_TRUE(*write_index_set(std::move(b), dir / "b.index"));
  const Bytes file = read_file(dir / "b.index");
  // The bitmap frame (empty body) ends at 36; the b-tree body starts at 64 and its root at 4096.
  EXPECT_EQ(load_u32_le(file.data() + 36 + 16), kBTree4KindTag);
  // Body offsets inside the tree depend on its place in the file, so the root has to land on a
  // 4096-byte boundary of the file.
  EXPECT_EQ(load_u32_le(file.data() + 4096), 0u);  // the root is an internal node
  auto set = IndexSet::open(file);
  ASSERT_TRUE(set.has_value());
  IndexSetLookupContext ctx{set->get(), 50 * kPage};
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), kTrue).is_no_hits());
  // 7 and 50 share no factor, so the sampled terms still reach all 50 pages.
  for (std::uint32_t k = 0; k < 3000; k += 7)
    EXPECT_EQ(set_pages((*set)->lookup(
                  ctx, make_id(2),
                  Bytes{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)})),
              std::vector<std::uint64_t>{k % 50});
}

TEST(IndexSetFile, OpenEdgeCases) {
  struct Case {
    std::string name;
    Bytes file;
    // No value means that the open must succeed.
    std::optional<IndexSetError::Kind> error;
    std::string message;  // full message of the error, or empty
  } cases[] = {
      {"7 bytes", Bytes(7, 0x41), IndexSetError::Kind::Type,
       "file is not an index file: failed to fill whole buffer"},
      {"another value", ByteWriter().u64(1).take(), IndexSetError::Kind::Type, ""},
      {"a span identifier", ByteWriter().u64(0x57ab1e57ab1e57abull).take(),
       IndexSetError::Kind::Type, ""},
      {"8 bytes", ByteWriter().u64(kIdent8).take(), std::nullopt, ""},
      {"27 header bytes",
       [] {
         ByteWriter w;
         w.u64(kIdent8).raw(Bytes(27, 0));
         return w.take();
       }(),
       IndexSetError::Kind::Frame,
       "index file has an invalid frame: index set is shorter than the expected frame length"},
      {"L = 100 with 99 left",
       [] {
         ByteWriter w;
         w.u64(kIdent8).raw(Bytes(16, 1)).u32(kBitmapKindTag).u32(0).u32(100).raw(Bytes(99, 0));
         return w.take();
       }(),
       IndexSetError::Kind::Corruption,
       "the index could not be read: the frame length 100 exceeds the remaining data"},
  };
  // An empty message in the table leaves the text unchecked; the error kind is compared in each
  // failing row.
  for (const auto& c : cases) {
    auto r = IndexSet::open(c.file);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().to_error().full_message(), c.message) << c.name;
    }
  }
  // Row 4 is the header of 27 bytes, one short of 28. The row is picked by position, so a row
  // inserted before it changes which file is opened here.
  auto frame_error = IndexSet::open(cases[4].file);
  ASSERT_NE(frame_error.error().format_error(), nullptr);
  EXPECT_EQ(frame_error.error().format_error()->kind(), IndexSetFormatError::Kind::InputTooShort);
  EXPECT_EQ(frame_error.error().debug(), "Frame(InputTooShort)");
}

// An index the set does not hold must not read as "no hits", since that would drop pages that may
// match.
TEST(IndexSetFile, EmptySetAnswersEveryPageAndCountsMissing) {
  auto set = IndexSet::open(ByteWriter().u64(kIdent8).take());
  ASSERT_TRUE(set.has_value());
  Counters before;
  IndexSetLookupContext ctx{set->get(), kPage};
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), kTrue).is_all_pages());
  EXPECT_TRUE((*set)->lookup(ctx, make_id(2), Bytes{5}).is_all_pages());
  // The context counts for its own lookups and the metric for the process; both must see the same
  // two.
  EXPECT_EQ(ctx.missing, 2u);
  EXPECT_EQ(ctx.answered, 0u);
  EXPECT_EQ(before.missing_since(), 2u);
}

// The unknown frame's length still lets the reader step over its body, so the frames behind it
// stay reachable.
TEST(IndexSetFile, UnknownKindsAreSkippedAndLaterFramesWin) {
  ByteWriter w;
  w.u64(kIdent8);
  frame(w, 1, kBitmapKindTag, {0x80});  // replaced below
  frame(w, 2, 42, {1, 2, 3});           // unknown kind, skipped
  frame(w, 3, kBitmapKindTag, {0x40});  // still read after it
  frame(w, 1, kBitmapKindTag, {0x20});
  Counters before;
  auto set = IndexSet::open(w.bytes());
  ASSERT_TRUE(set.has_value());
  // The unknown kind is counted while opening, before any lookup, which is why the snapshot is
  // taken ahead of the open.
  EXPECT_EQ(before.unknown_since(), 1u);
  // Ids 1 and 3: the repeated id takes one place, the skipped frame none.
  EXPECT_EQ((*set)->index_count(), 2u);
  IndexSetLookupContext ctx{set->get(), 8 * kPage};
  // 0x20 is page 2, from the later frame; the earlier one's 0x80 would have given page 0.
  EXPECT_EQ(set_pages((*set)->lookup(ctx, make_id(1), kTrue)), std::vector<std::uint64_t>{2});
  EXPECT_EQ(set_pages((*set)->lookup(ctx, make_id(3), kTrue)), std::vector<std::uint64_t>{1});
  // After the open a skipped index looks like an absent one.
  EXPECT_TRUE((*set)->lookup(ctx, make_id(2), kTrue).is_all_pages());
  EXPECT_EQ(ctx.missing, 1u);
}

// A body whose bytes no longer match its CRC (a torn write, a flipped bit) must not read as pages
// without hits: the lookup answers every page and counts a failed lookup, each time.
TEST(IndexSetFile, BodyChecksumIsCheckedAtFirstLookup) {
  ByteWriter w;
  w.u64(kIdent8);
  frame(w, 1, kBitmapKindTag, {0x80, 0x80});
  frame(w, 2, kBitmapKindTag, {0x40, 0x00});
  Bytes file = w.take();
  // Offset 36 is the first byte of the first body. Changing 0x80 to 0x00 clears page 0 and leaves
  // the stored CRC as it was; without the check a lookup would silently lose that page.
  file[8 + 28] = 0x00;              // frame 1's body now reads as "pages 8 only"
  auto set = IndexSet::open(file);  // opening reads headers only and succeeds
  ASSERT_TRUE(set.has_value());
  Counters before;
  IndexSetLookupContext ctx{set->get(), 9 * kPage};
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), kTrue).is_all_pages());
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), kTrue).is_all_pages());  // the kept verdict
  EXPECT_EQ(before.failed_since(), 2u);
  // The intact frame beside it still answers.
  EXPECT_EQ(set_pages((*set)->lookup(ctx, make_id(2), kTrue)), std::vector<std::uint64_t>{1});
  // A good lookup adds no failure, so one damaged frame does not spoil its neighbours.
  EXPECT_EQ(before.failed_since(), 2u);
}

// One opened set shared by several readers whose first lookups race on the checksum verdicts.
TEST(IndexSetFile, SharedSetUnderConcurrentFirstLookups) {
  ByteWriter w;
  w.u64(kIdent8);
  // One-byte bodies make each frame 29 bytes long, and frame id marks the single page id % 8.
  for (std::uint8_t id = 0; id < 32; ++id)
    frame(w, id, kBitmapKindTag, {static_cast<std::uint8_t>(0x80 >> (id % 8))});
  Bytes file = w.take();
  // Flips the body byte at 8 + 29 * id + 28 and leaves the CRC alone, so ids 0, 4, 8 and so on
  // must answer every page.
  for (std::uint8_t id = 0; id < 32; id += 4)
    file[8 + 29 * id + 28] ^= 0xFF;  // every fourth body damaged
  // Verdicts are kept in the opened set, so each round opens a fresh one to make the first lookups
  // race again.
  for (int round = 0; round < 20; ++round) {
    auto set = IndexSet::open(file);
    ASSERT_TRUE(set.has_value());
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
      readers.emplace_back([&, t] {
        // The set is shared, but each thread has a context of its own, because lookups write
        // counts into it.
        IndexSetLookupContext ctx{set->get(), 8 * kPage};
        for (int i = 0; i < 32; ++i) {
          // Thread t starts at frame 5 * t and wraps at 32, so the threads meet the same frames at
          // different moments.
          const std::uint8_t id = static_cast<std::uint8_t>((i + 5 * t) % 32);
          HitSelection s = (*set)->lookup(ctx, make_id(id), kTrue);
          const bool ok = id % 4 == 0
                              ? s.is_all_pages()
                              : set_pages(s) == std::vector<std::uint64_t>{std::uint64_t{id} % 8};
          // Threads only count mismatches; the test asserts once, after all of them are joined.
          if (!ok) wrong.fetch_add(1);
        }
      });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(IndexSetFile, FailedLookupsCountAndAnswerEveryPage) {
  ScratchDir dir;
  // 409600 bytes are 100 pages, enough for a key with one page to keep its list instead of
  // saturating.
  IndexSetBuilder b({{make_id(2), IndexKind::Hashmap4}}, 409600, 0);
  ASSERT_TRUE(b.mark_hit(make_id(2), 1, Bytes{4}).has_value());
  ASSERT_TRUE(*write_index_set(std::move(b), dir / "h.index"));
  const Bytes file = read_file(dir / "h.index");  // the set reads these bytes in place
  auto set = IndexSet::open(file);
  ASSERT_TRUE(set.has_value());
  Counters before;
  IndexSetLookupContext ctx{set->get(), 409600};
  EXPECT_TRUE((*set)
                  ->lookup(ctx, make_id(2), Bytes{1, 2, 3, 4, 5})
                  .is_all_pages());  // InvalidArgument inside
  EXPECT_EQ(before.failed_since(), 1u);
  // The refused five-byte term was a fault of the call, not of the body, so the index goes on
  // answering.
  EXPECT_EQ(set_pages((*set)->lookup(ctx, make_id(2), Bytes{4})), std::vector<std::uint64_t>{1});
  // The same body read for a span of 1 page: page 1 is outside it, so every page.
  IndexSetLookupContext small{set->get(), kPage};
  EXPECT_TRUE((*set)->lookup(small, make_id(2), Bytes{4}).is_all_pages());
  // A list that names a page outside the caller's span counts as a failed lookup, even though the
  // body is intact.
  EXPECT_EQ(before.failed_since(), 2u);
}

TEST(IndexSetFile, DamagedFilesNeverCrash) {
  ScratchDir dir;
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap},
                     {make_id(2), IndexKind::Hashmap4},
                     {make_id(3), IndexKind::BTree4}},
                    40 * kPage, 0);
  for (std::uint64_t p = 0; p < 40; ++p) {
    // Pages divisible by 3 get the term 0, which the bitmap ignores, so its body holds neither all
    // pages nor none.
    ASSERT_TRUE(b.mark_hit(make_id(1), p, p % 3 ? kTrue : Bytes{0}).has_value());
    ASSERT_TRUE(b.mark_hit(make_id(2), p, Bytes{static_cast<std::uint8_t>(p % 5)}).has_value());
    ASSERT_TRUE(b.mark_hit(make_id(3), p, Bytes{static_cast<std::uint8_t>(p % 9)}).has_value());
  }
  ASSERT_TRUE(*write_index_set(std::move(b), dir / "d.index"));
  Bytes file = read_file(dir / "d.index");
  // The b-tree body sits at a page boundary; keep the cuts around the headers and the tail.
  std::vector<std::size_t> cuts;
  for (std::size_t c = 0; c < 200; ++c) cuts.push_back(c);
  // The tail is cut at each of its last 300 bytes. The guard keeps the unsigned subtraction from
  // wrapping on a small file.
  for (std::size_t c = file.size() > 300 ? file.size() - 300 : 0; c < file.size(); ++c)
    cuts.push_back(c);
  auto check = [](const Bytes& d) {
    auto set = IndexSet::open(d);
    // Refusing to open is a fine outcome for damaged bytes. If the open succeeds, the lookups must
    // stay within bounds.
    if (!set) return;
    IndexSetLookupContext ctx{set->get(), 40 * kPage};
    for (std::uint8_t id = 1; id <= 3; ++id)
      for (std::uint8_t t : {0, 1, 2, 4, 8}) {
        HitSelection s = (*set)->lookup(ctx, make_id(id), Bytes{t});
        if (s.is_pages()) {
          // The bitmap may be shorter than the span but must not name more than its 40 pages.
          EXPECT_LE(s.map()->len(), 40u);
        }
      }
  };
  for (std::size_t c : cuts)
    check(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c)));
  std::mt19937_64 rng(13);
  for (int i = 0; i < 400; ++i) {
    Bytes d = file;
    // Odd rounds hit the first 200 bytes, where the early headers lie; a uniform choice would
    // mostly land in the much larger tree body.
    const std::size_t at = i % 2 ? rng() % 200 : rng() % d.size();
    // The mask is 1 to 255, never 0, so the byte really changes.
    d[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    check(d);
  }
}

TEST(IndexSetFile, OldFormIsReadAsStoredAnswers) {
  ByteWriter w;
  // The identifier is followed by the number of entries. Each entry is a 16-byte id and a u32
  // choice: 0 for no hits, 1 for every page, 2 for a stored bitmap.
  w.u64(kIdent7).u64(3);
  w.raw(Bytes(16, 1)).u32(0);
  w.raw(Bytes(16, 2)).u32(1);
  // The bitmap is a byte count, the bytes, then a bit count. 0xE0 sets bits 0, 1 and 2, and a
  // count of 2 keeps only pages 0 and 1.
  w.raw(Bytes(16, 3)).u32(2).u64(1).u8(0xE0).u64(2);  // bits beyond the count are cleared
  const Bytes file = w.take();
  auto set = IndexSet::open(file);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE((*set)->legacy());
  IndexSetLookupContext ctx{set->get(), 9 * kPage};
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), kTrue).is_no_hits());
  EXPECT_TRUE((*set)->lookup(ctx, make_id(2), kTrue).is_all_pages());
  HitSelection three = (*set)->lookup(ctx, make_id(3), kTrue);
  EXPECT_EQ(set_pages(three), (std::vector<std::uint64_t>{0, 1}));
  // The stored length of 2 is returned although the context speaks of 9 pages; nothing is padded.
  EXPECT_EQ(three.map()->len(), 2u);
  // The stored answers hold for the term 1 only. Any other term gets every page, even for id 1,
  // whose stored answer is no hits.
  EXPECT_TRUE((*set)->lookup(ctx, make_id(1), Bytes{0}).is_all_pages());

  ByteWriter bad;
  bad.u64(kIdent7).u64(1).raw(Bytes(16, 1)).u32(3);
  auto r = IndexSet::open(bad.bytes());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "the index could not be read: invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Cuts start at 8 to keep the identifier whole; a shorter file would fail with the Type kind
  // instead. The old form is decoded while opening, so each cut already fails there.
  for (std::size_t cut = 8; cut < file.size(); ++cut) {
    auto c = IndexSet::open(std::span(file).first(cut));
    ASSERT_FALSE(c.has_value()) << cut;
    EXPECT_EQ(c.error().kind(), IndexSetError::Kind::Corruption);
  }
  // The result is dropped on purpose: some damage still decodes, and the point is only that
  // opening returns.
  testing::for_each_damaged(file, 300, [](const Bytes& d) { (void)IndexSet::open(d); });
}

TEST(IndexSetWriter, StatesThatWriteNoFile) {
  ScratchDir dir;
  // Having no index is a success with the value false, not an error.
  auto none = write_index_set(IndexSetBuilder({}, kPage, 0), dir / "none.index");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.index"));

  IndexSetBuilder corrupted({{make_id(1), IndexKind::Bitmap}}, kPage, 0);
  // The flag alone makes the write fail, and no partial file may stay behind.
  corrupted.set_corrupted();
  auto c = write_index_set(std::move(corrupted), dir / "c.index");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "the index could not be read: could not complete an index over corrupted data");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.index"));

  { std::ofstream(dir / "taken.index") << "x"; }
  // The writer refuses a path that already exists and does not overwrite it.
  auto taken = write_index_set(IndexSetBuilder({{make_id(1), IndexKind::Bitmap}}, kPage, 0),
                               dir / "taken.index");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), IndexSetError::Kind::FileCreate);
}

// Commit target that records the models it is given. Its fixed id makes the file name predictable,
// so a test can work out the same path again after the commit.
struct FakeTarget : IndexSetCommitTarget {
  std::filesystem::path dir;
  std::vector<IndexSetModel> committed;
  bool refuse = false;
  NewFile index_path(u128 start, u128 end) override {
    const IndexId id = make_id(0xAB);
    return {id, dir / index_set_file_name(start, end, id)};
  }
  Result<void> commit(const IndexSetModel& model) override {
    // Refusing comes before recording, so a refused model never shows up in committed.
    if (refuse) return fail(Error::generic("kernel said no"));
    committed.push_back(model);
    return {};
  }
};

TEST(IndexSetWriter, CommitWritesNamesAndCommits) {
  // The name carries the upper 64 bits of start and end as 16 hex digits: 0x10 gives 0, and 2^64 +
  // 2 gives 1.
  EXPECT_EQ(index_set_file_name(0x10, (u128{1} << 64) + 2, make_id(0xAB)),
            "0000000000000000_0000000000000001.abababababababababababababababab.index");
  ScratchDir dir;
  FakeTarget t;
  t.dir = dir.path();
  IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}}, kPage, 0);
  ASSERT_TRUE(b.mark_hit(make_id(1), 0, kTrue).has_value());
  // Shifting by 64 puts 0x10 and 0x20 into the half that the file name shows.
  ASSERT_TRUE(
      StreamIndexer::commit_index_set(std::move(b), u128{0x10} << 64, u128{0x20} << 64, 0, t)
          .has_value());
  ASSERT_EQ(t.committed.size(), 1u);
  EXPECT_EQ(t.committed[0].path.filename(),
            "0000000000000010_0000000000000020.abababababababababababababababab.index");
  const Bytes file = read_file(t.committed[0].path);
  EXPECT_TRUE(IndexSet::open(file).has_value());

  // No index: nothing written or committed.
  ASSERT_TRUE(
      StreamIndexer::commit_index_set(IndexSetBuilder({}, kPage, 0), 0x30, 0x40, 0, t).has_value());
  // Still the one model from before: an empty builder succeeds without reaching the target.
  EXPECT_EQ(t.committed.size(), 1u);

  // A refused commit removes the file it wrote.
  t.refuse = true;
  auto refused =
      StreamIndexer::commit_index_set(IndexSetBuilder({{make_id(1), IndexKind::Bitmap}}, kPage, 0),
                                      u128{0x50} << 64, u128{0x60} << 64, 0, t);
  ASSERT_FALSE(refused.has_value());
  // The target's error comes back wrapped as an IO error of the index set.
  EXPECT_EQ(refused.error().kind(), IndexSetError::Kind::IO);
  EXPECT_FALSE(std::filesystem::exists(t.index_path(u128{0x50} << 64, u128{0x60} << 64).path));

  // Unlike write_index_set, which returns an error for a corrupted builder, the commit panics, so
  // the call is wrapped in catch_panic.
  auto stop = catch_panic([&] {
    IndexSetBuilder c({{make_id(1), IndexKind::Bitmap}}, kPage, 0);
    c.set_corrupted();
    (void)StreamIndexer::commit_index_set(std::move(c), 0, 1, 0, t);
  });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "attempt to commit an index for a corrupted stable span");
}

}  // namespace
}  // namespace oskel::bytes
