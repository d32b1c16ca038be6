// The read steps that hand documents, ticks and stream records to a consumer: decoding (in one
// piece or split), the raw pre-filter, the errors of each scan and which of them record files for
// quarantine, the pipeline's run slots, and no heap traffic per record once the buffers have grown.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/store/docs/document_delete_step.h"
#include "oskel/bytes/store/docs/document_step.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/bytes/store/stream/read/scan_pump.h"
#include "oskel/bytes/store/stream/read/stream_step.h"
#include "oskel/bytes/store/tick/tick_step.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/runtime/alloc.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The span views the characters of `s` without copying them, so it is good only while that text
// lives. The callers here use it within a single encode call.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uncompressed payloads have their own encoder, which gives no result to check. For the other
// codecs a failed encode is recorded as a test failure, but the helper still returns whatever
// reached `out`, so the caller carries on with it.
Bytes encode(const Compression& c, std::string_view text) {
  Bytes out;
  if (c.kind() == Compression::Kind::Uncompressed) {
    uncompressed_payload_encode(as_bytes(text), out);
    return out;
  }
  EXPECT_TRUE(encode_record_payload(c, as_bytes(text), out));
  return out;
}

// What a consumer saw: "id:text", or "id:-" for a record handed on without its payload.
struct Seen {
  std::vector<std::string> rows;
  // Reports success whatever it is given, so an error seen by a test that uses Seen comes from the
  // read step and not from the consumer. The payload is copied into the row, which stays usable
  // after the step moves on to another record.
  Result<void> operator()(const DecodedRecord& r) {
    rows.push_back(format_u128(r.id) + ":" + (r.payload ? std::string(*r.payload) : "-"));
    return {};
  }
};

// A pre-filter over the raw text: it parses nothing and accepts the needle anywhere, in a key as
// well as in a value. With the needle "red", {"k":"red"} passes and {"k":"blue"} is rejected.
struct Contains {
  std::string needle;
  bool operator()(std::string_view text) const {
    return text.find(needle) != std::string_view::npos;
  }
};

// A payload laid out in `pieces` chunks with unrelated bytes between them, as a paged file holds it.
struct SplitPayload {
  Bytes buffer;
  std::vector<ChunkRange> chunks;
  SplitPayload(const Bytes& stored, std::size_t pieces) {
    // The added 1 rounds the step up, so there are at most `pieces` chunks and sometimes fewer.
    // For 10 stored bytes and 7 pieces the step is 10 / 7 + 1 = 2, which gives 5 chunks. It also
    // keeps the step above zero when there are fewer bytes than pieces, where the loop would
    // otherwise not advance.
    const std::size_t step = stored.size() / pieces + 1;
    for (std::size_t at = 0; at < stored.size(); at += step) {
      buffer.insert(buffer.end(), 3, 0xEE);
      const std::size_t end = std::min(stored.size(), at + step);
      // The range is taken after the filler is added and before the payload bytes are, so
      // buffer.size() is exactly where the chunk will start. With 2-byte chunks the ranges are 3
      // to 5, 8 to 10, 13 to 15 and so on. A decoder that ran across the gaps would pick up 0xEE
      // bytes.
      chunks.push_back({buffer.size(), buffer.size() + (end - at)});
      buffer.insert(buffer.end(), stored.begin() + at, stored.begin() + end);
    }
  }
  ChunkedPayload payload() const { return ChunkedPayload::from_chunks(buffer, chunks); }
};

TEST(RecordDecodeStep, SplitPayloadsDecodeAsOneAndLargeTextsGrowTheBuffer) {
  // The text passes 65536 bytes, the most uncompressed data one chunk of the Snappy framing format
  // can hold, so its Snappy form needs more than one chunk. The changing numbers keep it from
  // being one short pattern repeated.
  std::string big;
  for (int i = 0; big.size() < 70000; ++i)
    big += "{\"n\":" + std::to_string(i * 7919 % 1000) + "},";
  struct Case {
    Compression codec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Compression::uncompressed(), "{\"a\":1}"},
      {Compression::snappy(), "{\"a\":1}"},
      {Compression::uncompressed(), big},
      {Compression::snappy(), big},
  };
  // One context serves all the cases, small texts first, so the large ones must grow buffers that
  // have already been used and later decodes must not show leftovers of earlier ones.
  DecodingContext context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const Bytes stored = encode(c.codec, c.text);
    for (std::size_t pieces : {1u, 2u, 7u}) {
      SCOPED_TRACE(pieces);
      const SplitPayload split(stored, pieces);
      PassAll all;
      // Starts empty for each split, so a step that succeeds without calling the consumer fails
      // the text comparison below.
      std::string got;
      auto consumer = [&](const DecodedRecord& r) -> Result<void> {
        EXPECT_EQ(r.id, u128{42});
        // Copied because the comparison runs after the consumer has returned, when the payload's
        // view need no longer hold. A record without a payload yields a marker that differs from
        // the texts under test.
        got = std::string(r.payload.value_or("<none>"));
        return {};
      };
      auto r = decode_and_hand_on(context, {&c.codec, split.payload(), 42}, all, consumer);
      ASSERT_TRUE(r);
      EXPECT_EQ(got, c.text);
    }
  }
}

// A fake collection reader: entries in order, then none on every later call.
struct VectorCursor {
  std::vector<std::pair<u128, Bytes>> entries;
  Bytes meta;
  // Index of the entry that advance() gives out next. Setting it back to 0 replays the same
  // documents, which the allocation test relies on.
  std::size_t next = 0;
  std::optional<DocumentEntry> advance() {
    if (next == entries.size()) return std::nullopt;
    // Bound by reference, since a copy of the pair would copy its byte vector and allocate for
    // each document. At the end `next` is left alone, so further calls keep returning nothing.
    const auto& e = entries[next++];
    return DocumentEntry{e.first, e.second};
  }
  std::span<const std::uint8_t> file_meta() const { return meta; }
};

VectorCursor snappy_documents(const std::vector<std::pair<u128, std::string>>& docs) {
  VectorCursor c;  // no meta record: the file is read as Snappy framing
  for (const auto& [id, text] : docs)
    c.entries.emplace_back(id, encode(Compression::snappy(), text));
  return c;
}

TEST(DocumentStep, HandsEveryDocumentOnAndRejectedOnesWithoutTheirPayload) {
  VectorCursor cursor =
      snappy_documents({{1, "{\"k\":\"red\"}"}, {2, "{\"k\":\"blue\"}"}, {3, "{\"k\":\"red\"}"}});
  DocumentDecoding decoding;
  Seen seen;
  Contains red{"red"};
  // Document 2 is blue and fails the pre-filter, yet its step still answers HandedOn: a rejected
  // record costs a step and reaches the consumer, only without its text.
  for (int i = 0; i < 3; ++i) {
    auto r = document_next_record(cursor, decoding, red, seen);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ReadStep::HandedOn);
  }
  for (int i = 0; i < 3; ++i) {  // exhausted, again and again
    auto r = document_next_record(cursor, decoding, red, seen);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ReadStep::Exhausted);
  }
  // Three rows after six steps, so the exhausted steps did not call the consumer.
  EXPECT_EQ(seen.rows, (std::vector<std::string>{"1:{\"k\":\"red\"}", "2:-", "3:{\"k\":\"red\"}"}));

  // An id range before the pre-filter: records outside it go on without their payload.
  VectorCursor again = snappy_documents({{1, "red"}, {2, "red"}, {3, "red"}});
  // The range is above 1 and up to 2, so only id 2 is inside it. All three texts contain "red",
  // which means the missing payloads of 1 and 3 can come only from the range.
  IdRangePreFilter<Contains> range{IdBound::excluded(1), IdBound::included(2), Contains{"red"}};
  Seen ranged;
  while (document_next_record(again, decoding, range, ranged).value() == ReadStep::HandedOn) {}
  EXPECT_EQ(ranged.rows, (std::vector<std::string>{"1:-", "2:red", "3:-"}));
}

TEST(DocumentStep, ErrorsNameTheFailingStage) {
  using K = DocumentCollectionReadError::Kind;
  VectorCursor damaged = snappy_documents({{5, "{\"a\":1}"}});
  // A Snappy framing chunk opens with a type byte and a three-byte length, followed by four
  // checksum bytes, so index 5 falls in the checksum. Flipping one bit there leaves the length and
  // the data intact, and only the checksum comparison can fail.
  damaged.entries[0].second[5] ^= 0x40;  // the chunk checksum
  VectorCursor bad_meta = snappy_documents({{5, "{\"a\":1}"}});
  bad_meta.meta = {0x01, 0x02, 0x03};  // not a meta record
  VectorCursor fine = snappy_documents({{5, "{\"a\":1}"}});
  struct Case {
    const char* name;
    VectorCursor* cursor;
    bool consumer_fails;
    K want;
  };
  const Case cases[] = {
      {"damaged payload", &damaged, false, K::ReadPayload},
      {"unreadable meta", &bad_meta, false, K::ReadMeta},
      {"consumer error", &fine, true, K::Eval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so nothing learned from one cursor, such as its meta record, can affect
    // the next.
    DocumentDecoding decoding;
    int calls = 0;
    auto consumer = [&](const DecodedRecord&) -> Result<void> {
      ++calls;
      if (c.consumer_fails) return fail(Error(kDocumentCollectionReadDomain, 99, "no such column"));
      return {};
    };
    auto r = document_next_record(*c.cursor, decoding, PassAll{}, consumer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    // The step's own error says which stage failed and keeps the underlying error as its cause.
    // For the consumer case the original message must still be readable there.
    ASSERT_TRUE(r.error().cause());
    // The consumer runs once only where it is itself the source of the error. With unreadable meta
    // or a damaged payload the step has to fail before handing anything on.
    EXPECT_EQ(calls, c.consumer_fails ? 1 : 0);
    if (c.consumer_fails) {
      EXPECT_EQ(r.error().cause()->message(), "no such column");
    }
  }
}

// A fake tick reader over one ingest buffer: records, or a read error at a position.
struct FakeTickReader {
  IngestBufModel file;
  std::vector<Bytes> payloads;
  // Position at which next_record() fails instead of returning a record. With the value 1 the
  // first call returns id 100 and the second fails.
  std::optional<std::size_t> read_error_at;
  Error read_error = Error(kSeriesReadDomain, 0, "unused");
  Compression codec = Compression::snappy();
  std::size_t next = 0;
  bool done = false;

  bool finished() const { return done; }
  Result<std::optional<RecordDescriptor>> next_record() {
    // Checked before the end of the payloads and without moving `next`, so a repeated call fails
    // again in the same way.
    if (read_error_at && next == *read_error_at) return fail(read_error);
    // The end is a success holding an empty optional, which keeps it apart from a read error.
    if (next == payloads.size()) return std::optional<RecordDescriptor>();
    const std::size_t i = next++;
    // Ids follow the position: the first payload is 100, the second 101. The descriptor points at
    // this reader's own codec, so the reader must not be moved or destroyed while a descriptor is
    // in use.
    return std::optional<RecordDescriptor>(
        RecordDescriptor{&codec, ChunkedPayload::whole(payloads[i]), u128{100 + i}});
  }
  CorruptionInfo current_file() const { return CorruptionInfo::borrowed(file); }
};

// Builds a reader whose file id, path and payloads are its own, but whose record ids start at 100
// as in any other. Tests with several readers therefore tell records apart by their text.
FakeTickReader tick_reader(std::uint64_t file_id, const std::vector<std::string>& texts) {
  FakeTickReader r;
  r.file.file_id = FileId::from_u128(file_id);
  r.file.path = "tick" + std::to_string(file_id) + ".tick";
  r.file.tick_range = {0, 10};
  for (const auto& t : texts) r.payloads.push_back(encode(Compression::snappy(), t));
  return r;
}

TEST(TickStep, DamagedFilesAreRecordedForQuarantineAndOtherFailuresAreNot) {
  using K = SeriesReadError::Kind;
  FakeTickReader damaged = tick_reader(1, {"{\"a\":1}"});
  damaged.payloads[0][5] ^= 0x40;
  FakeTickReader missing = tick_reader(2, {"{}"});
  missing.read_error_at = 0;
  missing.read_error = io_error(IoErrorKind::NotFound, "tick2.tick is gone");
  FakeTickReader refused = tick_reader(3, {"{}"});
  refused.read_error_at = 0;
  refused.read_error = io_error(IoErrorKind::PermissionDenied, "not now");
  FakeTickReader fine = tick_reader(4, {"{}"});
  struct Case {
    const char* name;
    FakeTickReader reader;
    bool consumer_fails;
    K want;
    bool recorded;
  };
  std::vector<Case> cases;
  cases.push_back({"payload does not decode", damaged, false, K::DecompressEvent, true});
  // This case and the next return the same error kind. What decides about quarantine is the I/O
  // error beneath it: a file that is not found is recorded, a denied permission is not.
  cases.push_back({"file missing", missing, false, K::ReadTickRecord, true});
  cases.push_back({"read refused", refused, false, K::ReadTickRecord, false});
  cases.push_back({"consumer error", fine, true, K::Eval, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the reader is moved into the source, since the check against the registry comes
    // after that.
    const FileId id = c.reader.file.file_id;
    CorruptionRegistry registry;
    TickRecordSource<FakeTickReader> source(std::move(c.reader), registry);
    auto consumer = [&](const DecodedRecord&) -> Result<void> {
      if (c.consumer_fails) return fail(Error(kSeriesReadDomain, 99, "bad row"));
      return {};
    };
    auto r = source.next(PassAll{}, consumer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(registry.ingest_bufs().contains(id), c.recorded);
    // The registry is new for each case, so the size shows that the failing file was recorded
    // alone, or that nothing was.
    EXPECT_EQ(registry.ingest_bufs().size(), c.recorded ? 1u : 0u);
  }
}

// The id-only read of a tick: ids in order without decoding (a payload that would not decode is
// never looked at), a missing file recorded for quarantine and returned, a refused read only
// returned, and none at the end.
TEST(TickStep, NextIdReadsIdsOnlyAndRecordsDamagedFiles) {
  // The first payload carries the same checksum damage that makes a decoding read fail. Both ids
  // must still come back and the registry must stay empty, which shows that next_id() does not
  // look at the payload.
  FakeTickReader undecodable = tick_reader(1, {"{\"a\":1}", "{}"});
  undecodable.payloads[0][5] ^= 0x40;
  {
    CorruptionRegistry registry;
    TickRecordSource<FakeTickReader> source(std::move(undecodable), registry);
    std::vector<u128> ids;
    while (true) {
      auto id = source.next_id();
      ASSERT_TRUE(id.has_value());
      // Two layers: the outer result says whether the read worked, the inner optional is empty at
      // the end of the tick.
      if (!*id) break;
      ids.push_back(**id);
    }
    EXPECT_EQ(ids, (std::vector<u128>{100, 101}));
    EXPECT_TRUE(registry.ingest_bufs().empty());
    ASSERT_TRUE(source.next_id().has_value());
  }
  struct Case {
    const char* name;
    Error error;
    bool recorded;
  };
  const Case cases[] = {
      {"file missing", io_error(IoErrorKind::NotFound, "tick2.tick is gone"), true},
      {"read refused", io_error(IoErrorKind::PermissionDenied, "not now"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTickReader reader = tick_reader(2, {"{}", "{}"});
    // The failure is at the second record, so the first id is delivered normally and the error
    // belongs to the later read alone.
    reader.read_error_at = 1;
    reader.read_error = c.error;
    const FileId file = reader.file.file_id;
    CorruptionRegistry registry;
    TickRecordSource<FakeTickReader> source(std::move(reader), registry);
    auto first = source.next_id();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, u128{100});
    auto second = source.next_id();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), SeriesReadError::Kind::ReadTickRecord);
    EXPECT_EQ(registry.ingest_bufs().contains(file), c.recorded);
  }
}

TEST(TickStep, QueuedReadersAreReadInTurnAndEmptyOnesDropped) {
  std::vector<FakeTickReader> readers;
  // Readers without records stand both first and between the filled ones, so the queue has to pass
  // over them within a step and not report Exhausted early. The rows come out in queue order, with
  // 100 twice because each reader numbers from there.
  readers.push_back(tick_reader(1, {}));
  readers.push_back(tick_reader(2, {"a", "b"}));
  readers.push_back(tick_reader(3, {}));
  readers.push_back(tick_reader(4, {"c"}));
  CorruptionRegistry registry;
  QueuedTickRecordSource<FakeTickReader> source;
  source.fill(std::move(readers), registry);
  Seen seen;
  int handed = 0;
  while (source.next(PassAll{}, seen).value() == ReadStep::HandedOn) ++handed;
  EXPECT_EQ(handed, 3);
  EXPECT_EQ(seen.rows, (std::vector<std::string>{"100:a", "101:b", "100:c"}));
  EXPECT_TRUE(source.finished());
  EXPECT_EQ(source.next(PassAll{}, seen).value(), ReadStep::Exhausted);

  // All empty: one step drops them all.
  std::vector<FakeTickReader> empty;
  for (int i = 0; i < 3; ++i) empty.push_back(tick_reader(10 + i, {}));
  QueuedTickRecordSource<FakeTickReader> drained;
  drained.fill(std::move(empty), registry);
  EXPECT_EQ(drained.next(PassAll{}, seen).value(), ReadStep::Exhausted);
  EXPECT_EQ(drained.queued(), 0u);
  EXPECT_FALSE(drained.has_current());
  EXPECT_EQ(drained.next(PassAll{}, seen).value(), ReadStep::Exhausted);

  // A damaged record is dropped, its file recorded, and the error wrapped in Eval.
  std::vector<FakeTickReader> one;
  one.push_back(tick_reader(20, {"x"}));
  one.back().payloads[0][5] ^= 0x40;
  QueuedTickRecordSource<FakeTickReader> bad;
  CorruptionRegistry bad_registry;
  bad.fill(std::move(one), bad_registry);
  auto r = bad.next(PassAll{}, seen);
  ASSERT_FALSE(r);
  // The queue adds a layer: TickRecordSource returns DecompressEvent itself, while here the outer
  // kind is Eval and DecompressEvent is its cause. Code that looks for decoding failures behind a
  // queue must look at the cause.
  EXPECT_EQ(r.error().kind(), SeriesReadError::Kind::Eval);
  ASSERT_TRUE(r.error().cause());
  EXPECT_TRUE(r.error().cause()->is(kSeriesReadDomain,
                                    static_cast<int>(SeriesReadError::Kind::DecompressEvent)));
  EXPECT_TRUE(bad_registry.ingest_bufs().contains(FileId::from_u128(20)));

  // A step before fill() is treated as misuse and panics, unlike a filled queue that has run dry,
  // which answers Exhausted.
  QueuedTickRecordSource<FakeTickReader> unfilled;
  EXPECT_THROW((void)unfilled.next(PassAll{}, seen), Panic);
}

// The stream step over real ingest buffer files of a store.
TEST(StreamStep, PreFiltersDecodesAndRecordsDamagedFiles) {
  kerneltest::KernelDir files;
  IngestBufModel m;
  m.file_id = FileId::from_u128(7);
  m.path = files.path / "buf7.tick";
  m.tick_range = {0, 100};
  auto created = IngestBuf::create(m.path, FileMetaValues{});
  ASSERT_TRUE(created);
  const Bytes good1 = encode(Compression::snappy(), "{\"c\":\"red\"}");
  const Bytes good2 = encode(Compression::snappy(), "{\"c\":\"blue\"}");
  // Same text as the first record, so it would pass the pre-filter if it could be decoded. It gets
  // the latest tick, and in a forward read the two good records are therefore handed on before the
  // error.
  Bytes bad = encode(Compression::snappy(), "{\"c\":\"red\"}");
  bad[5] ^= 0x40;
  testing::write_block(*created, {{10, std::string(good1.begin(), good1.end())},
                                  {20, std::string(good2.begin(), good2.end())},
                                  {30, std::string(bad.begin(), bad.end())}});
  KernelModel model;
  model.stream = StreamModel(TickInterval(100));
  model.stream.add_ingest_buf(m);
  kerneltest::KernelFixture f(std::move(model));
  auto txn = f.kernel->read();
  ASSERT_TRUE(txn);
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    {}, ReadDirection::Forwards);
  ASSERT_TRUE(plan);
  StoreReader reader = StoreReader::make(std::move(*plan));
  StreamRecordSource<Contains> source(reader, Contains{"red"});
  Seen seen;
  EXPECT_EQ(source.next(seen).value(), ReadStep::HandedOn);
  EXPECT_EQ(source.next(seen).value(), ReadStep::HandedOn);
  auto r = source.next(seen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().is(kStreamReadDomain, static_cast<int>(StreamReadError::Kind::DecompressEvent)));
  // The red record keeps its text, the blue one is handed on bare and the damaged one leaves no
  // row.
  EXPECT_EQ(seen.rows, (std::vector<std::string>{"10:{\"c\":\"red\"}", "20:-"}));
  // Here the file is recorded in the reader's own registry; the test passes none in. Closing the
  // reader must still succeed after a failed read.
  EXPECT_TRUE(reader.corruption().ingest_bufs().contains(m.file_id));
  EXPECT_TRUE(reader.close());
}

// A collection reader whose completion is seen, and a writer that logs what it is asked.
struct CompletingCursor : VectorCursor {
  // Shared with the writer's log, so one list shows the order of calls across both objects.
  std::vector<std::string>* log;
  Result<void> complete() {
    log->push_back("complete");
    return {};
  }
};
struct LoggingWriter {
  std::vector<std::string>* log;
  // Makes commit() fail after it has logged itself, so the log shows the attempt in both cases.
  bool commit_fails = false;
  Result<void> remove(u128 id) {
    log->push_back("remove " + format_u128(id));
    return {};
  }
  Result<void> commit() {
    log->push_back("commit");
    if (commit_fails) return fail(Error(kDocumentCollectionWriteDomain, 1, "disk full"));
    return {};
  }
  void abort() { log->push_back("abort"); }
};

TEST(DocumentDeleteStep, DeletesWhatThePredicateSelectsAndOnlyAFinishKeepsIt) {
  const std::vector<std::pair<u128, std::string>> docs = {
      {1, "red"}, {2, "red"}, {3, "blue"}, {4, "red"}};
  for (bool commit_fails : {false, true}) {
    SCOPED_TRACE(commit_fails);
    // Declared outside the block that holds the transaction, because the transaction may still
    // write to the log while it is being destroyed.
    std::vector<std::string> log;
    std::vector<std::string> seen;
    {
      CompletingCursor cursor{snappy_documents(docs), &log};
      // The range starts at 2, so document 1 is red but outside it and document 3 is inside it but
      // blue. Both reach the predicate without a payload, and since the predicate selects by
      // payload, only 2 and 4 are removed.
      DocumentDeleteTransaction<CompletingCursor, LoggingWriter, Contains> txn(
          std::move(cursor), IdBound::included(2), IdBound::unbounded(),
          LoggingWriter{&log, commit_fails}, Contains{"red"});
      auto predicate = [&](const DecodedRecord& r) -> Result<bool> {
        seen.push_back(format_u128(r.id) + ":" + std::string(r.payload.value_or("-")));
        return r.payload.has_value();
      };
      while (txn.delete_step(predicate).value()) {}
      EXPECT_EQ(txn.finish().has_value(), !commit_fails);
      EXPECT_EQ(txn.committed(), !commit_fails);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:-", "2:red", "3:-", "4:red"}));
    // The reader is completed after the commit even when the commit fails. In that case the abort
    // comes last, once the transaction is gone at the latest.
    std::vector<std::string> want = {"remove 2", "remove 4", "commit", "complete"};
    if (commit_fails) want.push_back("abort");
    EXPECT_EQ(log, want);
  }

  // A predicate error ends the step; dropping the transaction aborts the writer.
  std::vector<std::string> log;
  {
    DocumentDeleteTransaction<CompletingCursor, LoggingWriter> txn(
        CompletingCursor{snappy_documents(docs), &log}, IdBound::unbounded(), IdBound::unbounded(),
        LoggingWriter{&log});
    auto r = txn.delete_step([](const DecodedRecord&) -> Result<bool> {
      return fail(Error(kDocumentCollectionReadDomain, 9, "predicate failed"));
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kDocumentCollectionReadDomain,
                             static_cast<int>(DocumentCollectionReadError::Kind::Eval)));
  }
  // Abort stands alone: the failed predicate led to no removal, and without finish() there is
  // neither a commit nor a completion of the reader.
  EXPECT_EQ(log, (std::vector<std::string>{"abort"}));
}

// A pipeline over a document scan whose sink keeps rows and may ask to stop.
struct RowSink {
  std::vector<std::string> rows;
  std::size_t stop_after = 0;  // 0: never
  SinkAnswer take(const DecodedRecord& r) {
    rows.push_back(format_u128(r.id));
    // The row is stored before the answer is given, so the record that causes a stop is kept and
    // must not be delivered again. With stop_after 2 the sink stops after rows 2 and 4. Testing
    // for zero first avoids a division by zero in the remainder.
    return stop_after != 0 && rows.size() % stop_after == 0 ? SinkAnswer::Stop
                                                            : SinkAnswer::Continue;
  }
};

auto document_pipeline(VectorCursor& cursor, DocumentDecoding& decoding,
                       std::optional<std::uint64_t> budget = std::nullopt) {
  // The cursor and the decoding state are captured by reference, so both must outlive the returned
  // pipeline. The position lives in the cursor, which is what lets a later run step go on from
  // there.
  auto step = [&cursor, &decoding](auto& consumer) {
    return document_next_record(cursor, decoding, PassAll{}, consumer);
  };
  auto stage = [](const DecodedRecord& r, RowSink& sink) -> Result<SinkAnswer> {
    return sink.take(r);
  };
  return ScanPipeline<decltype(step), decltype(stage)>(step, stage, nullptr, budget);
}

TEST(ScanPipeline, AStoppedRunStepResumesWithTheNextRecord) {
  std::vector<std::pair<u128, std::string>> docs;
  for (int i = 1; i <= 5; ++i) docs.emplace_back(i, "{}");
  // Run without a budget and with the budget 1; the stops and the rows must be the same either
  // way.
  for (std::optional<std::uint64_t> budget :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    SCOPED_TRACE(budget.has_value());
    VectorCursor cursor = snappy_documents(docs);
    DocumentDecoding decoding;
    auto pipeline = document_pipeline(cursor, decoding, budget);
    RowSink sink{{}, 2};
    // False means there may be more to read. The first step ends at row 2 and the second at row 4;
    // the third takes row 5, finds the end and returns true, as does a further step on the
    // finished scan.
    EXPECT_EQ(pipeline.run_step(sink).value(), false);
    EXPECT_EQ(sink.rows, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(pipeline.run_step(sink).value(), false);
    EXPECT_EQ(pipeline.run_step(sink).value(), true);
    EXPECT_EQ(sink.rows, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(pipeline.run_step(sink).value(), true);

    VectorCursor whole = snappy_documents(docs);
    auto all = document_pipeline(whole, decoding, budget);
    RowSink stopping{{}, 2};
    // The same sink asks to stop after rows 2 and 4, but run_to_completion() carries on past both
    // and delivers all five.
    EXPECT_TRUE(all.run_to_completion(stopping));
    EXPECT_EQ(stopping.rows.size(), 5u);
  }
}

// Runs `batch` twice on the runtime's allocation account: from 0 (anything kept shows) and from
// the saturated maximum (anything freed shows). Neither moves when nothing is allocated.
template <class F>
void expect_no_heap_traffic(F&& batch) {
  const runtime::ThreadAccount saved = runtime::current_account();
  runtime::set_current_account_bytes(0);
  batch();
  const std::uint64_t kept = runtime::current_account_bytes();
  runtime::set_current_account_bytes(~std::uint64_t{0});
  batch();
  const std::uint64_t after = runtime::current_account_bytes();
  // The caller's account is put back before the expectations, so that anything they allocate is
  // not booked on the test values.
  runtime::set_current_account(saved);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(after, ~std::uint64_t{0});
}

TEST(ReadSteps, NoAllocationPerRecordOnceTheBuffersHaveGrown) {
  std::vector<std::pair<u128, std::string>> docs;
  for (int i = 0; i < 600; ++i) {
    std::string text =
        "{\"id\":" + std::to_string(i) + ",\"tag\":\"" + (i % 3 ? "red" : "blue") + "\"";
    // The number of extra fields repeats every 40 documents, from 0 to 39, so the first 100
    // already include the longest kind and the warm-up meets the sizes measured later.
    for (int k = 0; k < i % 40; ++k) text += ",\"f" + std::to_string(k) + "\":\"some value\"";
    docs.emplace_back(i, text + "}");
  }
  VectorCursor cursor = snappy_documents(docs);
  DocumentDecoding decoding;
  Contains red{"red"};
  std::uint64_t handed = 0, with_payload = 0;
  // Only counts, so it adds no allocation of its own to the measurement.
  auto consumer = [&](const DecodedRecord& r) -> Result<void> {
    ++handed;
    if (r.payload) ++with_payload;
    return {};
  };
  auto run = [&](std::size_t n) {
    // Results are dropped here; a failing step would show up in the totals at the end, because its
    // record would not be counted.
    for (std::size_t i = 0; i < n; ++i) (void)document_next_record(cursor, decoding, red, consumer);
  };
  run(100);  // the buffers grow to the largest record seen
  cursor.next = 0;
  expect_no_heap_traffic([&] {
    // Reset inside the batch because it is run twice. Otherwise the second run would read
    // documents 100 to 199, which the warm-up has not seen.
    cursor.next = 0;
    run(100);
  });

  std::vector<std::string> texts;
  for (const auto& d : docs) texts.push_back(d.second);
  CorruptionRegistry registry;
  TickRecordSource<FakeTickReader> ticks(tick_reader(1, texts), registry);
  auto tick_run = [&] {
    // The source owns the reader by now, so it is rewound through the source. The function rewinds
    // itself and can serve as warm-up and as the measured batch.
    ticks.reader().next = 0;
    for (std::size_t i = 0; i < 100; ++i) (void)ticks.next(red, consumer);
  };
  tick_run();
  expect_no_heap_traffic(tick_run);
  // Each half makes three passes over 100 records, one to warm up and two measured, which gives
  // 300 for documents and 300 for ticks.
  EXPECT_EQ(handed, 300u + 300u);
  // Of the numbers 0 to 99, 34 are divisible by 3 and get "blue", which leaves 66 red texts that
  // pass the filter in each of the six passes, 396 in all.
  EXPECT_EQ(with_payload, 2u * (66u + 66u + 66u));
}

}  // namespace
}  // namespace oskel::bytes
