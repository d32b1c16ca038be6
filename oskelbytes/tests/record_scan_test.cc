/*
 * Checks the path that stored records take out of a span. A `PayloadScan` asks a
 * `StableSpanRecordSource` for record locations and turns them into payloads over the mapped
 * bytes; a `RecordReader` then decodes each payload, either for a dictionary trainer or to
 * re-encode it through a `RewriteSink` into a `StableSpanAppender`. Fakes stand in for the source
 * and the appender, the scan and reader are first tested apart, and the last test joins them. Two
 * kinds of position meet here: a piece's offset counts from the span's base, while chunk ranges
 * count from the first mapped byte.
 */
#include "oskel/bytes/persistent/record_scan.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::to_bytes;
using testing::to_string;

// ---- scan ----

struct Step {
  // Three outcomes fit in here: an error, an empty optional for the end of the span, or a
  // location. A location without a piece means that the record's bytes are given by `chunks`.
  Result<std::optional<SpanRecordLocation>> answer;
  std::vector<ChunkRange> chunks;  // ranges the reader puts into the scan's list
};

// Plays back scripted steps in order and counts which of the two entry points the scan used. Both
// share `next`, so the same script serves a source with a hit map and one without.
class FakeSource final : public StableSpanRecordSource {
 public:
  explicit FakeSource(bool hit_map) : hit_map_(hit_map) {}
  std::deque<Step> steps;
  int payload_calls = 0, record_calls = 0;

  bool has_hit_map() const override { return hit_map_; }
  Result<std::optional<SpanRecordLocation>> next_hit_payload(
      std::vector<ChunkRange>& chunks) override {
    ++payload_calls;
    return next(chunks);
  }
  Result<std::optional<SpanRecordLocation>> next_hit_record(
      std::vector<ChunkRange>& chunks) override {
    ++record_calls;
    return next(chunks);
  }

 private:
  Result<std::optional<SpanRecordLocation>> next(std::vector<ChunkRange>& chunks) {
    // A used-up script answers with success and no location, which is how a source reports its
    // end, so tests need not queue a final step.
    if (steps.empty()) return std::optional<SpanRecordLocation>();
    Step s = std::move(steps.front());
    steps.pop_front();
    // The scan owns this list and passes it in again for each record. Ranges left from the record
    // before would otherwise be taken for part of this one.
    EXPECT_TRUE(chunks.empty());  // each step starts with an empty list
    chunks = std::move(s.chunks);
    return std::move(s.answer);
  }
  bool hit_map_;
};

// `offset` includes the span's base: with a base of 1000, the byte at index 4 of the mapped bytes
// is 1004.
SpanRecordLocation piece(u128 key, std::uint64_t offset, std::uint64_t len) {
  return {key, SpanRecordLocation::Piece{offset, len}};
}

std::string read_all(ChunkedPayload p) {
  std::string out;
  read_payload_to_end(std::move(p), out);
  return out;
}

// In the span, "hello" fills 4..9, "wor" 13..16 and "ld" 17..19, with a separator at 16 that must
// not turn up in the text. The first record is a piece at 1004, which becomes 4 once the base is
// taken off; the second joins two chunks to "world"; the third is a single chunk, which has to
// come out contiguous just as a piece does.
TEST(PayloadScan, HandsOutRecordsRelativeToTheBaseThenFinishes) {
  const Bytes span = to_bytes("....hello....wor|ld");
  for (bool hit_map : {false, true}) {
    SCOPED_TRACE(hit_map);
    FakeSource source(hit_map);
    source.steps.push_back({piece(1, 1000 + 4, 5), {}});
    source.steps.push_back({SpanRecordLocation{2, std::nullopt}, {{13, 16}, {17, 19}}});
    source.steps.push_back({SpanRecordLocation{3, std::nullopt}, {{4, 9}}});
    PayloadScan scan;
    scan.start(source, span, 1000);

    auto first = scan.step();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->key, 1u);
    EXPECT_TRUE((*first)->payload.is_contiguous());
    EXPECT_EQ(to_string(*(*first)->payload.contiguous()), "hello");

    auto second = scan.step();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->payload.chunk_count(), 2u);
    EXPECT_EQ(read_all(std::move((*second)->payload)), "world");

    auto third = scan.step();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(to_string(*(*third)->payload.contiguous()), "hello");

    auto end = scan.step();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    // Three records and the call that reports the end make four. The other entry point must stay
    // untouched, because the hit map alone decides which one the scan uses.
    EXPECT_EQ(hit_map ? source.record_calls : source.payload_calls, 4);
    EXPECT_EQ(hit_map ? source.payload_calls : source.record_calls, 0);
  }
}

// Ranges are checked after the base is taken off: 1090 with length 11 becomes 90..101, one byte
// past the 100 mapped. An offset below the base is reported as it came, 10..14, and an empty range
// at 200 still fails because it starts outside. In the wrapping case the end, 50 + (2^64 - 11),
// comes to 39 in 64 bits, which a plain comparison with 100 would let through.
TEST(PayloadScan, ReaderErrorsAndRecordsOutsideTheSpanAreErrors) {
  const Bytes span(100, 'x');
  struct Case {
    const char* name;
    Step step;
    std::string message;
  } cases[] = {
      {"reader error", {fail(Error::generic("page count mismatch")), {}}, "page count mismatch"},
      {"piece before the base",
       {piece(1, 10, 4), {}},
       "stable span record range 10..14 is outside the mapped span of 100 bytes"},
      {"piece past the end",
       {piece(1, 1090, 11), {}},
       "stable span record range 90..101 is outside the mapped span of 100 bytes"},
      {"piece starting past the end",
       {piece(1, 1200, 0), {}},
       "stable span record range 200..200 is outside the mapped span of 100 bytes"},
      {"huge length wraps", {piece(1, 1050, ~0ull - 10), {}}, ""},
      {"chunk past the end",
       {SpanRecordLocation{1, std::nullopt}, {{0, 10}, {95, 105}}},
       "stable span record range 95..105 is outside the mapped span of 100 bytes"},
      {"reversed chunk",
       {SpanRecordLocation{1, std::nullopt}, {{50, 40}}},
       "stable span record range 50..40 is outside the mapped span of 100 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source(false);
    source.steps.push_back(std::move(c.step));
    PayloadScan scan;
    scan.start(source, span, 1000);
    auto r = scan.step();
    ASSERT_FALSE(r);
    // An empty `message` marks the wrapping case, where only the failure is required and the
    // wording is left open.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A record the span's own frames place outside its bytes is damage of the span: the corruption
// category, with the invalid-data kind and the sentence its readers know.
TEST(PayloadScan, ARecordOutsideTheSpanIsDamage) {
  const Bytes span(100, 'x');
  FakeSource source(false);
  source.steps.push_back({piece(1, 1090, 11), {}});
  PayloadScan scan;
  scan.start(source, span, 1000);
  auto r = scan.step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), ErrorCategory::kCorruption);
  EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(),
            "stable span record range 90..101 is outside the mapped span of 100 bytes");
}

// Calling `step` without `start` breaks the caller's contract, so it stops with a `Panic` and not
// with an error in the `Result` that a caller might handle like damaged data.
TEST(PayloadScan, StepBeforeStartIsABrokenInvariant) {
  PayloadScan scan;
  try {
    (void)scan.step();
    FAIL() << "expected a stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "reading uninitialized cell");
  }
}

// ---- record reading ----

struct Counters {
  // A snapshot of the process-wide codec counters. Other reads in the same process move them too,
  // so tests take one snapshot before and one after and look only at the difference.
  std::uint64_t unc, snappy, jz, compressed, uncompressed;
  static Counters now() {
    auto& m = CodecMetrics::get();
    return {m.read_record_uncompressed.load(), m.read_record_snappy.load(), m.read_record_jz.load(),
            m.read_bytes_compressed.load(), m.read_bytes_uncompressed.load()};
  }
  // Called on the later snapshot with the earlier one as `b`; the fields are unsigned, so the
  // other way round would wrap.
  Counters since(const Counters& b) const {
    return {unc - b.unc, snappy - b.snappy, jz - b.jz, compressed - b.compressed,
            uncompressed - b.uncompressed};
  }
};

// Uses `EXPECT_TRUE` because gtest's `ASSERT_` macros return without a value and so need a void
// function.
Bytes encode(const Compression& c, std::string_view text) {
  Bytes out;
  auto n = encode_record_payload(c, to_bytes(text), out);
  EXPECT_TRUE(n);
  return out;
}

// Splits stored bytes into chunks of `size` inside a buffer with gaps between them.
ChunkedPayload scattered(const Bytes& stored, std::size_t size, Bytes& buffer) {
  // Seven stored bytes "abcdefg" with `size` 3 become "#abc#def#g" with the ranges 1..4, 5..8 and
  // 9..10. `size` must be above zero, or the loop would not advance. The buffer comes from the
  // caller so that it lives on beside the returned payload.
  buffer.clear();
  std::vector<ChunkRange> chunks;
  for (std::size_t i = 0; i < stored.size(); i += size) {
    // The filler keeps neighbouring chunks apart, so a reader that runs on past the end of a range
    // picks up a byte that is not part of the record.
    buffer.push_back('#');
    const std::size_t start = buffer.size();
    const std::size_t n = std::min(size, stored.size() - i);
    buffer.insert(buffer.end(), stored.begin() + i, stored.begin() + i + n);
    chunks.push_back({start, start + n});
  }
  // An empty record still gets one range, of length zero, and not an empty list.
  if (chunks.empty()) chunks.push_back({0, 0});
  return ChunkedPayload::from_chunks(buffer, std::move(chunks));
}

const std::string kDoc =
    R"({"@t":"2026-12-17T18:00:00Z","@mt":"Request {Path} took {Elapsed} ms","Path":"/api/orders","Elapsed":12.5,"Level":"Information"})";

std::vector<Compression> all_schemes() {
  return {Compression::uncompressed(), Compression::snappy(),
          Compression::jz(JzDictionary::empty())};
}

// One reader serves all three layouts of a record, so text left over from the read before would
// show in `decoded()`. Chunk size 0 stands for the whole record in one run; 7 cuts an uncompressed
// record just behind its four checksum bytes and three bytes of text.
TEST(RecordReader, DecodesEverySchemeContiguousAndScattered) {
  std::string big;
  for (int i = 0; i < 40; ++i) big += kDoc;  // several Snappy chunks
  for (const auto& text : {kDoc, big, std::string()}) {
    for (const Compression& c : all_schemes()) {
      SCOPED_TRACE(static_cast<int>(c.kind()));
      const Bytes stored = encode(c, text);
      RecordReader reader;
      for (std::size_t chunk : {std::size_t{0}, std::size_t{7}, std::size_t{1000}}) {
        Bytes buffer;
        ChunkedPayload payload =
            chunk == 0 ? ChunkedPayload::whole(stored) : scattered(stored, chunk, buffer);
        // Starts from zero for each read because the reader adds to the total and does not set it.
        std::uint64_t total = 0;
        auto r = reader.read_for_training(c, std::move(payload), nullptr, total);
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(to_string(reader.decoded()), text);
        EXPECT_EQ(total, text.size());
      }
    }
  }
}

TEST(RecordReader, CountsRecordsAndBytesAsTheSchemeReadsThem) {
  const Bytes unc = encode(Compression::uncompressed(), kDoc);
  RecordReader reader;
  std::uint64_t total = 0;

  // Contiguous uncompressed: decoded in place, no decoded bytes counted.
  auto before = Counters::now();
  ASSERT_TRUE(reader.read_for_training(Compression::uncompressed(), ChunkedPayload::whole(unc),
                                       nullptr, total));
  auto d = Counters::now().since(before);
  EXPECT_EQ(d.unc, 1u);
  EXPECT_EQ(d.compressed, unc.size());
  EXPECT_EQ(d.uncompressed, 0u);
  // The four bytes skipped are the checksum in front of the text. Equal pointers prove that
  // nothing was copied, which is why the decoded byte count above stays at zero.
  EXPECT_EQ(reader.decoded().data(), unc.data() + 4);  // a view of the stored bytes

  // Scattered uncompressed: gathered once, the gathered length (CRC included) counted.
  Bytes buffer;
  // `kDoc` has 128 bytes, so with its checksum the record is 132 bytes long, and both byte
  // counters must grow by 132. The gathering copies the checksum along with the text.
  before = Counters::now();
  ASSERT_TRUE(reader.read_for_training(Compression::uncompressed(), scattered(unc, 9, buffer),
                                       nullptr, total));
  d = Counters::now().since(before);
  EXPECT_EQ(d.compressed, unc.size());
  EXPECT_EQ(d.uncompressed, unc.size());

  for (const Compression& c : {Compression::snappy(), Compression::jz(JzDictionary::empty())}) {
    // Encoding comes before the snapshot so that the difference covers the read alone.
    const Bytes stored = encode(c, kDoc);
    before = Counters::now();
    ASSERT_TRUE(reader.read_for_training(c, ChunkedPayload::whole(stored), nullptr, total));
    d = Counters::now().since(before);
    EXPECT_EQ(c.kind() == Compression::Kind::Snappy ? d.snappy : d.jz, 1u);
    EXPECT_EQ(d.compressed, stored.size());
    EXPECT_EQ(d.uncompressed, kDoc.size());
  }
}

// Fixes the order of the accounting: the record is counted as soon as its read begins, while the
// byte counters and the caller's total move only once decoding has succeeded.
TEST(RecordReader, CorruptRecordsFailAfterTheRecordCountBeforeTheByteCounts) {
  for (const Compression& c : all_schemes()) {
    SCOPED_TRACE(static_cast<int>(c.kind()));
    Bytes stored = encode(c, kDoc);
    // Flipping a bit with XOR is certain to change the byte, whatever value it had.
    stored[stored.size() / 2] ^= 0x40;
    RecordReader reader;
    std::uint64_t total = 0;
    const auto before = Counters::now();
    auto r = reader.read_for_training(c, ChunkedPayload::whole(stored), nullptr, total);
    ASSERT_FALSE(r);
    const auto d = Counters::now().since(before);
    EXPECT_EQ(d.unc + d.snappy + d.jz, 1u);
    EXPECT_EQ(d.compressed, 0u);
    EXPECT_EQ(d.uncompressed, 0u);
    EXPECT_EQ(total, 0u);
  }
  // The uncompressed check names the mismatch.
  Bytes stored = encode(Compression::uncompressed(), "abc");
  // Index 5 is the 'b' of "abc", since the checksum fills 0..4. The text changes and the stored
  // checksum does not.
  stored[5] = 'X';
  RecordReader reader;
  std::uint64_t total = 0;
  auto r = reader.read_for_training(Compression::uncompressed(), ChunkedPayload::whole(stored),
                                    nullptr, total);
  ASSERT_FALSE(r);
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is not pinned.
  EXPECT_EQ(r.error().message().rfind("uncompressed payload with 3 bytes CRC", 0), 0u);
}

TEST(RecordReader, TruncatedAndCorruptedRecordsNeverCrash) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 12; ++i) text += kDoc;
  for (const Compression& c : all_schemes()) {
    const Bytes good = encode(c, text);
    RecordReader reader;
    std::uint64_t total = 0;
    // The step grows with the length: the lengths 0 to 16 are all tried, then 18, 20 and so on.
    // Cuts fall densely where the headers are and thin out later, which keeps the loop short.
    for (std::size_t len = 0; len < good.size(); len += 1 + len / 16) {
      // A copy of exactly `len` bytes, so that reading too far leaves the vector instead of
      // quietly finding the rest of the good record.
      Bytes cut(good.begin(), good.begin() + len);
      auto r = reader.read_for_training(c, ChunkedPayload::whole(cut), nullptr, total);
      if (c.kind() == Compression::Kind::Snappy) {
        // Framing carries no total length: a cut at a chunk boundary reads as a shorter text.
        if (r) {
          // Whatever was decoded must be a prefix of the text: losing the tail is accepted, wrong
          // bytes are not.
          EXPECT_EQ(text.rfind(to_string(reader.decoded()), 0), 0u);
        }
      } else {
        EXPECT_FALSE(r) << "a truncated record decoded at " << len;
      }
    }
    // One to three bytes are overwritten per round. A random byte may equal the one it replaces,
    // so neither success nor failure can be expected, and the result is dropped: the test is that
    // the call returns. The chunk size stays within 1 to 64, as `scattered` needs it above zero.
    // The fixed seed makes each run repeat the same damage.
    for (int round = 0; round < 400; ++round) {
      Bytes bad = good;
      for (int f = 0; f < 1 + round % 3; ++f)
        bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
      Bytes buffer;
      (void)reader.read_for_training(c, scattered(bad, 1 + rng() % 64, buffer), nullptr, total);
    }
  }
}

TEST(RecordReader, DecodesJzRecordsThatReferToATrainedDictionary) {
  SharedDictionaryTrainer trainer;
  std::vector<std::string> docs;
  for (int i = 0; i < 200; ++i)
    docs.push_back(R"({"@t":"2026-12-17T18:00:)" + std::to_string(10 + i % 50) +
                   R"(Z","@mt":"Request {Path} took {Elapsed} ms","Path":"/api/orders/)" +
                   std::to_string(i) + R"(","Elapsed":)" + std::to_string(i * 3) +
                   R"(,"Application":"Shop.Web","Environment":"production"})");
  for (const auto& d : docs) trainer.trainer.observe_text(to_bytes(d));
  Bytes blob;
  ASSERT_TRUE(write_dictionary(trainer.trainer, 4096, 0, blob));
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict);
  // The same scheme object both encodes and decodes below: a record that refers to dictionary
  // entries can only be read with the dictionary it was written with.
  const Compression jz = Compression::jz(*dict);

  RecordReader reader;
  std::uint64_t total = 0, stored_total = 0;
  for (const auto& d : docs) {
    const Bytes stored = encode(jz, d);
    // Summed by hand to compare with `total`, which the reader grows by each decoded length across
    // the whole loop.
    stored_total += stored.size();
    Bytes buffer;
    ASSERT_TRUE(reader.read_for_training(jz, scattered(stored, 13, buffer), nullptr, total));
    EXPECT_EQ(to_string(reader.decoded()), d);
  }
  // The dictionary did its work: the stored records are smaller than the texts.
  EXPECT_LT(stored_total, total);
}

TEST(RecordReader, TrainingFormFeedsTheTrainer) {
  SharedDictionaryTrainer trainer;
  const Bytes stored = encode(Compression::snappy(), kDoc);
  RecordReader reader;
  // A start other than zero shows that the reader adds to the total: 5 + 3 * 128 = 389. The
  // trainer sees 384 bytes, the decoded text and not the shorter or longer stored form.
  std::uint64_t total = 5;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(reader.read_for_training(Compression::snappy(), ChunkedPayload::whole(stored),
                                         &trainer, total));
  EXPECT_EQ(total, 5 + 3 * kDoc.size());
  EXPECT_EQ(trainer.trainer.observed(), 3 * kDoc.size());
}

// Keeps a copy of each record, since the span passed to `append` only borrows its bytes.
// `fail_next` is not cleared by a failing call; it holds until the test resets it.
class FakeAppender final : public StableSpanAppender {
 public:
  std::vector<std::pair<u128, Bytes>> appended;
  bool fail_next = false;
  Result<void> append(u128 key, std::span<const std::uint8_t> encoded) override {
    if (fail_next) return fail(Error::generic("span full"));
    appended.emplace_back(key, Bytes(encoded.begin(), encoded.end()));
    return {};
  }
};

TEST(RecordReader, RewriteFormReencodesIntoTheNewSpan) {
  const Compression source = Compression::snappy();
  const Compression target = Compression::uncompressed();
  FakeAppender appender;
  RewriteSink sink(target, appender);
  RecordReader reader;
  const std::string texts[] = {kDoc, "{}", kDoc + kDoc};
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes stored = encode(source, texts[i]);
    ASSERT_TRUE(reader.read_for_rewrite(source, {i + 10, ChunkedPayload::whole(stored)}, sink));
  }
  ASSERT_EQ(appender.appended.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The keys 10, 11 and 12 differ from the positions 0 to 2, so a sink that numbered records
    // itself would be noticed.
    EXPECT_EQ(appender.appended[i].first, i + 10);
    auto text = uncompressed_payload_decode(appender.appended[i].second);
    ASSERT_TRUE(text);
    EXPECT_EQ(to_string(*text), texts[i]);
  }
  // The sink keeps the longest decoded text, not the sum: the texts are 128, 2 and 256 bytes long,
  // so 256 is expected.
  EXPECT_EQ(sink.max_decoded_len(), 2 * kDoc.size());

  appender.fail_next = true;
  const Bytes stored = encode(source, "{}");
  // The appender's own error has to reach the caller with its message unchanged.
  auto r = reader.read_for_rewrite(source, {1, ChunkedPayload::whole(stored)}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "span full");
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// A span reader over records laid out in a buffer: each record is one piece or split across
// two ranges with a frame gap between them, as a paged span stores a record that crosses a page.
class LaidOutSpan final : public StableSpanRecordSource {
 public:
  // Records at even positions stay in one piece and those at odd positions are split, so a scan
  // meets both forms in turn. A record of fewer than two bytes is not split, as one half would be
  // empty.
  LaidOutSpan(const Compression& c, const std::vector<std::string>& texts, std::uint64_t base)
      : base_(base) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Bytes stored = encode(c, texts[i]);
      bytes.insert(bytes.end(), 3, 0xEE);  // framing the scan never reads
      const std::size_t start = bytes.size();
      bytes.insert(bytes.end(), stored.begin(), stored.end());
      if (i % 2 == 0 || stored.size() < 2) {
        records_.push_back({i, {{start, start + stored.size()}}});
      } else {
        // Move the second half behind a gap.
        const std::size_t half = stored.size() / 2;
        // Ten stored bytes at 103 split after five: the gap takes 108..113 and the ranges are
        // 103..108 and 113..118. The gap goes in before the ranges are built because the second
        // one ends at `bytes.size()`. Earlier records lie in front of `start`, so their ranges
        // stay valid.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(start + half), 5, 0xDD);
        records_.push_back({i, {{start, start + half}, {start + half + 5, bytes.size()}}});
      }
    }
  }
  Bytes bytes;

  bool has_hit_map() const override { return false; }
  Result<std::optional<SpanRecordLocation>> next_hit_payload(
      std::vector<ChunkRange>& chunks) override {
    if (next_ == records_.size()) return std::optional<SpanRecordLocation>();
    const auto& [key, ranges] = records_[next_++];
    if (ranges.size() == 1)
      return SpanRecordLocation{
          // Only the piece form gets the base added; the split form below hands out its ranges as
          // they are, relative to `bytes`.
          key, SpanRecordLocation::Piece{base_ + ranges[0].start, ranges[0].size()}};
    chunks = ranges;
    return SpanRecordLocation{key, std::nullopt};
  }
  Result<std::optional<SpanRecordLocation>> next_hit_record(
      std::vector<ChunkRange>& chunks) override {
    // The interface demands this method, but with `has_hit_map()` false the scan takes its records
    // from `next_hit_payload`.
    return next_hit_payload(chunks);
  }

 private:
  std::uint64_t base_;
  std::vector<std::pair<u128, std::vector<ChunkRange>>> records_;
  std::size_t next_ = 0;
};

// Message lengths run from 0 to 29 * 70 = 2030 characters, so the records range from tiny ones to
// some beyond 1,024 bytes, and the last text is the longest, which the final check relies on.
TEST(RecordScanAndRewrite, EveryRecordOfASpanReachesTheNewSpanInOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i)
    texts.push_back(R"({"i":)" + std::to_string(i) + R"(,"msg":")" + std::string(i * 70, 'x') +
                    R"("})");
  for (const Compression& from : all_schemes()) {
    SCOPED_TRACE(static_cast<int>(from.kind()));
    LaidOutSpan span(from, texts, 8192);
    PayloadScan scan;
    // The base must be the one given to `LaidOutSpan`; with another, each piece would point to the
    // wrong bytes or outside the span.
    scan.start(span, span.bytes, 8192);
    const Compression to = Compression::snappy();
    FakeAppender appender;
    RewriteSink sink(to, appender);
    RecordReader reader;
    // An empty optional ends the loop and an error fails the test at once, so damage cannot pass
    // for the end of the span. Each record is moved into the reader before the next `step`.
    while (true) {
      auto record = scan.step();
      ASSERT_TRUE(record) << record.error().message();
      if (!*record) break;
      auto r = reader.read_for_rewrite(from, std::move(**record), sink);
      ASSERT_TRUE(r) << r.error().full_message();
    }
    ASSERT_EQ(appender.appended.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(appender.appended[i].first, i);
      Bytes decoded;
      // Decodes with the Snappy function directly and not through `RecordReader`, so the check of
      // the new span does not depend on the reader under test.
      ASSERT_TRUE(snappy_frame_decode(ChunkedPayload::whole(appender.appended[i].second), decoded));
      EXPECT_EQ(to_string(decoded), texts[i]);
    }
    EXPECT_EQ(sink.max_decoded_len(), texts.back().size());
  }
}

}  // namespace
}  // namespace oskel::bytes
