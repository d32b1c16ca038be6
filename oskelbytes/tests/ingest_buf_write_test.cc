/*
 * Exercises the write path of an ingest buffer against real files in scratch directories, checking
 * file bytes, committed length, error kinds and what readers then see. A block from begin_write
 * frames records in its own memory as a reserved header, payload bytes and then add; commit_page
 * writes and syncs them with an end marker, and commit publishes the new length to readers, while
 * commit_all goes through both steps. A direct block instead takes bytes that are already framed
 * and publishes them on complete. The writer and its readers share one state object holding the
 * committed length, the pending index and the active counts. A block that fails or is dropped
 * before publication poisons the writer, so later begins are refused while the committed length
 * stays put.
 */
#include <gtest/gtest.h>

#include <span>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ScratchDir;
using WK = IngestBufWriteError::Kind;

// Throws instead of returning the error, so a failed setup ends the test at once and callers can
// use the buffer without checking a result. The buffer is moved out of the result.
IngestBuf must_create(const std::filesystem::path& p, const FileMetaValues& meta = {}) {
  auto b = IngestBuf::create(p, meta);
  if (!b) throw std::runtime_error(b.error().debug());
  return std::move(*b);
}

// Ends a block held in a result (as leaving its scope would).
template <class T>
void drop(Result<T, IngestBufError>& r) {
  // Assigning an error destroys the value the result held, so the block's destructor runs here and
  // not at the end of the scope. The error itself is only filler and is not inspected.
  r = fail(IngestBufError::write("dropped", Error::generic("dropped")));
}

// The writer's poisoned flag as the next begin sees it.
bool begin_refused_as_poisoned(const IngestBuf& buf) {
  // This really begins a block, so call it only after the previous block is gone, because a second
  // begin waits. When the begin succeeds, the new block is dropped on return without a completion,
  // and that poisons the writer: a false answer changes the buffer.
  auto b = buf.begin_write();
  if (b) return false;
  // The begin error wraps the write error as its source, so the kind has to be read from the
  // source's detail. Some other type of detail gives null and counts as not poisoned.
  const auto* detail = b.error().source()->detail<IngestBufWriteError>();
  return detail != nullptr && detail->kind() == WK::Poisoned;
}

TEST(IngestBufFileLayout, HeadersAreTheIdentifierAndTheMetaSection) {
  ScratchDir dir;
  // Empty meta map: the kind-1 identifier alone.
  auto plain = must_create(dir / "a.tick");
  EXPECT_EQ(testing::file_bytes(dir / "a.tick"),
            (Bytes{0x6e, 0x19, 0x57, 0x6e, 0x19, 0x57, 0x6e, 0x19}));
  EXPECT_EQ(plain.shared->committed_length(), 8u);

  // One entry with a 1-byte value: kind-2 identifier, 0x33, M = 9, [key][1][value].
  FileMetaValues meta;
  // The meta section length is 4 key bytes, 4 length bytes and 1 value byte, which makes M = 9.
  // The file is then 8 identifier bytes, 5 bytes of section header and those 9, so 22 in all.
  ASSERT_TRUE(meta.set(0x01020304, {0x5A}));
  auto with_meta = must_create(dir / "b.tick", meta);
  const Bytes expected{0x62, 0x29, 0x57, 0x62, 0x29, 0x57, 0x6e, 0x29,  // kind 2
                       0x33, 0x09, 0x00, 0x00, 0x00,                    // meta, M = 9
                       0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x5A};
  EXPECT_EQ(testing::file_bytes(dir / "b.tick"), expected);
  EXPECT_EQ(with_meta.shared->committed_length(), 22u);

  // The path is taken: FileCreate inside Write, naming the path.
  auto again = IngestBuf::create(dir / "a.tick", {});
  // Creation never reuses an existing file, even one that holds nothing but an identifier. The
  // outer error only says that a write failed; the reason sits one level down, in the source.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IngestBufError::Kind::Write);
  const auto* src = again.error().source()->detail<IngestBufWriteError>();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->kind(), WK::FileCreate);
  EXPECT_EQ(src->message(), "could not create file");
}

// Commit and abort leave the same bytes in the file except for the final marker. The difference
// shows in the reader: an aborted block still counts towards the populated length, but none of its
// records become entries.
TEST(IngestBufFileLayout, BlockOfTwoRecordsCommittedOrAborted) {
  struct Case {
    bool commit;
    std::uint8_t last;
    // Each entry is timestamp, payload start and payload end. A record header takes 21 bytes
    // (marker, 16-byte timestamp, 4-byte length), so the first payload runs from 8 + 21 = 29 to
    // 39, and the empty second one starts and ends at 39 + 21 = 60.
    std::vector<IngestBlockEntry> entries;
  } cases[] = {
      {true, 0xCC, {{7, 29, 39}, {9, 60, 60}}},
      {false, 0xAA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit ? "commit" : "abort");
    ScratchDir dir;
    const auto path = dir / "c.tick";
    auto buf = must_create(path);
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->start(), 8u);
    // Framed in place: placeholder, payload, then add.
    auto& out = block->reserve_header();
    for (int i = 0; i < 10; ++i) out.push_back(static_cast<std::uint8_t>('0' + i));
    ASSERT_TRUE(block->add(7, 0, 10));
    block->reserve_header();
    ASSERT_TRUE(block->add(9, 0, 0));
    auto done = c.commit ? block->commit_all() : block->abort();
    ASSERT_TRUE(done) << done.error().debug();
    // The block ends at 8 + (21 + 10) + (21 + 0) + 1 = 61. An abort moves the committed length
    // just as far as a commit, since its bytes stay in the file and the next block goes after
    // them.
    EXPECT_EQ(done->length(), 61u);
    EXPECT_EQ(buf.shared->committed_length(), 61u);

    Bytes expected;
    testing::put_ident(expected, testing::kKind1);
    testing::put_record(expected, 7, "0123456789");
    testing::put_record(expected, 9, "");
    expected.push_back(c.last);
    const Bytes got = testing::file_bytes(path);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), 8u + 53u);

    // The pending index covers 8..61; the first reader builds its state from it.
    EXPECT_TRUE(buf.shared->has_pending_index());
    {
      // The reader lives in its own scope so that it is gone before the file is scanned.
      auto reader = buf.begin_read(nullptr, false);
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->state().populated(), 61u);
      EXPECT_EQ(reader->state().entries(), c.entries);
    }
    // The file scans sound.
    auto scan = scan_ingest_buffer_file(path);
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->corruption);
    EXPECT_EQ(scan->records, 2u);
    // Exactly one end marker may be found, whichever kind the case wrote.
    EXPECT_EQ(scan->commits + scan->aborts, 1u);
  }
}

TEST(IngestBlockRecords, ABufferPassesFromBlockToBlockWithItsRoomAndNoneOfItsBytes) {
  ScratchDir dir;
  const auto path = dir / "r.tick";
  auto buf = must_create(path);
  // A buffer with stale bytes in it, as a caller might hand one over.
  std::vector<std::uint8_t> handed(100, 0x5A);
  handed.reserve(64 * 1024);
  // Moving a vector keeps its allocation, so comparing this address later proves that the same
  // memory went through the block and back, which equal capacities alone would not show.
  const std::uint8_t* room = handed.data();
  std::vector<std::uint8_t> given;
  {
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    block->adopt_buffer(std::move(handed));
    EXPECT_EQ(block->buffered(), 0u);
    EXPECT_EQ(block->capacity(), 64u * 1024);
    // A smaller buffer is not taken once the block has room of its own.
    std::vector<std::uint8_t> smaller(10, 0x11);
    block->adopt_buffer(std::move(smaller));
    EXPECT_EQ(block->capacity(), 64u * 1024);
    auto& out = block->reserve_header();
    for (char c : std::string_view("abc")) out.push_back(static_cast<std::uint8_t>(c));
    ASSERT_TRUE(block->add(7, 0, 3));
    // Bytes not yet written keep the buffer in the block.
    EXPECT_EQ(block->take_buffer().capacity(), 0u);
    // One header of 21 bytes plus the 3 payload bytes. Checked after the refused take, it shows
    // that the attempt removed nothing from the block.
    EXPECT_EQ(block->buffered(), 24u);
    ASSERT_TRUE(block->commit_all());
    // With everything written out by commit_all, the block can give up its memory. It hands back
    // an empty vector with the room intact and keeps no capacity itself.
    given = block->take_buffer();
    EXPECT_EQ(given.capacity(), 64u * 1024);
    EXPECT_EQ(given.data(), room);
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(block->capacity(), 0u);
  }
  {
    // The next block writes into the same room; the file holds exactly the records framed.
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    block->adopt_buffer(std::move(given));
    auto& out = block->reserve_header();
    // The block starts framing at the front of the adopted memory, so nothing left from the first
    // block can slip in ahead of the new header.
    EXPECT_EQ(out.data(), room);
    out.push_back('d');
    ASSERT_TRUE(block->add(9, 0, 1));
    ASSERT_TRUE(block->commit_all());
  }
  Bytes expected;
  testing::put_ident(expected, testing::kKind1);
  testing::put_record(expected, 7, "abc");
  expected.push_back(0xCC);
  testing::put_record(expected, 9, "d");
  expected.push_back(0xCC);
  EXPECT_EQ(testing::file_bytes(path), expected);
}

// Each marker must survive a round trip: it is written into a buffer of exactly its encoded
// length, read back as an equal marker, and leaves the read position just behind it. Numbers are
// little-endian, so timestamp (2 << 64) | 1 puts the 1 in the first timestamp byte and the 2 in
// the ninth.
TEST(IngestBufFileLayout, MarkerFormsEncodeAndDecode) {
  struct Case {
    IngestBlockMarker marker;
    Bytes bytes;
  } cases[] = {
      {IngestBlockMarker::record((u128{2} << 64) | 1, 5),
       {0xEE, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
      {IngestBlockMarker::meta(9), {0x33, 9, 0, 0, 0}},
      {IngestBlockMarker::commit(), {0xCC}},
      {IngestBlockMarker::abort(), {0xAA}},
  };
  for (const Case& c : cases) {
    Bytes out(c.marker.encoded_len());
    c.marker.write(out);
    EXPECT_EQ(out, c.bytes);
    auto item = IngestBlockMarker::read(c.bytes, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->marker, c.marker);
    EXPECT_EQ(item->next, c.bytes.size());
    // Every shorter cut is a truncated item.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      auto cut = IngestBlockMarker::read(std::span(c.bytes).first(n), 0);
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().kind, IngestBlockMarker::ReadError::Kind::Truncated);
    }
  }
  const Bytes bad{0x42};
  auto r = IngestBlockMarker::read(bad, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IngestBlockMarker::ReadError::Kind::InvalidMarker);
  EXPECT_EQ(r.error().byte, 0x42);
  Bytes small(4);
  // A record marker needs 21 bytes and gets 4. Too small a target is a caller's mistake, so it
  // panics instead of returning an error.
  EXPECT_THROW(IngestBlockMarker::record(1, 1).write(small), Panic);
  // The completion kinds of the write path name the end markers.
  EXPECT_EQ(IngestBlockMarker::for_completion_kind(kIngestBlockCommitted),
            IngestBlockMarker::commit());
  EXPECT_EQ(IngestBlockMarker::for_completion_kind(kIngestBlockAborted),
            IngestBlockMarker::abort());
  // A kind that is neither committed nor aborted has no end marker, and the lookup answers with an
  // empty value instead of picking one.
  EXPECT_FALSE(IngestBlockMarker::for_completion_kind(1));
}

TEST(IngestBlockDurability, PageTestAndSyncCounts) {
  struct Page {
    std::uint64_t start, end;
    bool syncs;
  } pages[] = {{8, 108, true}, {2000, 2010, false}, {2000, 2100, true}, {5000, 8000, false}};
  for (const Page& p : pages) {
    EXPECT_EQ(IngestBlock::syncs_before_marker(p.start, p.end), p.syncs)
        << p.start << "->" << p.end;
  }

  // In a file: a block from 8 to 108 syncs twice, one far beyond 4096 once.
  ScratchDir dir;
  auto buf = must_create(dir / "p.tick");
  auto first = buf.begin_write();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write_record(Bytes(79, 1), 1));  // 8 + 21 + 79 = 108
  ASSERT_TRUE(first->commit_all());
  // One sync makes the records durable before the marker is written, the other covers the marker
  // itself, so a marker on disk implies that its records are there too.
  EXPECT_EQ(first->syncs(), 2u);
  drop(first);  // drop
  testing::write_block(buf, {{2, std::string(5000, 'x')}});
  auto far = buf.begin_write();
  ASSERT_TRUE(far);
  // The first block ended at 108 + 1 = 109, and the 5000-byte record with its header and marker
  // moved the end to 109 + 21 + 5000 + 1 = 5131. That is where this block starts, and it gets by
  // with the single sync after its marker.
  EXPECT_GT(far->start(), 4096u);
  ASSERT_TRUE(far->write_record(Bytes(3000, 3), 3));
  ASSERT_TRUE(far->commit_all());
  EXPECT_EQ(far->syncs(), 1u);
}

TEST(IngestBlockRecords, PayloadLengthLimit) {
  // The length field of a record header has 4 bytes, so 2^32 - 1 is the largest payload it can
  // state. That exact value is accepted and one more is refused.
  EXPECT_TRUE(IngestBlock::check_payload_len(4294967295ull));
  auto over = IngestBlock::check_payload_len(4294967296ull);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), WK::OversizeEvent);
  EXPECT_EQ(over.error().got_len(), 4294967296ull);
  EXPECT_EQ(over.error().max_len(), 4294967295ull);
  EXPECT_EQ(over.error().message(),
            "written event length of 4294967296 is over the maximum of 4294967295");

  // A refused record leaves the block as it was, and the block stays usable.
  ScratchDir dir;
  auto buf = must_create(dir / "o.tick");
  auto block = buf.begin_write();
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->write_record(Bytes(3, 7), 5));
  auto& out = block->reserve_header();
  out.insert(out.end(), 4, 0);
  // Only 4 payload bytes were really pushed; the stated length alone causes the refusal, so the
  // test needs no huge buffer. The reserved header and those 4 bytes must be thrown away as well,
  // which is why the total returns to the 21 + 3 = 24 bytes of the first record.
  auto refused = block->add(6, 0, 4294967296ull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(block->entries().size(), 1u);
  EXPECT_EQ(block->total(), 24u);
  ASSERT_TRUE(block->commit_all());
  EXPECT_EQ(buf.shared->committed_length(), 8u + 24u + 1u);
  auto scan = scan_ingest_buffer_file(dir / "o.tick");
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->corruption);
  EXPECT_EQ(scan->records, 1u);
}

TEST(IngestBufFileLayout, RefusedCreationsReopeningsAndBegins) {
  ScratchDir dir;
  // A stable span identifier where a buffer's should be.
  Bytes span_ident;
  put_le64(span_ident, FileIdentifier::value(FileIdentifierKind::StableSpan));
  testing::write_file(dir / "span.tick", span_ident);
  struct Case {
    const char* name;
    std::function<Result<IngestBufWriter, IngestBufWriteError>()> run;
    // Each case holds a callable so that it runs inside the loop, after its trace name is set, and
    // a failure is reported under the right name.
    WK expected;
  } cases[] = {
      {"header already written",
       [&] {
         return IngestBufFile::create_with_meta(
             std::make_shared<IngestBufShared>(dir / "init.tick", 0, 8), {});
       },
       WK::AlreadyInitialized},
      {"reopen a missing file",
       [&] { return IngestBufFile::reopen(std::make_shared<IngestBufShared>(dir / "none.tick")); },
       WK::FileOpen},
      {"reopen another kind",
       [&] { return IngestBufFile::reopen(std::make_shared<IngestBufShared>(dir / "span.tick")); },
       WK::FileInit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.expected);
  }
  // A file without its identifier refuses blocks; the refusal changes nothing.
  auto bare = IngestBufFile::open(std::make_shared<IngestBufShared>(dir / "bare.tick"));
  ASSERT_TRUE(bare);
  auto block = IngestBlock::begin(*bare);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind(), WK::Uninitialized);
  // A refused begin must give back its active-write count and leave the writer unpoisoned, or one
  // early call would block the buffer for good.
  EXPECT_EQ(bare->shared()->active_writes(), 0);
  EXPECT_FALSE(bare->poisoned());
  // Reopening an empty file gives it the identifier.
  auto reopened = IngestBufFile::reopen(std::make_shared<IngestBufShared>(dir / "bare.tick"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->shared()->committed_length(), 8u);
  // These are the kind-2 identifier bytes, the same ones a file with a meta section begins with,
  // whereas creating a buffer with an empty meta map writes kind 1.
  EXPECT_EQ(testing::file_bytes(dir / "bare.tick"),
            (Bytes{0x62, 0x29, 0x57, 0x62, 0x29, 0x57, 0x6e, 0x29}));
}

TEST(IngestBlockRecords, EmptyBlockWritesNothing) {
  ScratchDir dir;
  auto buf = must_create(dir / "e.tick");
  auto block = buf.begin_write();
  ASSERT_TRUE(block);
  // With no records there is nothing to end, so both steps succeed without a marker, a longer file
  // or a pending index. The length reported is still the 8 bytes of the identifier.
  ASSERT_TRUE(block->commit_page(IngestBlockMarker::commit()));
  EXPECT_EQ(block->commit()->length(), 8u);
  EXPECT_EQ(testing::file_bytes(dir / "e.tick").size(), 8u);
  EXPECT_EQ(buf.shared->committed_length(), 8u);
  EXPECT_FALSE(buf.shared->has_pending_index());
}

TEST(IngestBlockCrashSafety, FailedWriteOrSyncPoisonsAndKeepsTheCommittedLength) {
  struct Case {
    const char* name;
    platform::FaultOp op;
    // Counts matching operations from the moment the fault is set up. In commit_page the order is
    // records, sync, marker, sync, so write 1 is the records, write 2 the marker, and the two
    // syncs lie on either side of the marker.
    std::uint32_t nth;
    WK expected;
  } cases[] = {
      {"record write", platform::FaultOp::kWrite, 1, WK::Write},
      {"marker write", platform::FaultOp::kWrite, 2, WK::Write},
      {"sync before the marker", platform::FaultOp::kSync, 1, WK::Sync},
      {"sync after the marker", platform::FaultOp::kSync, 2, WK::Sync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "f.tick";
    auto buf = must_create(path);
    // Ends at 8 + 21 + 3 + 1 = 33, so the failing block starts there and its record runs to 33 +
    // 21 + 100 = 154. Having committed data first also lets the test show that the failure takes
    // nothing away from readers.
    testing::write_block(buf, {{3, "abc"}});  // a committed block before the failure
    const std::uint64_t committed = buf.shared->committed_length();
    // The next block starts below 4096 and crosses 4096/s, so it syncs before and after its
    // marker.
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    auto& out = block->reserve_header();
    out.insert(out.end(), 100, 0x11);
    ASSERT_TRUE(block->add(4, 0, 100));
    Result<void, IngestBufWriteError> r;
    {
      // Set up after the first block is written, so its writes and syncs are not counted, and
      // limited to this file's path. The inner scope ends the fault before commit is tried, so the
      // later refusal comes from the poisoned writer and not from a second I/O error.
      platform::ScopedFault fault(c.op, c.nth, EIO, path.string());
      r = block->commit_page(IngestBlockMarker::commit());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.expected);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->path, path);
    // This holds even when only the last sync fails and the marker is already written: bytes in
    // the file do not count until the length is published.
    EXPECT_EQ(buf.shared->committed_length(), committed);
    // Publishing after the failure answers the poisoned writer and publishes nothing.
    auto published = block->commit();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().kind(), WK::Poisoned);
    drop(block);
    EXPECT_TRUE(begin_refused_as_poisoned(buf));
    EXPECT_EQ(buf.shared->committed_length(), committed);
    // The failed block must still give up its active-write count when dropped; otherwise the
    // buffer could never be made read-only.
    EXPECT_EQ(buf.shared->active_writes(), 0);
    // Readers still see exactly the committed block.
    auto reader = buf.begin_read(nullptr, false);
    ASSERT_TRUE(reader);
    auto rec = reader->next();
    ASSERT_TRUE(rec);
    EXPECT_EQ(testing::as_text(rec->payload), "abc");
    EXPECT_FALSE(reader->next());
  }
}

TEST(IngestBlockCrashSafety, DurableBlockSurvivesReopen) {
  ScratchDir dir;
  const auto path = dir / "d.tick";
  {
    auto buf = must_create(path);
    testing::write_block(buf, {{1, "one"}});
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->write_record(Bytes{'t', 'w', 'o'}, 2));
    // Only the durable half of a commit: records and marker are written and synced, but the shared
    // length still ends after the first block, at 8 + 25 = 33.
    ASSERT_TRUE(block->commit_page(IngestBlockMarker::commit()));
    // The process stops here: the block is durable but was never published; dropping it
    // poisons the writer and leaves its bytes beyond the committed length.
    drop(block);
    EXPECT_TRUE(begin_refused_as_poisoned(buf));
    EXPECT_EQ(buf.shared->committed_length(), 8u + 25u);
  }
  auto reopened = IngestBuf::open_writable(path);
  ASSERT_TRUE(reopened) << reopened.error().debug();
  // Reopening takes the length from what the file holds and not from what was published. The
  // second block has its commit marker, so it counts, and the length becomes 33 + 21 + 3 + 1 = 58.
  EXPECT_EQ(reopened->shared->committed_length(), 8u + 25u + 25u);
  // Appending after recovery shows that the new writer starts unpoisoned and continues behind the
  // recovered block, without overwriting it.
  testing::write_block(*reopened, {{3, "three"}});
  auto reader = reopened->begin_read(nullptr, false);
  ASSERT_TRUE(reader);
  std::vector<std::string> seen;
  while (auto r = reader->next()) seen.push_back(testing::as_text(r->payload));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(IngestBlockLifecycle, DroppedBeforePublicationPoisonsAndCompletionsAreOnce) {
  ScratchDir dir;
  auto buf = must_create(dir / "l.tick");
  {
    auto block = buf.begin_write();
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->write_record(Bytes{1}, 1));
    ASSERT_TRUE(block->commit_page(IngestBlockMarker::commit()));
    // Repeating a step on the same block is a programming error and panics. The throw does not
    // harm the block: publication still goes through and the writer stays usable.
    EXPECT_THROW((void)block->commit_page(IngestBlockMarker::commit()), Panic);
    (void)block->commit();
    EXPECT_THROW((void)block->commit(), Panic);
  }
  auto fresh = buf.begin_write();
  ASSERT_TRUE(fresh);  // a block that went through both steps leaves the writer sound
  // No record was added to this block, yet dropping it poisons the writer all the same. A block
  // has to be ended by a commit or an abort, even when it is empty.
  drop(fresh);
  EXPECT_TRUE(begin_refused_as_poisoned(buf));  // dropped without any completion
}

TEST(IngestBlockLifecycle, SecondBeginWaitsForTheFirstBlock) {
  ScratchDir dir;
  auto buf = must_create(dir / "w.tick");
  auto first = buf.begin_write();
  ASSERT_TRUE(first);
  std::atomic<bool> began{false};
  std::thread second([&] {
    auto b = buf.begin_write();
    began = true;
    if (b) {
      (void)b->write_record(Bytes{2}, 2);
      (void)b->commit_all();
    }
  });
  // The pause gives the second thread time to get through begin_write if nothing held it back. A
  // slow machine cannot make the check below fail, since a thread that has not started yet also
  // leaves the flag false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(began.load());
  ASSERT_TRUE(first->write_record(Bytes{1}, 1));
  // Read now because dropping the block replaces the result's value, and the start can no longer
  // be asked for afterwards.
  const std::uint64_t first_start = first->start();
  ASSERT_TRUE(first->commit_all());
  // The first block must be gone before the join, because the second thread may be waiting for it.
  drop(first);
  second.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(first_start, 8u);
  // Each block is 21 + 1 + 1 = 23 bytes. The thread ignores its own results, so this total is what
  // proves that the second block was written behind the first and did not overlap it.
  EXPECT_EQ(buf.shared->committed_length(), 8u + 23u + 23u);
}

TEST(DirectIngestBlock, CopiesBytesAtTheCommittedLength) {
  ScratchDir dir;
  auto buf = must_create(dir / "r.tick");
  // The caller names the offset its bytes belong at, and it must equal the committed length, here
  // 8. A mismatch is refused with the expected offset and does not poison the writer, as the begin
  // at 8 further down succeeds.
  auto wrong = buf.begin_direct_write(0);
  ASSERT_FALSE(wrong);
  const auto* src = wrong.error().source()->detail<IngestBufWriteError>();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->kind(), WK::InvalidDirectOffset);
  EXPECT_EQ(src->expected(), 8u);

  Bytes copied;
  testing::put_record(copied, 5, Bytes(78, 0x5E));  // 21 + 78 = 99, plus the marker: 100 bytes
  copied.push_back(0xCC);
  ASSERT_EQ(copied.size(), 100u);
  {
    auto block = buf.begin_direct_write(8);
    ASSERT_TRUE(block);
    // The split at 40 falls inside the payload, 19 bytes past the 21-byte header. Pieces need not
    // line up with records; they are simply put one after the other.
    ASSERT_TRUE(block->write(std::span(copied).first(40)));
    ASSERT_TRUE(block->write(std::span(copied).subspan(40)));
    auto done = block->complete();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->length(), 108u);
  }
  EXPECT_EQ(buf.shared->committed_length(), 108u);
  // The direct block does not index the records it copies, so it leaves no pending index behind,
  // unlike a block that framed its records itself.
  EXPECT_FALSE(buf.shared->has_pending_index());
  // Readers find the copied record by scanning.
  auto reader = buf.begin_read(nullptr, false);
  ASSERT_TRUE(reader);
  auto rec = reader->next();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->timestamp, 5u);
  EXPECT_EQ(rec->payload.size(), 78u);
}

TEST(DirectIngestBlock, FailedSyncOrDropPoisonsTheWriter) {
  for (const bool fail_sync : {true, false}) {
    SCOPED_TRACE(fail_sync ? "sync fails" : "dropped unfinished");
    ScratchDir dir;
    const auto path = dir / "q.tick";
    auto buf = must_create(path);
    {
      auto block = buf.begin_direct_write(8);
      ASSERT_TRUE(block);
      // Three bytes are not even a whole record header. They may stay in the file, but as the
      // block never completes, the committed length remains 8.
      ASSERT_TRUE(block->write(Bytes{0xEE, 1, 2}));
      if (fail_sync) {
        platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO, path.string());
        auto r = block->complete();
        ASSERT_FALSE(r);
        // A direct block reports a failed sync as Flush, while a framed block reports it as Sync.
        EXPECT_EQ(r.error().kind(), WK::Flush);
        EXPECT_EQ(r.error().message(), "flush error");
      }
    }
    EXPECT_EQ(buf.shared->committed_length(), 8u);
    EXPECT_EQ(buf.shared->active_writes(), 0);
    EXPECT_TRUE(begin_refused_as_poisoned(buf));
  }
}

// A follower's direct block whose write fails (an I/O fault) leaves the writer poisoned: a second
// write and the completion answer the poisoned-writer error instead of stopping the program, and
// nothing is published.
TEST(DirectIngestBlock, FailedWriteAnswersThePoisonedWriter) {
  ScratchDir dir;
  const auto path = dir / "w.tick";
  auto buf = must_create(path);
  {
    auto block = buf.begin_direct_write(8);
    ASSERT_TRUE(block);
    {
      // The fault ends with this scope, so the next write is refused because of the poisoned state
      // alone and not by a repeated I/O failure.
      platform::ScopedFault fault(platform::FaultOp::kWrite, 1, EIO, path.string());
      auto w = block->write(Bytes{0xEE, 1, 2});
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind(), WK::Write);
    }
    auto again = block->write(Bytes{1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), WK::Poisoned);
    auto done = block->complete();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), WK::Poisoned);
    EXPECT_EQ(done.error().message(), "attempt to use a poisoned writer");
  }
  EXPECT_EQ(buf.shared->committed_length(), 8u);
  EXPECT_EQ(buf.shared->active_writes(), 0);
  EXPECT_TRUE(begin_refused_as_poisoned(buf));
}

TEST(IngestBufReadOnly, WaitsForReadersAndIsIdempotent) {
  ScratchDir dir;
  auto buf = must_create(dir / "m.tick");
  testing::write_block(buf, {{1, "x"}});
  {
    auto reader = buf.begin_read(nullptr, false);
    ASSERT_TRUE(reader);
    // Does not wait: with a reader open it returns an error carrying the active counts and changes
    // nothing, so the same call succeeds once the reader is gone.
    auto r = buf.make_read_only();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().active_reads(), 1);
    EXPECT_EQ(r.error().active_writes(), 0);
  }
  EXPECT_TRUE(buf.make_read_only());
  EXPECT_TRUE(buf.make_read_only());
  // After the switch, asking for a block or a reader through this object is a caller's mistake and
  // panics. It does not come back as an error result.
  EXPECT_THROW((void)buf.begin_write(), Panic);
  EXPECT_THROW((void)buf.begin_read(nullptr, false), Panic);
  // A buffer built without a writer at all must refuse a block in the same way.
  IngestBuf read_only{buf.shared, nullptr};
  EXPECT_THROW((void)read_only.begin_write(), Panic);
}

TEST(IngestBufErrors, SentencesAndDebugForms) {
  const IoErrorPath io("/d/1.tick", Error::generic("disk gone"));
  struct Case {
    // The message is compared in full, but the debug form only by its beginning, so the I/O cases
    // can leave out the path and cause that follow.
    std::string message, debug_prefix;
    std::string got_message, got_debug;
  };
  const FileIdentifierError bad_ident = FileIdentifierError::invalid(7);
  Case cases[] = {
      {"write error", "Write(IoErrorPath", IngestBufWriteError::io(WK::Write, io).message(),
       IngestBufWriteError::io(WK::Write, io).debug()},
      {"sync error", "Sync(IoErrorPath", IngestBufWriteError::io(WK::Sync, io).message(),
       IngestBufWriteError::io(WK::Sync, io).debug()},
      {"flush error", "Flush(IoErrorPath", IngestBufWriteError::io(WK::Flush, io).message(),
       IngestBufWriteError::io(WK::Flush, io).debug()},
      {"failed to initialise file with identifier", "FileInit(InvalidIdent { found: 7 })",
       IngestBufWriteError::file_init(bad_ident).message(),
       IngestBufWriteError::file_init(bad_ident).debug()},
      {"the offset given to a direct ingest block is invalid",
       "InvalidDirectOffset { expected: 9 }",
       IngestBufWriteError::invalid_direct_offset(9).message(),
       IngestBufWriteError::invalid_direct_offset(9).debug()},
      {"attempt to use a poisoned writer", "Poisoned", IngestBufWriteError::poisoned().message(),
       IngestBufWriteError::poisoned().debug()},
      {"failed to open the ingest buffer", "FileMapping(IoErrorPath",
       IngestBufReadError::file_mapping(io).message(),
       IngestBufReadError::file_mapping(io).debug()},
      {"the read head 70 would extend past the max of 61 for this ingest buffer",
       "InvalidOperation { got: 70, max: 61 }",
       IngestBufReadError::invalid_operation(70, 61).message(),
       IngestBufReadError::invalid_operation(70, 61).debug()},
      {"ingest buffer is corrupted: TruncatedPayload { header_start: 9, expected: 100, actual: 29 "
       "} "
       "recover from: 0",
       "IngestBufCorruptionInfo { kind: TruncatedPayload { header_start: 9, expected: 100, actual: "
       "29 }, recover: 0 }",
       IngestBufCorruptionInfo(IngestBufCorruption::truncated_payload(9, 100, 29), 0).message(),
       IngestBufCorruptionInfo(IngestBufCorruption::truncated_payload(9, 100, 29), 0).debug()},
      {"ingest buffer is corrupted: InvalidFileHeader { actual: None } recover from: 0",
       "IngestBufCorruptionInfo { kind: InvalidFileHeader { actual: None }, recover: 0 }",
       IngestBufCorruptionInfo(IngestBufCorruption::invalid_file_header(std::nullopt), 0).message(),
       IngestBufCorruptionInfo(IngestBufCorruption::invalid_file_header(std::nullopt), 0).debug()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got_message, c.message);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; the full debug text is printed when it fails.
    EXPECT_EQ(c.got_debug.rfind(c.debug_prefix, 0), 0u) << c.got_debug;
  }
  const IngestBufError corrupted = IngestBufError::corrupted(
      "/d/2.tick", IngestBufCorruptionInfo(IngestBufCorruption::uncommitted_block(40), 8));
  EXPECT_EQ(corrupted.message(),
            "ingest buffer /d/2.tick cannot be opened as writable because it is corrupted");
  EXPECT_EQ(corrupted.debug(),
            "IngestBufCorrupted { path: \"/d/2.tick\", corruption: IngestBufCorruptionInfo { kind: "
            "UncommittedBlock { start: 40 }, recover: 8 } }");
  // The corruption details stay reachable as a typed value, so a caller can get the recover offset
  // without parsing the text.
  ASSERT_NE(corrupted.corruption_as<IngestBufCorruptionInfo>(), nullptr);
  EXPECT_EQ(corrupted.corruption_as<IngestBufCorruptionInfo>()->recover(), 8u);
}

TEST(IngestBufCounters, BlocksCountBeginsAddsCommitsAndAborts) {
  ScratchDir dir;
  auto buf = must_create(dir / "k.tick");
  StoreMetrics& m = StoreMetrics::get();
  // The counters are shared by the whole process and earlier tests have already raised them, so
  // only the growth since these readings means anything.
  const std::uint64_t begin = m.ingest_buf_write_begin.get(), add = m.ingest_buf_write_add.get(),
                      commit = m.ingest_buf_write_commit.get(),
                      abort = m.ingest_buf_write_abort.get();
  testing::write_block(buf, {{1, "a"}, {2, "b"}});
  // The last argument makes this block end in an abort. Together the two calls give two begins,
  // three adds, one commit and one abort; the checks use at-least so that other activity in the
  // process cannot break them.
  testing::write_block(buf, {{3, "c"}}, false);
  EXPECT_GE(m.ingest_buf_write_begin.get() - begin, 2u);
  EXPECT_GE(m.ingest_buf_write_add.get() - add, 3u);
  EXPECT_GE(m.ingest_buf_write_commit.get() - commit, 1u);
  EXPECT_GE(m.ingest_buf_write_abort.get() - abort, 1u);
}

}  // namespace
}  // namespace oskel::bytes
