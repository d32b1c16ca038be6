/*
 * Exercises ingest buffer reads in three ways: readers on a live buffer, the scan of a whole file,
 * and damaged files opened for reading or writing. Readers take a snapshot of record entries,
 * handed over by commits or found by scanning, and yield one record per timestamp in order. The
 * scan tests build files by hand: an 8-byte identifier, an optional meta section, then blocks of
 * records ending in 0xCC (committed) or 0xAA (aborted). A record is a 21-byte header (mark 0xEE,
 * 16-byte timestamp, 4-byte length) and its payload; expected offsets follow from these sizes.
 */
#include <gtest/gtest.h>

#include <span>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::Rec;
using testing::ScratchDir;
using CK = IngestBufCorruption::Kind;

// Throws on failure because ASSERT_TRUE needs a function that returns void; GoogleTest reports the
// exception as a failure of the calling test.
IngestBuf must_create(const std::filesystem::path& p, const FileMetaValues& meta = {}) {
  auto b = IngestBuf::create(p, meta);
  if (!b) throw std::runtime_error(b.error().debug());
  return std::move(*b);
}

// Everything a reader yields, as "timestamp:payload".
// Appends one record as a direct block, which records no entries: readers find it by scanning.
void write_direct_record(IngestBuf& buf, std::uint64_t id, std::string_view text) {
  // The block starts at the present committed length, and its bytes are written whole: header,
  // payload and 0xCC. A failed ASSERT_TRUE leaves this helper but not the calling test, which then
  // goes on without the record.
  auto block = buf.begin_direct_write(buf.shared->committed_length());
  ASSERT_TRUE(block);
  Bytes frame;
  testing::put_record(frame, id, text);
  frame.push_back(0xCC);
  ASSERT_TRUE(block->write(frame));
  ASSERT_TRUE(block->complete());
}

std::vector<std::string> read_all(IngestBufReader& reader) {
  std::vector<std::string> out;
  while (auto r = reader.next()) {
    out.push_back(format_u128(r->timestamp) + ":" + testing::as_text(r->payload));
  }
  return out;
}

// Opens a fresh reader for one read. A null head means everything committed so far. The reader is
// gone when this returns, which the active_reads() checks in the tests rely on.
std::vector<std::string> read_all(const IngestBuf& buf, const IngestBufCommit* head, bool reverse,
                                  std::optional<IngestBufReader::Range> range = {}) {
  auto reader = IngestBufReader::open(buf.shared, head, reverse, range);
  if (!reader) throw std::runtime_error(reader.error().debug());
  return read_all(*reader);
}

using Strings = std::vector<std::string>;

TEST(IngestBufReader, EmptyBufferHasNoEntriesAndNoMeta) {
  ScratchDir dir;
  auto buf = must_create(dir / "a.tick");
  auto reader = buf.begin_read(nullptr, false);
  ASSERT_TRUE(reader);
  // The identifier alone takes 8 bytes, so a new buffer is committed and covered up to 8.
  EXPECT_EQ(reader->head(), 8u);
  EXPECT_EQ(reader->state().populated(), 8u);
  EXPECT_TRUE(reader->state().entries().empty());
  EXPECT_TRUE(reader->state().current().empty());
  EXPECT_FALSE(reader->next());
}

TEST(IngestBufReader, HeadLimitsWhatIsVisible) {
  ScratchDir dir;
  auto buf = must_create(dir / "b.tick");
  // Stands for the buffer before its first block, where the identifier ends.
  const IngestBufCommit empty(8);
  const IngestBufCommit c1 = testing::write_block(buf, {{7, "0123456789"}, {9, ""}});
  // The first record spans 8 to 39 (21 header bytes and 10 of payload), the second 39 to 60 with
  // no payload, and the marker ends the block at 61.
  EXPECT_EQ(c1.length(), 61u);
  {
    // The first reader builds its state from the commit's index without scanning.
    auto reader = IngestBufReader::open(buf.shared, &c1, false);
    ASSERT_TRUE(reader);
    // An entry holds the timestamp and the start and end of the payload, not of the header: 8 + 21
    // = 29, and 39 + 21 = 60 twice for the empty payload.
    EXPECT_EQ(reader->state().entries(), (std::vector<IngestBlockEntry>{{7, 29, 39}, {9, 60, 60}}));
    EXPECT_EQ(read_all(*reader), (Strings{"7:0123456789", "9:"}));
  }
  // A reader has already covered the buffer up to 61, so the head must hide entries that are
  // indexed, not merely keep new ones from being added.
  EXPECT_EQ(read_all(buf, &empty, false), Strings{});
  EXPECT_EQ(read_all(buf, &empty, true), Strings{});
  const IngestBufCommit c2 = testing::write_block(buf, {{8, "later"}});
  // The later record's timestamp 8 lies between the two that c1 shows, yet its bytes lie past c1's
  // end at 61, so it stays hidden.
  EXPECT_EQ(read_all(buf, &c1, false), (Strings{"7:0123456789", "9:"}));
  EXPECT_EQ(read_all(buf, &c2, false), (Strings{"7:0123456789", "8:later", "9:"}));
  EXPECT_EQ(read_all(buf, nullptr, true), (Strings{"9:", "8:later", "7:0123456789"}));

  // A head past the committed length is refused and changes nothing.
  const IngestBufCommit beyond(c2.length() + 1);
  // c2 ends at 61 + 21 + 5 + 1 = 88, so this head asks for 89 and the error carries both numbers.
  // The failed open must also give back its active read, or the buffer would go on looking in use.
  auto refused = IngestBufReader::open(buf.shared, &beyond, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IngestBufReadError::Kind::InvalidOperation);
  EXPECT_EQ(refused.error().got(), c2.length() + 1);
  EXPECT_EQ(refused.error().max(), c2.length());
  EXPECT_EQ(buf.shared->active_reads(), 0);
}

TEST(IngestBufReader, EqualTimestampsReadAsTheNewestTheHeadCovers) {
  // Built in process (entries handed over by commits) and by scanning a reopened file.
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "scanned" : "indexed");
    ScratchDir dir;
    const auto path = dir / "c.tick";
    std::optional<IngestBuf> buf = must_create(path);
    const IngestBufCommit first = testing::write_block(*buf, {{1, "a"}, {5, "old"}});
    // An aborted record with the same timestamp lies between the two versions; it must replace
    // neither of them.
    testing::write_block(*buf, {{5, "aborted"}}, false);
    const IngestBufCommit second = testing::write_block(*buf, {{5, "new"}, {6, "b"}});
    if (reopen) {
      // Letting go of the buffer drops the entries its commits handed over, so the new one has to
      // find the records in the file. The two commits stay usable as heads because the file's
      // bytes up to their lengths are the same.
      buf.reset();
      auto r = IngestBuf::open_writable(path);
      ASSERT_TRUE(r) << r.error().debug();
      buf = std::move(*r);
    }
    struct Case {
      const IngestBufCommit* head;
      bool reverse;
      Strings expected;
    } cases[] = {
        {&second, false, {"1:a", "5:new", "6:b"}}, {&second, true, {"6:b", "5:new", "1:a"}},
        {&first, false, {"1:a", "5:old"}},         {&first, true, {"5:old", "1:a"}},
        {nullptr, false, {"1:a", "5:new", "6:b"}},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(read_all(*buf, c.head, c.reverse), c.expected) << c.reverse;
    }
  }
}

TEST(IngestBufReader, RangesAreHalfOpen) {
  ScratchDir dir;
  auto buf = must_create(dir / "r.tick");
  // Two records in one block share timestamp 20; the later one, "c", is the one a read yields.
  testing::write_block(buf, {{10, "a"}, {20, "b"}, {20, "c"}, {30, "d"}});
  using R = IngestBufReader::Range;
  struct Case {
    // The start is included and the end is not: {20, 30} yields 20 but not 30, and {11, 20} falls
    // between the records at 10 and 20.
    R range;
    Strings forwards, backwards;
  } cases[] = {
      {{20, 20}, {}, {}},
      {{20, 30}, {"20:c"}, {"20:c"}},
      {{11, 20}, {}, {}},
      {{0, 100}, {"10:a", "20:c", "30:d"}, {"30:d", "20:c", "10:a"}},
      {{10, 21}, {"10:a", "20:c"}, {"20:c", "10:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_u128(c.range.start) + ".." + format_u128(c.range.end));
    EXPECT_EQ(read_all(buf, nullptr, false, c.range), c.forwards);
    EXPECT_EQ(read_all(buf, nullptr, true, c.range), c.backwards);
  }
  // Equal bounds make a valid empty range with no cursor, while a start past the end panics. The
  // panicking open must not leave a read behind, so the count below is 1 and not 2.
  auto empty = IngestBufReader::open(buf.shared, nullptr, true, R{20, 20});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cursor());
  EXPECT_THROW((void)IngestBufReader::open(buf.shared, nullptr, false, R{21, 20}), Panic);
  EXPECT_EQ(buf.shared->active_reads(), 1);  // the empty-range reader still holds its read
}

TEST(IngestBufReader, MetaSectionIsFoundByScanning) {
  ScratchDir dir;
  FileMetaValues meta;
  ASSERT_TRUE(meta.set(3, {0x77}));
  auto buf = must_create(dir / "m.tick", meta);
  testing::write_block(buf, {{4, "x"}});
  auto reader = buf.begin_read(nullptr, false);
  ASSERT_TRUE(reader);
  // One meta record: tag 3 and length 1, each in four little-endian bytes, then the value, 9 bytes
  // in all.
  const Bytes expected{0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x77};
  const auto cur = reader->state().current();
  EXPECT_EQ(Bytes(cur.begin(), cur.end()), expected);
  // The section's marker is at 8 and its length at 9 to 13, so the records run from 13 to 13 + 9 =
  // 22, where the blocks begin.
  EXPECT_EQ(reader->state().meta(), (std::pair<std::uint64_t, std::uint64_t>{13, 22}));
  EXPECT_EQ(read_all(*reader), Strings{"4:x"});
}

TEST(IngestBufReader, SnapshotsSurviveLaterExtensions) {
  ScratchDir dir;
  auto buf = must_create(dir / "s.tick");
  testing::write_block(buf, {{2, "b"}});
  auto early = buf.begin_read(nullptr, false);
  ASSERT_TRUE(early);
  const auto* early_state = &early->state();
  // Timestamp 1 is read before the 2 already there, so an extension that touched the early
  // reader's state would change what that reader yields first.
  testing::write_block(buf, {{1, "a"}});
  auto late = buf.begin_read(nullptr, false);
  ASSERT_TRUE(late);
  EXPECT_NE(&late->state(), early_state);  // extended as a private copy
  EXPECT_EQ(early->state().entries().size(), 1u);
  EXPECT_EQ(read_all(*early), Strings{"2:b"});
  EXPECT_EQ(read_all(*late), (Strings{"1:a", "2:b"}));
}

TEST(IngestBufReader, AStateHandedToAReaderIsNeverWrittenAgain) {
  // A reader that lets go of its state on another thread may, as far as the memory model is
  // concerned, still be reading it when the cache looks like its only holder; so the opener that
  // extends the cached state never writes the one it handed out, whoever still holds it.
  for (const bool by_index : {true, false}) {
    SCOPED_TRACE(by_index ? "extended by an index" : "extended by scanning");
    ScratchDir dir;
    const auto path = dir / "w.tick";
    std::optional<IngestBuf> buf = must_create(path);
    testing::write_block(*buf, {{2, "b"}});
    if (!by_index) {
      // Reopened: the later block's entries are not handed over, so the reader scans them.
      buf.reset();
      auto r = IngestBuf::open_writable(path);
      ASSERT_TRUE(r) << r.error().debug();
      buf = std::move(*r);
    }
    // A weak pointer watches the state without holding it. A strong one would make the test itself
    // a second holder and hide an opener that writes in place when it sees no other.
    std::weak_ptr<const IngestBufReadState> handed_out;
    std::vector<IngestBlockEntry> entries;
    {
      auto reader = buf->begin_read(nullptr, false);
      ASSERT_TRUE(reader);
      handed_out = reader->state_handle();
      entries = reader->state().entries();
    }
    if (by_index) {
      testing::write_block(*buf, {{1, "a"}});
    } else {
      // A block the reopened writer's readers find only by scanning.
      write_direct_record(*buf, 1, "a");
    }
    auto late = buf->begin_read(nullptr, false);
    ASSERT_TRUE(late);
    EXPECT_EQ(read_all(*late), (Strings{"1:a", "2:b"}));
    // The old state may be gone by now, which is allowed. If something still holds it, it must be
    // a separate object with unchanged entries.
    if (auto old = handed_out.lock()) {
      EXPECT_NE(old.get(), &late->state());
      EXPECT_EQ(old->entries(), entries);
    }
  }
}

// A reader gives its state room for the committed records at once: the count the commits keep
// (an aborted block's records are not in it), the bound a reopening scan finds (they are), or,
// once a direct block has added records nobody counted, no claim at all.
TEST(IngestBufReader, AStateGetsRoomForTheCommittedRecordsAtOnce) {
  struct Case {
    const char* name;
    bool reopen;
    bool direct;
    std::size_t room;  // the capacity the reader's state starts with (0: not given)
  };
  // The blocks below hold two committed records, one aborted and one committed: the commits count
  // 2 + 1 = 3, the reopening scan 4.
  const Case cases[] = {
      {"written here", false, false, 3},
      {"reopened", true, false, 4},
      {"after a direct block", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "r.tick";
    std::optional<IngestBuf> buf = must_create(path);
    testing::write_block(*buf, {{1, "a"}, {2, "b"}});
    testing::write_block(*buf, {{3, "aborted"}}, false);
    testing::write_block(*buf, {{4, "d"}});
    if (c.reopen) {
      buf.reset();
      auto r = IngestBuf::open_writable(path);
      ASSERT_TRUE(r) << r.error().debug();
      buf = std::move(*r);
    }
    Strings expected{"1:a", "2:b", "4:d"};
    if (c.direct) {
      write_direct_record(*buf, 5, "e");
      expected.push_back("5:e");
    }
    auto reader = buf->begin_read(nullptr, false);
    ASSERT_TRUE(reader);
    if (c.room != 0) {
      // Capacity is compared because size alone would not tell: a state grown step by step holds
      // the same entries but may end with another capacity.
      EXPECT_EQ(reader->state().entries().capacity(), c.room);
    }
    EXPECT_EQ(read_all(*reader), expected);
  }
}

TEST(IngestBufReader, FailedMappingGivesBackTheReadAndLaterReadersScan) {
  ScratchDir dir;
  const auto path = dir / "f.tick";
  auto buf = must_create(path);
  testing::write_block(buf, {{1, "a"}});
  {
    // The mapping fails inside this scope; the readers opened after it can map the file again.
    platform::ScopedFault fault(platform::FaultOp::kMap, 1, EIO);
    auto r = buf.begin_read(nullptr, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IngestBufError::Kind::Read);
    // begin_read wraps the reader's own error, so the cause is reached through source() and
    // detail().
    const auto* src = r.error().source()->detail<IngestBufReadError>();
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->kind(), IngestBufReadError::Kind::FileMapping);
  }
  EXPECT_EQ(buf.shared->active_reads(), 0);
  EXPECT_FALSE(buf.shared->has_pending_index());  // its entries were dropped
  // The first block's entries went with the failed open. The next reader must find that block by
  // scanning and not take the second block's entries for the whole buffer.
  testing::write_block(buf, {{2, "b"}});
  EXPECT_EQ(read_all(buf, nullptr, false), (Strings{"1:a", "2:b"}));
}

TEST(IngestBufReader, NotAnIngestBufferIsInvalidFileHeader) {
  ScratchDir dir;
  const auto path = dir / "x.tick";
  Bytes bytes;
  // A complete identifier, but of another kind of file. The length of 8 given below covers just
  // these bytes, so there is nothing else to refuse.
  put_le64(bytes, FileIdentifier::value(FileIdentifierKind::StableSpan));
  testing::write_file(path, bytes);
  auto shared = std::make_shared<IngestBufShared>(path, 0, 8);
  auto r = IngestBufReader::open(shared, nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IngestBufReadError::Kind::InvalidFileHeader);
  EXPECT_EQ(shared->active_reads(), 0);
}

// ---- The whole-file scan ----

Bytes sound_file() {
  // The committed block runs from 8 to 54 (records of 24 and 21 bytes and the marker), the aborted
  // one from 54 to 78. Timestamp 3 precedes 1, so file order differs from reading order.
  Bytes b;
  testing::put_ident(b, testing::kKind1);
  testing::put_record(b, 3, "abc");
  testing::put_record(b, 1, "");
  b.push_back(0xCC);
  testing::put_record(b, 9, "zz");
  b.push_back(0xAA);
  return b;
}

TEST(IngestBufScan, SoundFileCounts) {
  const IngestBufScan s = scan_ingest_buffer_bytes(sound_file());
  EXPECT_FALSE(s.corruption);
  // The aborted record is counted too: three records, 3 + 0 + 2 payload bytes, and 9 as the
  // largest timestamp.
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.commits, 1u);
  EXPECT_EQ(s.aborts, 1u);
  EXPECT_EQ(s.payload_bytes, 5u);
  EXPECT_EQ(s.timestamps, (std::pair<u128, u128>{1, 9}));
  EXPECT_EQ(s.file_length, sound_file().size());
}

TEST(IngestBufScan, DefectsAndRecoverOffsets) {
  // Builds a file from an identifier and what the callback appends, so the body in each case
  // starts at offset 8.
  const auto with = [](std::uint64_t ident, auto&& body) {
    Bytes b;
    testing::put_ident(b, ident);
    body(b);
    return b;
  };
  // Too short for the 8-byte identifier, so the defect has no actual value to report.
  Bytes five{0x6e, 0x19, 0x57, 0x6e, 0x19};
  Bytes truncated_100 = with(testing::kKind1, [](Bytes& b) {
    testing::put_record(b, 1, "ok");
    b.push_back(0xCC);  // block 8..32
    b.push_back(0xEE);  // record at 32 of length 100 with 29 bytes left
    put_le64(b, 2);
    put_le64(b, 0);
    put_le32(b, 100);
    // The header fills 32 to 53, and 29 bytes follow where the length promises 100.
    b.insert(b.end(), 29, 0x01);
  });
  // For a meta section the reported header_start is the offset of the length field, 9, not of the
  // marker at 8.
  Bytes meta_short = with(testing::kKind2, [](Bytes& b) {
    b.push_back(0x33);
    put_le32(b, 100);
    b.insert(b.end(), 29, 0x01);
  });
  // The committed end: the end of the last whole block before the defect (nothing after it was
  // ever committed); none when the header or the meta section is damaged, or when a whole
  // committed block follows the defect (the damage lies inside the committed part).
  struct Case {
    const char* name;
    Bytes bytes;
    // The debug text is compared whole, which pins the offsets along with the kind.
    std::string kind_debug;
    // Start of the block the defect lies in, or 0 when the identifier or the meta section is
    // damaged.
    std::uint64_t recover;
    std::optional<std::uint64_t> committed_end;
  } cases[] = {
      {"5-byte file", five, "InvalidFileHeader { actual: None }", 0, std::nullopt},
      {"another kind", with(FileIdentifier::value(FileIdentifierKind::StableSpan), [](Bytes&) {}),
       "InvalidFileHeader { actual: Some(" +
           std::to_string(FileIdentifier::value(FileIdentifierKind::StableSpan)) + ") }",
       0, std::nullopt},
      {"payload cut", truncated_100,
       "TruncatedPayload { header_start: 32, expected: 100, actual: 29 }", 32, 32},
      {"meta cut", meta_short, "TruncatedPayload { header_start: 9, expected: 100, actual: 29 }", 0,
       std::nullopt},
      {"meta length cut",
       with(testing::kKind2,
            [](Bytes& b) {
              // The marker and two of the four length bytes.
              b.insert(b.end(), {0x33, 1, 0});
            }),
       "TruncatedPayloadLength { header_start: 9 }", 0, std::nullopt},
      {"body starts with a commit", with(testing::kKind1, [](Bytes& b) { b.push_back(0xCC); }),
       "ZeroLengthBlock { header_start: 8 }", 8, 8},
      {"meta marker in the body", with(testing::kKind1, [](Bytes& b) { b.push_back(0x33); }),
       "InvalidBlockIdent { ident: 51, header_start: 8 }", 8, 8},
      {"no end marker", with(testing::kKind1, [](Bytes& b) { testing::put_record(b, 4, "abcd"); }),
       "UncommittedBlock { start: 33 }", 8, 8},
      {"zero timestamp",
       with(testing::kKind1,
            [](Bytes& b) {
              // The record is complete and its block has a marker, but a zero timestamp is a
              // defect in itself, so the block does not count as whole and the end stays at 8.
              testing::put_record(b, 0, "a");
              b.push_back(0xCC);
            }),
       "ZeroTimestamp { header_start: 8 }", 8, 8},
      {"bad byte after a record",
       with(testing::kKind1,
            [](Bytes& b) {
              // The record takes 22 bytes from 8, so the bad marker is reported at 30, while the
              // recover offset goes back to the block's start.
              testing::put_record(b, 4, "a");
              b.push_back(0x10);
            }),
       "InvalidBlockIdent { ident: 16, header_start: 30 }", 8, 8},
      {"timestamp cut",
       with(testing::kKind1,
            [](Bytes& b) {
              // The mark and two of the sixteen timestamp bytes.
              b.insert(b.end(), {0xEE, 1, 2});
            }),
       "TruncatedTimestamp { header_start: 8 }", 8, 8},
      {"a bad marker with a committed block after it",
       with(testing::kKind1,
            [](Bytes& b) {
              // The same defect as before, but "b" and its marker form a committed block further
              // on. Cutting at 8 would lose it, so there is a recover offset and no committed end.
              testing::put_record(b, 4, "a");
              b.push_back(0x10);
              testing::put_record(b, 5, "b");
              b.push_back(0xCC);
            }),
       "InvalidBlockIdent { ident: 16, header_start: 30 }", 8, std::nullopt},
      {"a zero timestamp with a committed block after it",
       with(testing::kKind1,
            [](Bytes& b) {
              // The aborted "b" would not show that the damage lies inside the committed part; the
              // committed "c" behind it does.
              testing::put_record(b, 0, "a");
              b.push_back(0xCC);
              testing::put_record(b, 5, "b");
              b.push_back(0xAA);
              testing::put_record(b, 6, "c");
              b.push_back(0xCC);
            }),
       "ZeroTimestamp { header_start: 8 }", 8, std::nullopt},
      {"a bad marker with only an aborted block after it",
       with(testing::kKind1,
            [](Bytes& b) {
              // The whole block after the defect is an aborted one, so no committed record is lost
              // by ending at 8.
              testing::put_record(b, 4, "a");
              b.push_back(0x10);
              testing::put_record(b, 5, "b");
              b.push_back(0xAA);
            }),
       "InvalidBlockIdent { ident: 16, header_start: 30 }", 8, 8},
      {"length cut after a whole block",
       with(testing::kKind1,
            [](Bytes& b) {
              // The whole block ends at 8 + 22 + 1 = 31. The next record has its full timestamp
              // but fewer than four length bytes.
              testing::put_record(b, 4, "a");
              b.push_back(0xCC);
              b.insert(b.end(), {0xEE, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
            }),
       "TruncatedPayloadLength { header_start: 31 }", 31, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IngestBufScan s = scan_ingest_buffer_bytes(c.bytes);
    ASSERT_TRUE(s.corruption);
    EXPECT_EQ(s.corruption->corruption().debug(), c.kind_debug);
    EXPECT_EQ(s.corruption->recover(), c.recover);
    EXPECT_EQ(ingest_buffer_committed_end(s), c.committed_end);
  }
  // A sound file's committed end is its full length, 78, although its last block is an aborted
  // one.
  EXPECT_EQ(ingest_buffer_committed_end(scan_ingest_buffer_bytes(sound_file())),
            std::optional<std::uint64_t>(sound_file().size()));
}

// Opening a buffer file for reading: up to the committed end the store recorded, else up to the
// end of its last whole block; damage before a recorded end, or with a committed block after it,
// is corruption.
TEST(IngestBufScan, ReadOpenStopsAtTheCommittedEnd) {
  ScratchDir dir;
  Bytes whole;
  testing::put_ident(whole, testing::kKind1);
  testing::put_record(whole, 1, "first");
  whole.push_back(0xCC);
  // The first block ends at 8 + 26 + 1 = 35 and the second at 35 + 27 + 1 = 63.
  const std::uint64_t first_end = whole.size();
  testing::put_record(whole, 2, "second");
  whole.push_back(0xCC);
  const std::uint64_t second_end = whole.size();
  Bytes torn = whole;
  testing::put_record(torn, 3, "unfinished");
  // Cuts into the payload, leaving 6 of its 10 bytes.
  torn.resize(torn.size() - 4);
  Bytes unmarked = whole;
  testing::put_record(unmarked, 3, "unmarked");
  Bytes damaged = torn;
  // The second block behind it is still whole, so this cannot pass for an unfinished tail.
  damaged[first_end - 1] = 0x77;  // the first block's end marker

  struct Case {
    const char* name;
    const Bytes* bytes;
    // The end to open up to, if one was recorded. It must fall on the identifier's end or a
    // block's end: 8, 35 and 63 are accepted, while 38 (inside the second block) and 64 (past the
    // file) are refused.
    std::optional<std::uint64_t> committed_end;
    std::optional<Strings> records;  // none: refused as corrupt
  } cases[] = {
      {"sound", &whole, std::nullopt, Strings{"1:first", "2:second"}},
      {"cut inside its last block", &torn, std::nullopt, Strings{"1:first", "2:second"}},
      {"last block without its marker", &unmarked, std::nullopt, Strings{"1:first", "2:second"}},
      {"recorded end before a whole block", &whole, first_end, Strings{"1:first"}},
      {"recorded end before a torn tail", &torn, second_end, Strings{"1:first", "2:second"}},
      {"recorded end at the header", &torn, 8, Strings{}},
      {"damage before a torn tail", &damaged, std::nullopt, std::nullopt},
      {"damage before the recorded end", &damaged, second_end, std::nullopt},
      {"recorded end inside a block", &whole, first_end + 3, std::nullopt},
      {"recorded end past the file", &whole, second_end + 1, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("r" + std::to_string(n++) + ".tick");
    testing::write_file(path, *c.bytes);
    auto buf = open_ingest_buf_for_read(path, c.committed_end);
    if (!c.records) {
      ASSERT_FALSE(buf);
      EXPECT_EQ(buf.error().kind(), IngestBufError::Kind::Read);
      continue;
    }
    ASSERT_TRUE(buf) << buf.error().to_error().full_message();
    for (const bool reverse : {false, true}) {
      auto reader = IngestBufReader::open(buf->shared, nullptr, reverse);
      ASSERT_TRUE(reader);
      Strings got = read_all(*reader);
      // Put back into forward order, so both directions are compared with one list.
      if (reverse) std::reverse(got.begin(), got.end());
      EXPECT_EQ(got, *c.records);
    }
    // The file itself is left as it is.
    EXPECT_EQ(testing::file_bytes(path), *c.bytes);
  }
}

TEST(IngestBufScan, UnfinishedBlockIsIgnoredByReadersAndCutOffForWriting) {
  ScratchDir dir;
  const auto path = dir / "u.tick";
  Bytes b;
  testing::put_ident(b, testing::kKind1);
  testing::put_record(b, 1, "kept");
  b.push_back(0xCC);
  const std::uint64_t block_start = b.size();
  testing::put_record(b, 2, "lost");
  testing::write_file(path, b);

  // A reader up to the file's end ignores the unfinished block.
  {
    // The length given here, 59, takes in the unfinished block, so the reader's own scan has to
    // leave it out.
    auto shared = std::make_shared<IngestBufShared>(path, 0, b.size());
    auto reader = IngestBufReader::open(shared, nullptr, false);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_all(*reader), Strings{"1:kept"});
  }

  // Reopened for writing, the buffer ends at its last whole block: the unfinished one is cut off
  // and new blocks follow the committed ones.
  {
    auto writable = IngestBuf::open_writable(path);
    ASSERT_TRUE(writable) << writable.error().debug();
    // The whole block ends at 8 + 25 + 1 = 34. The file itself is cut there, not just read up to
    // there.
    EXPECT_EQ(writable->shared->committed_length(), block_start);
    EXPECT_EQ(writable->shared->committed_blocks(), 1u);
    EXPECT_EQ(testing::file_bytes(path).size(), block_start);
    testing::write_block(*writable, {{3, "new"}});
    EXPECT_EQ(read_all(*writable, nullptr, false), (Strings{"1:kept", "3:new"}));
  }
  // The new block ends at 34 + 24 + 1 = 59, the same length as before the cut, so it takes a scan
  // and not the size to show that the old bytes are gone.
  auto scan = scan_ingest_buffer_file(path);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->corruption);
  EXPECT_EQ(scan->commits, 2u);

  // A damaged header is still refused, and the file is left as it is.
  Bytes meta_cut;
  testing::put_ident(meta_cut, testing::kKind2);
  meta_cut.insert(meta_cut.end(), {0x33, 100, 0, 0, 0, 1, 2});
  testing::write_file(path, meta_cut);
  auto refused = IngestBuf::open_writable(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IngestBufError::Kind::IngestBufCorrupted);
  const auto* info = refused.error().corruption_as<IngestBufCorruptionInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->corruption().kind(), CK::TruncatedPayload);
  // The meta section promises 100 bytes and holds 2, so where the blocks begin is unknown and the
  // offset falls back to 0.
  EXPECT_EQ(info->recover(), 0u);
  EXPECT_EQ(testing::file_bytes(path), meta_cut);

  auto missing = IngestBuf::open_writable(dir / "none.tick");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IngestBufError::Kind::Open);
}

// Whatever follows the last whole block (a block a crash left without its marker, zeros or stale
// bytes a power cut left in the tail's pages) is not part of the buffer: readers stop before it,
// and a writer cuts it off and appends after the committed blocks.
TEST(IngestBufScan, AnyTailAfterTheLastWholeBlockIsUncommitted) {
  ScratchDir dir;
  // The fixed seed gives the same junk on each run, so a failure repeats.
  std::mt19937 rng(39);
  const auto junk = [&](std::size_t n) {
    Bytes j(n);
    for (auto& c : j) c = static_cast<std::uint8_t>(rng());
    return j;
  };
  // Without an end byte the record is left unmarked; a byte that is no marker makes a bad ending.
  const auto record = [](u128 ts, std::string_view payload, std::optional<std::uint8_t> end) {
    Bytes r;
    testing::put_record(r, ts, payload);
    if (end) r.push_back(*end);
    return r;
  };
  Bytes torn_record = record(8, std::string(300, 'p'), 0xCC);
  // Keeps the 21-byte header and 79 payload bytes and zeros the rest, the end marker included.
  std::fill(torn_record.begin() + 100, torn_record.end(), 0);
  struct Tail {
    std::string name;
    Bytes bytes;
  };
  std::vector<Tail> tails = {
      {"a block without its marker", record(5, "unmarked", std::nullopt)},
      {"two records, the second cut",
       [&] {
         Bytes t = record(5, "one", std::nullopt);
         Bytes two = record(6, "two", 0xCC);
         // Nine bytes of the second record: its mark and half of its timestamp.
         t.insert(t.end(), two.begin(), two.begin() + 9);
         return t;
       }()},
      {"a record with a page of zeros after its header", torn_record},
      {"a record with a zero timestamp", record(0, "z", 0xCC)},
      {"a record followed by a bad marker", record(5, "x", 0x00)},
      {"a lone commit marker", Bytes{0xCC}},
  };
  // The sizes run from one byte to more than a 4096-byte page; 21 is exactly the length of a
  // record header.
  for (std::size_t n : {1u, 16u, 21u, 4096u, 5000u}) {
    tails.push_back({std::to_string(n) + " zero bytes", Bytes(n, 0)});
  }
  for (std::size_t n : {1u, 3u, 22u, 700u, 8192u}) {
    Bytes j = junk(n);
    j[0] = j[0] == 0xEE ? 0x01 : j[0];  // some junk starts like a record, some does not
    tails.push_back({std::to_string(n) + " junk bytes", j});
    Bytes r = junk(n);
    r[0] = 0xEE;
    tails.push_back({std::to_string(n) + " junk bytes after a record mark", r});
  }

  int n = 0;
  for (const bool with_meta : {false, true}) {
    Bytes sound;
    if (with_meta) {
      testing::put_ident(sound, testing::kKind2);
      // The marker, the length and 9 bytes of meta records move the first block from 8 to 22, so a
      // fixed body offset would fail here.
      sound.insert(sound.end(), {0x33, 9, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x00});
    } else {
      testing::put_ident(sound, testing::kKind1);
    }
    testing::put_record(sound, 2, "committed");
    sound.push_back(0xCC);
    // The sound part ends in an aborted block, so the committed end must lie behind its 0xAA and
    // not behind the last 0xCC.
    testing::put_record(sound, 3, "aborted");
    sound.push_back(0xAA);
    for (const Tail& tail : tails) {
      SCOPED_TRACE(tail.name + (with_meta ? ", with meta" : ""));
      Bytes bytes = sound;
      bytes.insert(bytes.end(), tail.bytes.begin(), tail.bytes.end());
      const IngestBufScan s = scan_ingest_buffer_bytes(bytes);
      // Every tail is a defect to the scan, yet the end is still known because no committed block
      // follows it.
      ASSERT_TRUE(s.corruption);
      EXPECT_EQ(ingest_buffer_committed_end(s), std::optional<std::uint64_t>(sound.size()));
      EXPECT_EQ(s.commits, 1u);

      const auto path = dir / ("tail" + std::to_string(n++) + ".tick");
      testing::write_file(path, bytes);
      {
        auto read = open_ingest_buf_for_read(path);
        ASSERT_TRUE(read) << read.error().to_error().full_message();
        EXPECT_EQ(read->shared->committed_length(), sound.size());
        EXPECT_EQ(read_all(*read, nullptr, false), Strings{"2:committed"});
        EXPECT_EQ(read_all(*read, nullptr, true), Strings{"2:committed"});
        EXPECT_EQ(testing::file_bytes(path), bytes);  // readers change nothing
      }
      {
        auto writable = IngestBuf::open_writable(path);
        ASSERT_TRUE(writable) << writable.error().debug();
        testing::write_block(*writable, {{1, "after"}});
        // Timestamp 1 reads first although its block is the last in the file, and the aborted
        // record stays hidden.
        EXPECT_EQ(read_all(*writable, nullptr, false), (Strings{"1:after", "2:committed"}));
      }
      // A scan without a defect shows that no tail bytes were left between the old blocks and the
      // new one.
      auto rescan = scan_ingest_buffer_file(path);
      ASSERT_TRUE(rescan);
      EXPECT_FALSE(rescan->corruption);
      auto again = open_ingest_buf_for_read(path);
      ASSERT_TRUE(again);
      EXPECT_EQ(read_all(*again, nullptr, false), (Strings{"1:after", "2:committed"}));
    }
  }
}

TEST(IngestBufScan, ReadStateCountsATruncatedRecordAndKeepsWhatCameBefore) {
  ScratchDir dir;
  const auto path = dir / "t.tick";
  Bytes b;
  testing::put_ident(b, testing::kKind1);
  testing::put_record(b, 1, "ok");
  b.push_back(0xCC);
  b.push_back(0xEE);  // a record of length 100 whose header lies 50 bytes before the end
  put_le64(b, 2);
  put_le64(b, 0);
  put_le32(b, 100);
  b.insert(b.end(), 29, 0x01);
  testing::write_file(path, b);
  auto scan = scan_ingest_buffer_file(path);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->corruption);
  EXPECT_EQ(scan->corruption->corruption().expected(), 100u);
  EXPECT_EQ(scan->corruption->corruption().actual(), 29u);

  // The counter is shared by the whole process, so the test compares it with its earlier value and
  // accepts a larger rise.
  const std::uint64_t before = StoreMetrics::get().ingest_buf_read_failed_truncated.get();
  auto shared = std::make_shared<IngestBufShared>(path, 0, b.size());
  auto reader = IngestBufReader::open(shared, nullptr, false);
  ASSERT_TRUE(reader);
  EXPECT_GE(StoreMetrics::get().ingest_buf_read_failed_truncated.get(), before + 1);
  EXPECT_EQ(read_all(*reader), Strings{"1:ok"});
  // The state counts the cut record as covered although it yields nothing: 32 + 21 + 29 = 82.
  EXPECT_EQ(reader->state().populated(), b.size());
}

TEST(IngestBufScan, CutAndFlippedFilesGiveErrorsNeverCrashes) {
  ScratchDir dir;
  const Bytes good = sound_file();
  // Every cut: sound exactly at the block ends, a defect elsewhere; readers never fail.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    const IngestBufScan s = scan_ingest_buffer_bytes(cut);
    // The sound lengths are 8 (no blocks), 54 (after the committed block) and 78 (after the
    // aborted one).
    const bool at_block_end = n == 8 || n == 8 + 24 + 21 + 1 || n == good.size();
    EXPECT_EQ(!s.corruption, at_block_end) << n;
    // Shorter files lack a whole identifier, so no reader is tried on them.
    if (n >= 8) {
      const auto path = dir / ("cut" + std::to_string(n) + ".tick");
      testing::write_file(path, cut);
      auto shared = std::make_shared<IngestBufShared>(path, 0, n);
      // Odd lengths are read backwards and even ones forwards, so the cuts exercise both
      // directions.
      auto reader = IngestBufReader::open(shared, nullptr, n % 2 == 1);
      ASSERT_TRUE(reader) << n;
      (void)read_all(*reader);
    }
  }
  // Seeded flips: any answer but a crash; readers' payloads stay inside the file.
  std::mt19937 rng(12);
  for (int round = 0; round < 200; ++round) {
    Bytes bad = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // XOR with a value from 1 to 255 changes the byte it hits, though a later flip may fall on the
    // same byte again.
    for (int f = 0; f < flips; ++f)
      bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    (void)scan_ingest_buffer_bytes(bad);
    const auto path = dir / ("flip" + std::to_string(round) + ".tick");
    testing::write_file(path, bad);
    auto shared = std::make_shared<IngestBufShared>(path, 0, bad.size());
    auto reader = IngestBufReader::open(shared, nullptr, round % 2 == 1);
    if (!reader) continue;  // e.g. the identifier was hit
    while (auto r = reader->next()) {
      // A damaged length must not carry a payload past the end of the file. Comparing end pointers
      // shows this without reading the bytes.
      EXPECT_LE(r->payload.data() + r->payload.size(),
                reinterpret_cast<const std::uint8_t*>(reader->state().view()->data()) + bad.size());
    }
    // A buffer reopened for writing ends at a block end: what followed the last whole block
    // was cut off.
    auto writable = IngestBuf::open_writable(path);
    // Refusing is a valid answer too, for instance when the identifier was hit or a committed
    // block follows the damage.
    if (writable) {
      auto rescan = scan_ingest_buffer_file(path);
      ASSERT_TRUE(rescan);
      EXPECT_FALSE(rescan->corruption);
      EXPECT_EQ(rescan->file_length, writable->shared->committed_length());
    }
  }
}

// ---- Concurrency ----

TEST(IngestBufReader, ReadersExtendingTheStateWhileAWriterCommitsKeepTheirSnapshots) {
  ScratchDir dir;
  auto buf = must_create(dir / "stress.tick");
  // Stays far below 0x7fff, so no block's own timestamp meets the shared one.
  constexpr int kBlocks = 150;
  std::atomic<bool> done{false};
  // The reader threads add up what they find wrong, and the main thread checks the sum after
  // joining them.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 1; i <= kBlocks; ++i) {
      // Each block holds timestamp i twice (the second wins) and a shared timestamp 0x7fff.
      testing::write_block(buf, {{static_cast<u128>(i), "old"},
                                 {static_cast<u128>(i), std::to_string(i)},
                                 {0x7fff, std::to_string(i)}});
    }
    // Set after the last commit; a reader inside its loop finishes its round before it stops.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done) {
        // Readers 1 and 3 go backwards. The null head takes whatever is committed at this moment,
        // possibly nothing, and then n below is 0.
        auto reader = buf.begin_read(nullptr, t % 2 == 1);
        if (!reader) {
          ++failures;
          return;
        }
        const std::size_t entries = reader->state().entries().size();
        const Strings first = read_all(*reader);
        // The snapshot: a count of blocks n, timestamps 1..n once each, newest versions only.
        const std::size_t n = first.size() - (first.empty() ? 0 : 1);
        if (entries != 3 * n) ++failures;
        for (const std::string& s : first) {
          if (s.ends_with(":old")) ++failures;
        }
        // Block n wrote its own number under the shared timestamp, so another value would mean
        // that the snapshot mixes two moments.
        const std::string shared_ts = "32767:" + std::to_string(n);
        if (n > 0 && std::find(first.begin(), first.end(), shared_ts) == first.end()) ++failures;
        // Later readers extend the cached state; this one still sees its own.
        std::this_thread::yield();
        if (reader->state().entries().size() != entries) ++failures;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // A reader that failed to give back its read would keep this above 0.
  EXPECT_EQ(buf.shared->active_reads(), 0);
  auto last = buf.begin_read(nullptr, false);
  ASSERT_TRUE(last);
  // Timestamps 1 to 150 and the shared one make 151 records.
  EXPECT_EQ(read_all(*last).size(), static_cast<std::size_t>(kBlocks) + 1);
}

}  // namespace
}  // namespace oskel::bytes
