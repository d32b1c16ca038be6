// Reading column spans: opening and validating a file, stream readers, lookups by path, walks
// and their checksums, marker columns, and damaged files (cut at every length, flipped bytes).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::ScratchDir;
using RK = ColumnSpanReadError::Kind;
using CK = ColumnSpanCorruption::Kind;

// The bytes come back complete, trailing length word included, because the damage tests locate the
// index by counting back from the end of the file.
Bytes read_file(const std::filesystem::path& p) {
  auto f = platform::File::open(p, platform::OpenMode::kRead);
  EXPECT_TRUE(f);
  auto all = f->read_all();
  EXPECT_TRUE(all);
  return Bytes(all->begin(), all->end());
}

// Truncating matters because callers write to the same name again and again. If an old tail
// survived a shorter write, the reader, which finds the index from the end of the file, would be
// looking at the previous contents. A failed ASSERT here only leaves this helper; the calling test
// goes on.
void write_file(const std::filesystem::path& p, const Bytes& b) {
  auto f = platform::File::open(p, platform::OpenMode::kCreateOrTruncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(std::span<const std::uint8_t>(b)));
}

// A dedup that remembers nothing, so the builder is never pointed at an earlier stream holding the
// same bytes. That keeps file positions predictable, and several tests depend on them: the first
// stream written starts at byte 9, for example.
class NoDedup : public PresenceDedup {
 public:
  std::optional<DataStreamId> find(std::uint64_t, std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  void record(std::uint64_t, std::span<const std::uint8_t>, DataStreamId) override {}
};

// The exact bytes matter to other tests. Ten presence bits need two bytes, and the lengths 2 and 2
// add up to the four bytes of text. The leading 0xAA lands at file offset 9, where one of the
// stream id cases expects to find it in place of a marker.
const Bytes kPresence = {0xAA, 0x55}, kValues = {1, 2, 3, 4}, kOffsets = {9}, kLengths = {2, 2},
            kText = {'h', 'i', 'y', 'o'};

// usr/a (numeric), usr/a/b (dictionary), usr/c (direct text), sys/statistics (marker 10, 2).
std::filesystem::path build_span(const ScratchDir& dir, const std::string& name = "s.cols") {
  // The presence bits of usr/a are the first stream in the file, at offset 9 with length 2: eight
  // identifier bytes, then one marker byte. Keep this column first, since the stream id and
  // checksum tests use that position as a literal.
  auto b = ColumnSpanBuilder::create(dir / (name + ".tmp"));
  EXPECT_TRUE(b);
  NoDedup dedup;
  EncodedNumericColumn num;
  num.presence = EncodedBits{10, kPresence};
  num.values = kValues;
  num.count = 10;
  EXPECT_TRUE(b->write_columns(ColumnPath::user({"a"}), num, dedup));
  // usr/a is already a column, so this makes it a node that has both a value and a child. The
  // walk, listing and logical column tests rely on that shape.
  EXPECT_TRUE(b->write_columns(
      ColumnPath::user({"a", "b"}),
      EncodedDictionaryColumn{std::nullopt, kOffsets, kLengths, kText, 10, 1, std::nullopt},
      dedup));
  EXPECT_TRUE(b->write_columns(ColumnPath::user({"c"}),
                               EncodedDirectTextColumn{std::nullopt, kLengths, kText, 10, 3},
                               dedup));
  EXPECT_TRUE(b->write_marker_column(ColumnPath::system("statistics"), 10, 2));
  // finish takes the builder as an rvalue, so nothing can be written after it. Its result has two
  // layers: the outer says whether it failed, the inner whether a file came out, and both must
  // hold.
  auto built = std::move(*b).finish(dir / name);
  EXPECT_TRUE(built && *built);
  return dir / name;
}

// Goes through read, which verifies checksums, and not through range, which hands bytes out
// unverified. On an error it records a test failure and returns an empty buffer, so callers that
// index into the result rely on the read having worked.
Bytes whole(ColumnSpanReader& r) {
  auto b = r.read(0, r.len());
  EXPECT_TRUE(b) << b.error().debug();
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// A stream id is stored as two little-endian 64-bit words, offset then length, 16 bytes in all.
// Consecutive ids in a descriptor therefore lie 16 apart, as with 8 and 24 in a numeric column.
// The caller must pass a position with 16 bytes left after it.
DataStreamId ref(const Bytes& descriptor, std::size_t at) {
  return {load_u64_le(descriptor.data() + at), load_u64_le(descriptor.data() + at + 8)};
}

std::string joined(std::span<const std::string_view> path) {
  std::string p;
  for (auto s : path) p += (p.empty() ? "" : "/") + std::string(s);
  return p;
}

TEST(ColumnSpanRead, RoundTripThroughLookupsAndStreams) {
  ScratchDir dir;
  const auto path = build_span(dir);
  // The counter is shared by the whole process and other tests open files too, so only the
  // difference across this one open means anything.
  const std::uint64_t reads = StoreMetrics::get().column_span_read.get();
  auto h = ColumnSpanHandle::open(path);
  ASSERT_TRUE(h) << h.error().debug();
  EXPECT_EQ(StoreMetrics::get().column_span_read.get(), reads + 1);

  auto a = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user({"a"}));
  ASSERT_TRUE(a && *a);
  const Bytes num = whole(**a);
  EXPECT_EQ(load_u64_le(num.data()), 1u);
  // A numeric descriptor starts with its kind word, 1, in bytes 0 to 7. The presence id follows at
  // 8 and the value id at 24.
  auto streams = open_numeric_column_streams(*h, ref(num, 8), ref(num, 24));
  ASSERT_TRUE(streams);
  ASSERT_TRUE(streams->presence);
  EXPECT_EQ(whole(*streams->presence), kPresence);
  EXPECT_EQ(whole(streams->values), kValues);

  auto ab = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user({"a", "b"}));
  ASSERT_TRUE(ab && *ab);
  const Bytes dict = whole(**ab);
  EXPECT_EQ(load_u64_le(dict.data()), 7u);
  // A column written without presence still has the id in its descriptor, as an empty one, so the
  // later ids keep their places. The text id is the fourth: 8 + 3 * 16 = 56.
  EXPECT_TRUE(ref(dict, 8).empty_id());
  auto text = open_value_stream_column(*h, ref(dict, 56));
  ASSERT_TRUE(text);
  EXPECT_EQ(whole(*text), kText);

  auto c = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user({"c"}));
  ASSERT_TRUE(c && *c);
  const Bytes direct = whole(**c);
  EXPECT_EQ(load_u64_le(direct.data()), 10u);
  // The descriptor ends in a single byte holding the last argument given to
  // EncodedDirectTextColumn, 3 in build_span.
  EXPECT_EQ(direct.back(), 3);

  auto stats = read_supplemental_column(*h, ColumnPath::system("statistics"));
  ASSERT_TRUE(stats) << stats.error().full_message();
  EXPECT_EQ(*stats, (std::pair<std::uint64_t, std::uint64_t>{10, 2}));

  // Not columns: an inner node, a missing path, a path below a leaf.
  for (const ColumnPath& p : {ColumnPath::user({}), ColumnPath::user({"b"}),
                              ColumnPath::user({"c", "d"}), ColumnPath::system("sequence")}) {
    // Absence is a successful result with nothing in it, so the outer result must hold while the
    // inner one is empty. Returning an error here would make a missing column look like a damaged
    // file.
    auto none = ColumnSpanReader::read_column_by_path(*h, p);
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_FALSE(*none) << p.display();
  }
}

TEST(ColumnSpanRead, WalksYieldNodesInIndexOrder) {
  ScratchDir dir;
  auto h = ColumnSpanHandle::open(build_span(dir));
  ASSERT_TRUE(h);
  // Takes the walk by value because finish consumes it. An error from next ends the loop just as
  // the end of the walk does, and finish is called either way. A star marks nodes that carry a
  // column, which tells `usr` from `usr/a*`.
  auto collect = [](ColumnWalk walk) {
    std::vector<std::string> seen;
    while (true) {
      auto item = walk.next();
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      seen.push_back(joined((*item)->path) + ((*item)->reader ? "*" : ""));
    }
    EXPECT_TRUE(std::move(walk).finish());
    return seen;
  };
  EXPECT_EQ(collect(ColumnSpanReader::walk_all_columns(*h)),
            (std::vector<std::string>{"", "sys", "sys/statistics*", "usr", "usr/a*", "usr/a/b*",
                                      "usr/c*"}));
  auto under = ColumnSpanReader::walk_columns_under(*h, ColumnPath::user({"a"}));
  ASSERT_TRUE(under);
  EXPECT_EQ(collect(std::move(*under)), (std::vector<std::string>{"usr/a*", "usr/a/b*"}));
  // A start path that does not exist gives an empty walk, not an error.
  auto missing = ColumnSpanReader::walk_columns_under(*h, ColumnPath::user({"zz"}));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(collect(std::move(*missing)).empty());

  // The series visitor sees classified paths; the root is not a column path.
  std::vector<std::string> visited;
  // Paths arrive relative to the user tree, without the `usr` segment and joined by dots. The
  // first entry, the empty string, is `usr` itself, which has no column.
  auto visit = visit_series_columns(
      *h, ColumnPath::user({}),
      [&](const ColumnPath& p, std::optional<ColumnSpanReader>& r) -> Result<bool> {
        visited.push_back(p.display() + (r ? "*" : ""));
        return true;
      });
  ASSERT_TRUE(visit) << visit.error().debug();
  EXPECT_EQ(visited, (std::vector<std::string>{"", "a*", "a.b*", "c*"}));
}

TEST(ColumnSpanRead, ColumnListingAndLogicalColumns) {
  ScratchDir dir;
  auto h = ColumnSpanHandle::open(build_span(dir));
  ASSERT_TRUE(h);
  // Stands in for a task: list_span_columns needs nothing more than a check_budget method, so this
  // struct and the runtime's own context both fit. The check fails when it finds the budget at 0,
  // so a budget of n lets n checks through.
  struct Task {
    int budget;
    Result<void> check_budget() {
      if (budget-- == 0) return fail(Error::generic("cancelled"));
      return {};
    }
  };
  // Reads just the first eight bytes of a descriptor, its kind word, so a row such as `a.b:7`
  // shows both the path and that the reader belongs to the right column.
  auto describe = [](const ColumnPath& p, ColumnSpanReader& r) -> Result<std::string> {
    auto kind = r.read(0, 8);
    if (!kind) return fail(kind.error().to_error());
    return p.display() + ":" + std::to_string(load_u64_le(kind->data()));
  };
  std::vector<std::string> rows;
  // The span has seven nodes, so a budget of 100 cannot run out.
  Task plenty{100};
  auto listed = list_span_columns(*h, plenty, describe, [&](std::string row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ(rows, (std::vector<std::string>{"statistics:12", "a:1", "a.b:7", "c:10"}));
  // The budget is checked at every node, columns or not: three checks reach the first column
  // (root, sys, sys/statistics); the fourth ends the listing with its error as the cause.
  Task short_budget{3};
  rows.clear();
  listed = list_span_columns(*h, short_budget, describe, [&](std::string row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), RK::DescendentSearch);
  EXPECT_EQ(listed.error().cause()->message(), "cancelled");
  EXPECT_EQ(rows, (std::vector<std::string>{"statistics:12"}));
  // The runtime's own task context: a cancelled unit of work lists nothing.
  auto cancelled = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskDescriptor descriptor;
  descriptor.task_id = runtime::TaskId{1};
  runtime::TaskExecutionContext task(cancelled, descriptor);
  // The cancel comes after the task was built from this context, so the test also shows that the
  // task sees a cancellation made later. The check precedes the first column, which is why no row
  // appears.
  cancelled.token().cancel();
  rows.clear();
  listed = list_span_columns(*h, task, describe, [&](std::string row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), RK::DescendentSearch);
  EXPECT_TRUE(rows.empty());

  // The decoder runs once for the column at the path itself and once for each column below it.
  // Nested paths are relative to the start: usr/a/b is reported as `b`, with kind 7.
  auto logical = collect_logical_column<std::uint64_t>(
      *h, ColumnPath::user({"a"}), [](ColumnSpanReader& r) -> Result<std::uint64_t> {
        auto kind = r.read(0, 8);
        if (!kind) return fail(kind.error().to_error());
        return load_u64_le(kind->data());
      });
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->exact, 1u);
  ASSERT_EQ(logical->nested.size(), 1u);
  EXPECT_EQ(logical->nested[0].first, ColumnPath::user({"b"}));
  EXPECT_EQ(logical->nested[0].second, 7u);
}

TEST(ColumnSpanRead, StreamIdsAreCheckedAgainstTheFile) {
  ScratchDir dir;
  auto h = ColumnSpanHandle::open(build_span(dir));
  ASSERT_TRUE(h);
  // The cases are built from the real file length, so the ones that touch the end stay exact if
  // build_span changes size. An empty stream is held only to the offset range, 1 up to the length
  // inclusive. A stream with bytes must also have its marker just before it and its checksum
  // trailer inside the file. With offset 9 and length f - 9 the data ends exactly at f, which
  // leaves no room for the trailer. With length 2^64 - 4 a plain sum would wrap round to 5 and
  // look valid.
  const std::uint64_t f = h->file_len();
  const struct {
    const char* name;
    std::uint64_t offset, len;
    std::optional<RK> error;
    std::optional<ColumnSpanCorruption> fault;
  } cases[] = {
      {"offset 0", 0, 0, RK::InvalidStreamId, std::nullopt},
      {"past the end", f + 1, 0, RK::InvalidStreamId, std::nullopt},
      {"empty at the end", f, 0, std::nullopt, std::nullopt},
      {"empty anywhere, marker unchecked", 3, 0, std::nullopt, std::nullopt},
      {"first stream", 9, 2, std::nullopt, std::nullopt},
      {"wrong marker", 10, 1, RK::InvalidFrame, ColumnSpanCorruption::invalid_stream_ident(0xAA)},
      {"runs past the end", 9, f, RK::InvalidFrame, ColumnSpanCorruption::invalid_stream_offset(9)},
      {"trailer past the end", 9, f - 9, RK::InvalidFrame,
       ColumnSpanCorruption::invalid_stream_offset(9)},
      {"length near 2^64", 9, ~0ull - 3, RK::InvalidFrame,
       ColumnSpanCorruption::invalid_stream_offset(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ColumnSpanReader::open(*h, c.offset, c.len);
    ASSERT_EQ(r.has_value(), !c.error);
    if (!c.error) continue;
    EXPECT_EQ(r.error().kind(), *c.error) << r.error().debug();
    // The error names the file the handle was opened on. An InvalidStreamId also gives back the id
    // that was asked for, while an InvalidFrame carries the fault found.
    EXPECT_EQ(r.error().path(), h->path());
    if (c.fault) {
      ASSERT_TRUE(r.error().corruption());
      EXPECT_EQ(*r.error().corruption(), *c.fault);
    } else {
      EXPECT_EQ(r.error().id(), (DataStreamId{c.offset, c.len}));
    }
  }
}

// Files written by hand from the layout, each broken in one place, and what the open says.
TEST(ColumnSpanRead, OpenChecksTheLayoutInOrder) {
  // A valid marker-only file: 8 + 1 + 24 + 4 = 37, padding 2, marker, index of 109 at 40.
  ByteWriter marker;
  marker.u64(12).u64(3).u64(0);
  ByteWriter index;
  // Each entry is 32 bytes: segment offset and length, first child and child count, then value
  // offset and length. Three entries take 96 bytes, so the names start at 96: `sys` covers 96 to
  // 98 and `statistics` 99 to 108, for 109 in total. The root has a name of length 0. The leaf's
  // value is the 24-byte marker stream at offset 9.
  index.u32(96).u32(0).u32(1).u32(1).u64(0).u64(0);
  index.u32(96).u32(3).u32(2).u32(1).u64(0).u64(0);
  index.u32(99).u32(10).u32(3).u32(0).u64(9).u64(24);
  index.str("sys").str("statistics");
  const Bytes id = {0x10, 0xC0, 0x33, 0x10, 0xC0, 0x33, 0x10, 0xC0};
  // Each argument breaks one property while the rest of the file stays consistent. The index
  // checksum is computed from the index passed in, so a malformed index still passes its checksum
  // and reaches the layout checks. The stated length is independent of the real one. An empty
  // index gets no trailer.
  auto file = [&](const Bytes& idx, std::uint64_t stated_len, std::size_t pad, std::uint8_t mark) {
    ByteWriter w;
    w.raw(id).u8(0x57).raw(marker.bytes()).u32(crc32c(marker.bytes()));
    for (std::size_t i = 0; i < pad; ++i) w.u8(0x9A);
    w.u8(mark).raw(idx);
    if (!idx.empty()) w.u32(crc32c(idx));
    w.u64(stated_len);
    return w.take();
  };
  const Bytes good = file(index.bytes(), 109, 2, 0x1E);
  // The 16 zero bytes are stored with a matching length and checksum, and with two bytes of
  // padding they start at 40 as the good index does. Only the size is left to object to.
  Bytes short_index(16, 0);  // an index shorter than one entry
  Bytes bad_root = index.bytes();

  using C = ColumnSpanCorruption;
  // The reported values show how far the open got. A stated length of 1000 comes back as 1004,
  // with the four-byte trailer added, before being compared with the file. The length above the
  // bound comes back unchanged, so it was refused before the trailer was added. With three bytes
  // of padding the marker sits at 40 and is still found, but the index then starts at 41.
  const struct {
    const char* name;
    Bytes bytes;
    RK kind;
    std::optional<C> fault;
  } cases[] = {
      {"five bytes", Bytes(5, 0), RK::InvalidFileHeader, {}},
      {"another kind",
       Bytes{0x6e, 0x19, 0x57, 0x6e, 0x19, 0x57, 0x6e, 0x19, 0, 0},
       RK::InvalidFileHeader,
       {}},
      {"identifier only", id, RK::InvalidFrame, C::truncated_index_length(8)},
      {"length 0", file({}, 0, 2, 0x1E), RK::InvalidFrame, C::invalid_index_length(0)},
      {"length above the bound", file(index.bytes(), 0xFFEFFFFFFFFFFFFCull, 2, 0x1E),
       RK::InvalidFrame, C::invalid_index_length(0xFFEFFFFFFFFFFFFCull)},
      {"length larger than the file", file(index.bytes(), 1000, 2, 0x1E), RK::InvalidFrame,
       C::invalid_index_length(1004)},
      {"index marker", file(index.bytes(), 109, 2, 0x1F), RK::InvalidFrame,
       C::invalid_index_ident(0x1F)},
      {"index shorter than an entry", file(short_index, 16, 2, 0x1E), RK::InvalidFrame,
       C::truncated_index(16, 0)},
      {"index off its alignment", file(index.bytes(), 109, 3, 0x1E), RK::InvalidFrame,
       C::invalid_index_offset()},
      {"root entry flipped",
       [&] {
         // Byte 41 is the second byte of the index, inside the root entry. The layout still adds
         // up, so only the index checksum can notice, which gives CorruptedIndex and no layout
         // fault.
         Bytes b = good;
         b[41] ^= 1;
         return b;
       }(),
       RK::CorruptedIndex,
       {}},
      {"index trailer cut",
       [&] {
         // The good file has 40 + 109 + 4 + 8 = 161 bytes. Without the trailer it has 157, and
         // counting back gives 157 - 8 - 109 - 4 = 36 as the index start. The marker is then
         // looked for at 35, which is the third byte of the marker stream's checksum.
         Bytes b = good;
         b.erase(b.end() - 12, b.end() - 8);  // the trailer word gone, L kept
         return b;
       }(),
       RK::InvalidFrame, C::invalid_index_ident(good[35])},  // now where the marker was expected
  };
  ScratchDir dir;
  {
    auto h = ColumnSpanHandle::open(dir / "missing.cols");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), RK::Open);
    EXPECT_EQ(h.error().message(), "failed to open column span");
  }
  write_file(dir / "good.cols", good);
  // The unbroken file must open first; otherwise the cases below could fail for a reason they all
  // share.
  ASSERT_TRUE(ColumnSpanHandle::open(dir / "good.cols"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.cols", c.bytes);
    auto h = ColumnSpanHandle::open(dir / "x.cols");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), c.kind) << h.error().debug();
    EXPECT_EQ(h.error().path(), dir / "x.cols");
    if (c.fault) {
      ASSERT_TRUE(h.error().corruption()) << h.error().debug();
      EXPECT_EQ(h.error().corruption()->debug(), c.fault->debug());
    }
  }
}

// Reads everything a reader can reach; returns whether it all succeeded. Never crashes.
bool read_everything(const std::filesystem::path& p) {
  auto h = ColumnSpanHandle::open(p);
  if (!h) return false;
  bool ok = true;
  auto walk = ColumnSpanReader::walk_all_columns(*h);
  // The bound keeps the test finite if a damaged index makes the walk go on and on. The intact
  // file has only seven nodes.
  for (int i = 0; i < 1000; ++i) {
    auto item = walk.next();
    if (!item) {
      ok = false;
      break;
    }
    if (!*item) break;
    if ((*item)->reader) {
      auto& r = *(*item)->reader;
      // range returns the bytes without checking them and verify then checks them, so both ways
      // into the stream run on damaged input. A failure is noted and the walk goes on, in order to
      // exercise as much code as possible.
      if (!r.range(0, r.len())) ok = false;
      if (!r.verify()) ok = false;
    }
  }
  // Needed even after next has failed: finish is where a walk reports index corruption that it met
  // on the way.
  if (!std::move(walk).finish()) ok = false;
  for (const ColumnPath& c :
       {ColumnPath::user({"a"}), ColumnPath::user({"a", "b"}), ColumnPath::user({"c"})}) {
    auto r = ColumnSpanReader::read_column_by_path(*h, c);
    if (!r || !*r || !(*r)->read(0, (*r)->len())) ok = false;
  }
  if (!read_supplemental_column(*h, ColumnPath::system("statistics"))) ok = false;
  return ok;
}

TEST(ColumnSpanRead, TruncatedAndCorruptedFilesGiveErrorValues) {
  ScratchDir dir;
  const Bytes good = read_file(build_span(dir, "good.cols"));
  ASSERT_TRUE(read_everything(dir / "good.cols"));
  // Runs through each proper prefix, the empty file included. Any cut moves the last eight bytes,
  // where the index length is read, so the open itself must refuse; no stream has to be read.
  for (std::size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    write_file(dir / "cut.cols",
               Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
    EXPECT_FALSE(ColumnSpanHandle::open(dir / "cut.cols"));
  }
  // The fixed seed makes every run damage the same bytes. The xor value is between 1 and 255, so a
  // flip always changes its byte, and positions start at 8 to leave the identifier intact.
  std::mt19937 rng(12);
  int failed = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes bad = good;
    const int flips = 1 + round % 3;
    for (int f = 0; f < flips; ++f)
      bad[8 + rng() % (bad.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    write_file(dir / "flip.cols", bad);
    failed += read_everything(dir / "flip.cols") ? 0 : 1;
  }
  // Every byte past the identifier is covered by a checksum, the padding or the layout checks.
  EXPECT_GT(failed, 1400);
}

TEST(ColumnSpanRead, ChecksumFailuresNameTheirRegion) {
  ScratchDir dir;
  const auto path = build_span(dir);
  Bytes bytes = read_file(path);
  bytes[9] ^= 0x10;  // the presence stream of usr/a
  const std::uint64_t l = load_u64_le(bytes.data() + bytes.size() - 8);
  // Index start, counted back from the end: the length word of 8 bytes, the index itself, and a
  // trailer of 4, which is right only while the index fits in one block. The test below with a
  // larger index uses column_trailer_len for this.
  const std::uint64_t x = bytes.size() - 8 - l - 4;
  bytes[x + l - 1] ^= 0x01;  // the last byte of the index's segment area
  write_file(path, bytes);
  // The root lies in the same (only) block as the segments: the open already sees it.
  auto h = ColumnSpanHandle::open(path);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), RK::CorruptedIndex);
  EXPECT_EQ(h.error().crc()->kind(), CrcBlockError::Kind::CrcMismatch);

  // Only the data stream broken: lookups succeed, reading the stream fails its checksum.
  bytes[x + l - 1] ^= 0x01;
  write_file(path, bytes);
  auto ok = ColumnSpanHandle::open(path);
  ASSERT_TRUE(ok);
  auto a = ColumnSpanReader::read_column_by_path(*ok, ColumnPath::user({"a"}));
  ASSERT_TRUE(a && *a);
  const Bytes num = whole(**a);
  auto streams = open_numeric_column_streams(*ok, ref(num, 8), ref(num, 24));
  ASSERT_TRUE(streams);
  // range gives out bytes without looking at the checksum, so it succeeds on a damaged stream.
  // Callers who use it must call verify before relying on the contents; read does the check
  // itself.
  auto unchecked = streams->presence->range(0, 2);
  ASSERT_TRUE(unchecked);  // handed out at once
  auto verified = streams->presence->verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), RK::CorruptedStream);
  auto checked = streams->presence->read(0, 1);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), RK::CorruptedStream);
  // Each stream has a checksum of its own, so damage in the presence bits leaves the values
  // readable.
  EXPECT_TRUE(streams->values.read(0, 4));
}

// An index of several blocks whose second block is damaged: the open (which reads the root in the
// first block) succeeds; a walk that reaches the damage reports it at its finish, ahead of the
// error that ended it.
TEST(ColumnSpanRead, WalkReportsIndexCorruptionFirst) {
  ScratchDir dir;
  auto b = ColumnSpanBuilder::create(dir / "w.tmp");
  ASSERT_TRUE(b);
  NoDedup dedup;
  EncodedNumericColumn num;
  num.values = kValues;
  // Counting from 1000 gives every name the same length, so numeric and byte order agree: c1000 is
  // the first child and c1699 the last.
  for (int i = 0; i < 700; ++i)  // 700 entries of 32 bytes: two blocks of the index
    ASSERT_TRUE(b->write_columns(ColumnPath::user({"c" + std::to_string(1000 + i)}), num, dedup));
  auto built = std::move(*b).finish(dir / "w.cols");
  ASSERT_TRUE(built && *built);
  Bytes bytes = read_file(dir / "w.cols");
  const std::uint64_t l = load_u64_le(bytes.data() + bytes.size() - 8);
  // Guards the setup: if the index fitted in one block, the byte damaged below would not lie in a
  // second one and the open could already fail.
  ASSERT_GT(l, kColumnBlockSize);
  const std::uint64_t x = bytes.size() - 8 - l - column_trailer_len(l);
  bytes[x + kColumnBlockSize + 20] ^= 0x01;  // inside an entry's value offset, second block
  write_file(dir / "w.cols", bytes);

  auto h = ColumnSpanHandle::open(dir / "w.cols");
  ASSERT_TRUE(h) << h.error().debug();
  // A lookup reads the whole children range of `usr`, which reaches the damaged block.
  auto lookup = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user({"c1000"}));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().kind(), RK::CorruptedIndex);
  int visits = 0;
  auto walked =
      run_column_walk(ColumnSpanReader::walk_all_columns(*h), [&](ColumnWalkItem&) -> Result<bool> {
        // The walk has 702 nodes (the root, `usr` and 700 columns), so stopping at 690 comes
        // before its natural end. The visitor's own error would be DescendentSearch, as in the
        // listing test. Getting CorruptedIndex instead shows that damage in the index takes
        // precedence over whatever the visitor made of unverified entries.
        if (++visits == 690) return fail(Error::generic("visitor"));
        return true;
      });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind(), RK::CorruptedIndex) << walked.error().debug();
}

TEST(ColumnSpanRead, MarkerColumnsAndSplits) {
  ScratchDir dir;
  auto b = ColumnSpanBuilder::create(dir / "m.tmp");
  ASSERT_TRUE(b);
  NoDedup dedup;
  EncodedNumericColumn num;
  num.values = kValues;
  ASSERT_TRUE(b->write_columns(ColumnPath::system("timestamp"), num, dedup));
  ASSERT_TRUE(
      b->write_columns(ColumnPath::user({"s"}),
                       EncodedSplitColumn{{{"x", std::span<const std::uint8_t>(kPresence), 10},
                                           {"y", std::nullopt, 0}}},
                       dedup));
  auto built = std::move(*b).finish(dir / "m.cols");
  ASSERT_TRUE(built && *built);
  auto h = ColumnSpanHandle::open(dir / "m.cols");
  ASSERT_TRUE(h);
  auto missing = read_supplemental_column(*h, ColumnPath::system("statistics"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing supplemental column `statistics`");
  // The timestamp here was written as a numeric column, whose descriptor begins with kind 1, and
  // that is the number in the message. A supplemental read accepts only a marker column.
  auto other = read_supplemental_column(*h, ColumnPath::system("timestamp"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unknown marker 1");
  // What the span's columns hold came from the file: both are damage of it.
  EXPECT_EQ(missing.error().category(), ErrorCategory::kCorruption);
  EXPECT_EQ(other.error().category(), ErrorCategory::kCorruption);
  EXPECT_TRUE(is_corruption_error(missing.error()));
  EXPECT_TRUE(is_corruption_error(other.error()));

  auto s = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user({"s"}));
  ASSERT_TRUE(s && *s);
  const Bytes desc = whole(**s);
  // 17 and 50 are the positions of the two ids in the descriptor of exactly this pair of splits.
  // Recheck them if the splits above change.
  const std::vector<std::pair<std::string, DataStreamId>> splits = {{"x", ref(desc, 17)},
                                                                    {"y", ref(desc, 50)}};
  auto opened = open_split_column_streams(*h, splits);
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(whole((*opened)[0].second), kPresence);
  // A split written without bytes keeps its entry and opens as a stream of length 0. Having no
  // splits at all is an error.
  EXPECT_EQ((*opened)[1].second.len(), 0u);
  auto none = open_split_column_streams(*h, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "empty splits");
}

// One handle, many readers at once: each lookup, walk and stream reader keeps its own checksum
// bookkeeping, so they neither disturb nor wait for each other.
TEST(ColumnSpanRead, ReadersShareOneHandleAcrossThreads) {
  ScratchDir dir;
  auto h = ColumnSpanHandle::open(build_span(dir));
  ASSERT_TRUE(h);
  // The threads see the handle only through a const reference, so everything they call must work
  // on a shared handle without changing it.
  const ColumnSpanHandle& handle = *h;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Adding t to i makes neighbouring threads look up different columns in the same round. The
    // threads only count failures, and the one expectation runs after the join, by which time the
    // locals captured by reference are no longer in use elsewhere.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto r = ColumnSpanReader::read_column_by_path(
            handle, (i + t) % 2 ? ColumnPath::user({"a", "b"}) : ColumnPath::user({"c"}));
        if (!r || !*r || !(*r)->read(0, (*r)->len())) ++failures;
        int nodes = 0;
        auto walked = run_column_walk(
            ColumnSpanReader::walk_all_columns(handle), [&](ColumnWalkItem& item) -> Result<bool> {
              ++nodes;
              if (item.reader && !item.reader->read(0, item.reader->len()))
                return fail(Error::generic("stream"));
              return true;
            });
        // Seven nodes: the root, sys, sys/statistics, usr, usr/a, usr/a/b and usr/c. The count
        // catches a walk that ends early without an error.
        if (!walked || nodes != 7) ++failures;
        if (!read_supplemental_column(handle, ColumnPath::system("statistics"))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Random spans read back as written: every column found by its path with its value bytes, and
// the walk in the order of a plain model (pre-order over sorted children is the lexicographic
// order of the segment lists, a prefix first).
TEST(ColumnSpanRead, RandomSpansReadBackAsWritten) {
  std::mt19937 rng(21);
  // Awkward names on purpose: an empty segment, one that is a prefix of another, a byte that is
  // not valid UTF-8, and an embedded zero byte, which needs the explicit length 3 because the
  // literal would otherwise end at the zero. std::string compares bytes as unsigned, so \xff sorts
  // after `zz`, and the index must agree.
  const std::string names[] = {"a", "b", "ab", "\xff", "", "zz", std::string("a\0b", 3)};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::map<std::vector<std::string>, Bytes> columns;  // user path -> value bytes
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> path(1 + rng() % 3);
      for (auto& seg : path) seg = std::string(names[rng() % std::size(names)]);
      // About one value in five is 16384 to 36383 bytes long; the others have 0 to 63, so empty
      // streams occur too.
      const std::size_t len = rng() % 5 == 0 ? 16384 + rng() % 20000 : rng() % 64;
      Bytes value(len);
      for (auto& byte : value) byte = static_cast<std::uint8_t>(rng());
      // emplace keeps the first value when a path is drawn twice, so a span may hold fewer columns
      // than count, and no path is written twice.
      columns.emplace(path, std::move(value));
    }
    ScratchDir dir;
    auto b = ColumnSpanBuilder::create(dir / "r.tmp");
    ASSERT_TRUE(b);
    NoDedup dedup;
    for (const auto& [path, value] : columns) {
      EncodedNumericColumn num;
      num.values = value;
      ASSERT_TRUE(b->write_columns(ColumnPath::user(path), num, dedup));
    }
    auto built = std::move(*b).finish(dir / "r.cols");
    ASSERT_TRUE(built && *built);
    auto h = ColumnSpanHandle::open(dir / "r.cols");
    ASSERT_TRUE(h) << h.error().debug();

    for (const auto& [path, value] : columns) {
      auto r = ColumnSpanReader::read_column_by_path(*h, ColumnPath::user(path));
      ASSERT_TRUE(r && *r);
      const Bytes desc = whole(**r);
      auto values = open_value_stream_column(*h, ref(desc, 24));
      ASSERT_TRUE(values);
      EXPECT_EQ(whole(*values), value);
    }
    // The model starts with the root, the empty path, and adds `usr` and each prefix of each
    // column. A column a/b contributes `usr`, `usr/a` and `usr/a/b`, whether or not `a` is a
    // column itself. There is no `sys`, since nothing is written there.
    std::set<std::vector<std::string>> nodes = {{}};
    for (const auto& [path, value] : columns) {
      std::vector<std::string> full = {"usr"};
      nodes.insert(full);
      for (const auto& seg : path) {
        full.push_back(seg);
        nodes.insert(full);
      }
    }
    std::vector<std::vector<std::string>> walked;
    auto walk = ColumnSpanReader::walk_all_columns(*h);
    while (true) {
      auto item = walk.next();
      ASSERT_TRUE(item);
      if (!*item) break;
      // Raw segments are kept instead of classified paths, because system_prefix finds no path for
      // names that are not valid UTF-8. Copying them into strings also keeps them independent of
      // the walk.
      walked.emplace_back((*item)->path.begin(), (*item)->path.end());
      // Drops the leading `usr` so that the rest can be looked up in columns. The root has no
      // segment to drop. The `usr` node becomes an empty path, which is never a key because each
      // column has at least one segment.
      std::vector<std::string> user(walked.back().begin() + (walked.back().empty() ? 0 : 1),
                                    walked.back().end());
      EXPECT_EQ((*item)->reader.has_value(), !walked.back().empty() && columns.count(user) > 0);
    }
    EXPECT_TRUE(std::move(walk).finish());
    EXPECT_EQ(walked, std::vector<std::vector<std::string>>(nodes.begin(), nodes.end()));
  }
}

TEST(ColumnPath, SystemPrefixClassifies) {
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a continuation byte, so the string is
  // invalid. It spoils a path under either prefix.
  const std::string bad_utf8 = "\xC3\x28";
  const struct {
    // Under `sys` exactly one more segment is accepted, under `usr` any number including none.
    // Everything else, the empty path too, gives no value.
    std::vector<std::string_view> segments;
    std::optional<ColumnPath> want;
  } cases[] = {
      {{"sys", "statistics"}, ColumnPath::system("statistics")},
      {{"sys"}, std::nullopt},
      {{"sys", "a", "b"}, std::nullopt},
      {{"sys", bad_utf8}, std::nullopt},
      {{"usr"}, ColumnPath::user({})},
      {{"usr", "a", "b"}, ColumnPath::user({"a", "b"})},
      {{"usr", "a", bad_utf8}, std::nullopt},
      {{"other", "a"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnPath::system_prefix(c.segments), c.want);
  EXPECT_EQ(encode_column_path(ColumnPath::user({"a", "b"})),
            (std::vector<std::string_view>{"usr", "a", "b"}));
  EXPECT_EQ(encode_column_path(ColumnPath::system("sequence")),
            (std::vector<std::string_view>{"sys", "sequence"}));
}

TEST(ColumnSpanReadError, SentencesAndCorruptionRoots) {
  using E = ColumnSpanReadError;
  const std::filesystem::path p = "/d/x.cols";
  const IoErrorPath io(p, io_error(IoErrorKind::NotFound, "gone"));
  const struct {
    // The root is the domain at the bottom of the cause chain. An invalid stream id has no cause,
    // so its root is the read error's own domain.
    E e;
    const char* text;
    const ErrorDomain* root;
  } cases[] = {
      {E::invalid_stream_id(p, {0, 3}), "invalid stream id in the column span /d/x.cols",
       &kColumnSpanReadDomain},
      {E::invalid_frame(p, ColumnSpanCorruption::invalid_index_offset()),
       "failed to read a frame in the column span /d/x.cols", &kColumnSpanCorruptionDomain},
      {E::corrupted_index(p, CrcBlockError::crc_mismatch(1, 2)),
       "failed to verify the contents of the column span index in /d/x.cols", &kCrcBlockDomain},
      {E::corrupted_stream(p, CrcBlockError::crc_mismatch(1, 2)),
       "failed to verify the contents of a column span data stream in /d/x.cols",
       &kCrcBlockDomain},
      {E::invalid_file_header(p, FileIdentifierError::invalid(5)),
       "the file header does not identify a column span /d/x.cols", &kFileIdentifierDomain},
      {E::open(io), "failed to open column span", &kIoErrorDomain},
      {E::read(io), "failed to read column span", &kIoErrorDomain},
      {E::descendent_search(Error::generic("x")), "a column span descendent search failed",
       &kGenericDomain},
  };
  // The table follows the numeric order of the error codes: the first row must convert to code 0,
  // the next to 1, and so on. A row added or moved out of that order fails the check.
  int code = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.message(), c.text);
    const Error err = c.e.to_error();
    EXPECT_TRUE(err.is(kColumnSpanReadDomain, code++));
    EXPECT_TRUE(err.root().is(*c.root)) << err.root().domain().name;
  }
  EXPECT_EQ(E::invalid_stream_id(p, {0, 3}).debug(),
            "InvalidStreamId { path: \"/d/x.cols\", id: DataStreamId { offset: 0, len: 3 } }");
  EXPECT_EQ(E::invalid_frame(p, ColumnSpanCorruption::invalid_stream_ident(7)).debug(),
            "InvalidFrame { path: \"/d/x.cols\", source: InvalidStreamIdent { found: 7 } }");
}

}  // namespace
}  // namespace oskel::bytes
