/*
 * Encodes sample documents, decodes them again through each payload entry point, and checks the
 * text handed to a consumer along with the codec counters that moved. A test usually goes from
 * encode to split, which lays the stored bytes out whole or in chunks, then to a decode call whose
 * lambda records what it was given. The counters are shared by the whole process, so expectations
 * rest on the difference between two Counts snapshots taken close around the decode. Scratch
 * buffers are often reused on purpose, so that leftovers from one record would show up in the
 * next. Later tests cover damaged input, cancellation, and selection by id, filter or pattern.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/json/tape.h"
#include "oskel/runtime/context.h"

#include <re2/re2.h>

namespace oskel::bytes {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the stored form of the text under the given codec. The check is EXPECT because gtest's
// ASSERT macros return without a value and so cannot be used in a function that returns Bytes;
// after a failure the caller still goes on with whatever was written to out.
Bytes encode(const Compression& c, std::string_view text) {
  Bytes out;
  EXPECT_TRUE(encode_record_payload(
      c, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out));
  return out;
}

// `stored` split into `pieces` chunks of a buffer, with gap bytes between them.
ChunkedPayload split(const Bytes& stored, std::size_t pieces, Bytes& buffer) {
  // One piece bypasses the buffer altogether: it is neither cleared nor filled, and the payload is
  // made straight from the stored bytes.
  if (pieces <= 1) return ChunkedPayload::whole(stored);
  buffer.clear();
  std::vector<ChunkRange> chunks;
  // Rounds up so that no bytes are left over. Ten stored bytes in 3 pieces give size 4 and chunks
  // of 4, 4 and 2, at buffer ranges 1-5, 6-10 and 11-13, ends excluded. Short input can give fewer
  // chunks than asked: 4 bytes in 3 pieces give size 2 and two chunks. Empty input gives size 0,
  // but the loop below then never starts.
  const std::size_t size = (stored.size() + pieces - 1) / pieces;
  for (std::size_t i = 0; i < stored.size(); i += size) {
    // The gap goes in before the range is recorded, so each range starts just past its '#'. A
    // decoder that read the buffer straight through, or was off by one at a chunk edge, would pick
    // up a '#' and fail the text comparison.
    buffer.push_back('#');
    const std::size_t n = std::min(size, stored.size() - i);
    chunks.push_back({buffer.size(), buffer.size() + n});
    buffer.insert(buffer.end(), stored.begin() + i, stored.begin() + i + n);
  }
  return ChunkedPayload::from_chunks(buffer, std::move(chunks));
}

// A snapshot of the read counters: records per scheme, then stored bytes and decoded bytes. now,
// since and the expected values in the tests fill it by position, so the field order must stay in
// step with them.
struct Counts {
  std::uint64_t unc, snappy, jz, compressed, uncompressed;
  static Counts now() {
    auto& m = CodecMetrics::get();
    return {m.read_record_uncompressed.load(), m.read_record_snappy.load(), m.read_record_jz.load(),
            m.read_bytes_compressed.load(), m.read_bytes_uncompressed.load()};
  }
  Counts since(const Counts& b) const {
    // Subtracts field by field, with the older snapshot as the argument. The fields are unsigned,
    // so swapping the two would wrap to huge numbers instead of going negative.
    return {unc - b.unc, snappy - b.snappy, jz - b.jz, compressed - b.compressed,
            uncompressed - b.uncompressed};
  }
};

// Later tests depend on this content: "Disk" must occur and "CPU" must not, and the Percent value
// must begin with 9 and have a second digit.
const std::string kDoc =
    R"({"@t":"2026-12-17T18:00:00Z","@mt":"Disk {Volume} is {Percent}% full","Volume":"/data","Percent":91})";

std::vector<Compression> codecs() {
  return {Compression::uncompressed(), Compression::snappy(),
          Compression::jz(JzDictionary::empty())};
}

TEST(PayloadDecode, SplitPayloadsDecodeLikeWholeOnesForEveryScheme) {
  PayloadDecodeScratch scratch;
  for (const Compression& c : codecs()) {
    const Bytes stored = encode(c, kDoc);
    for (std::size_t pieces : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.kind())) + "/" + std::to_string(pieces));
      Bytes buffer;
      std::string seen;
      auto r = decode_for_consumer(scratch, c, split(stored, pieces, buffer),
                                   [&](std::string_view text) -> Result<void> {
                                     // The text is only a view, so it is copied here and the
                                     // comparison after the call does not depend on how long the
                                     // decoder's memory stays valid.
                                     seen = text;
                                     return {};
                                   });
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(seen, kDoc);
    }
  }
}

// One scratch serves records of every scheme and of falling and rising lengths: each record
// reads as its own text (a short jz1 value after a long one keeps nothing of the long one's
// bytes), and the decoded bytes are counted by the text's length, not the buffer's.
TEST(PayloadDecode, AReusedScratchGivesEachRecordItsOwnTextAndCount) {
  PayloadDecodeScratch scratch;
  const std::string long_doc =
      R"({"@t":"2026-12-17T18:00:00Z","Note":")" + std::string(3000, 'x') + R"(","N":1})";
  const std::string short_doc = R"({"N":2})";
  const Compression jz = Compression::jz(JzDictionary::empty());
  struct Case {
    Compression codec;
    const std::string* doc;
    std::size_t pieces;
  };
  // The order of the rows is the point of the test. The first decodes 3045 bytes and the second
  // only 7 with the same codec and scratch, so stale bytes or a count taken from the earlier
  // length would show at once. Later rows switch scheme and chunking while lengths rise and fall.
  const Case cases[] = {
      {jz, &long_doc, 1},
      {jz, &short_doc, 1},
      {Compression::snappy(), &long_doc, 1},
      {jz, &short_doc, 3},
      {Compression::uncompressed(), &short_doc, 1},
      {jz, &kDoc, 1},
      {Compression::uncompressed(), &long_doc, 3},
      {jz, &long_doc, 2},
      {jz, &short_doc, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.codec.kind())) + "/" +
                 std::to_string(c.doc->size()) + "/" + std::to_string(c.pieces));
    const Bytes stored = encode(c.codec, *c.doc);
    Bytes buffer;
    std::string seen;
    // Taken after encoding, so that the difference covers the decode call alone.
    const Counts before = Counts::now();
    auto r = decode_for_consumer(scratch, c.codec, split(stored, c.pieces, buffer),
                                 [&](std::string_view text) -> Result<void> {
                                   seen = text;
                                   return {};
                                 });
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(seen, *c.doc);
    const Counts d = Counts::now().since(before);
    EXPECT_EQ(d.compressed, stored.size());
    // Compressed schemes produce new text, so its length is what counts. The uncompressed scheme
    // counts output only if chunks had to be joined, and then by the stored size, which is larger
    // than the document.
    if (c.codec.kind() != Compression::Kind::Uncompressed) {
      EXPECT_EQ(d.uncompressed, c.doc->size());
    } else {
      EXPECT_EQ(d.uncompressed, c.pieces == 1 ? 0u : stored.size());
    }
  }
}

TEST(PayloadDecode, CountsRecordsAndBytes) {
  PayloadDecodeScratch scratch;
  auto ok = [](std::string_view) -> Result<void> { return {}; };
  const Bytes unc = encode(Compression::uncompressed(), kDoc);
  Bytes buffer;
  struct Case {
    Compression codec;
    std::size_t pieces;
    Counts want;
  };
  const Bytes snappy = encode(Compression::snappy(), kDoc);
  const Bytes jz = encode(Compression::jz(JzDictionary::empty()), kDoc);
  const Case cases[] = {
      // One chunk: decoded in place, nothing gathered into the output buffer.
      {Compression::uncompressed(), 1, {1, 0, 0, unc.size(), 0}},
      // Three chunks: the gathered stored bytes, CRC included, are the output.
      {Compression::uncompressed(), 3, {1, 0, 0, unc.size(), unc.size()}},
      {Compression::snappy(), 1, {0, 1, 0, snappy.size(), kDoc.size()}},
      {Compression::snappy(), 3, {0, 1, 0, snappy.size(), kDoc.size()}},
      {Compression::jz(JzDictionary::empty()), 3, {0, 0, 1, jz.size(), kDoc.size()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.codec.kind())) + "/" + std::to_string(c.pieces));
    // Encodes afresh, while the expected sizes come from the encodings made above the table. The
    // comparison therefore needs the encoder to give the same length for the same text.
    const Bytes stored = encode(c.codec, kDoc);
    const Counts before = Counts::now();
    ASSERT_TRUE(decode_for_consumer(scratch, c.codec, split(stored, c.pieces, buffer), ok));
    const Counts d = Counts::now().since(before);
    EXPECT_EQ(d.unc, c.want.unc);
    EXPECT_EQ(d.snappy, c.want.snappy);
    EXPECT_EQ(d.jz, c.want.jz);
    EXPECT_EQ(d.compressed, c.want.compressed);
    EXPECT_EQ(d.uncompressed, c.want.uncompressed);
  }
}

// A tally holds the counts of many decodes (a damaged one included) until it is published, and
// then moves the shared counters by exactly what decoding each record on its own would have.
TEST(PayloadDecode, TallyPublishesTheSameTotalsAsCountingEachRecord) {
  struct Rec {
    Compression codec;
    std::size_t pieces;
    bool damaged;
  };
  const Rec recs[] = {
      {Compression::uncompressed(), 1, false}, {Compression::uncompressed(), 3, false},
      {Compression::snappy(), 1, false},       {Compression::snappy(), 3, false},
      {Compression::snappy(), 1, true},        {Compression::jz(JzDictionary::empty()), 2, false},
  };
  // Runs the same records down either of two paths: a null tally picks the overloads that move the
  // shared counters directly, otherwise the counts collect in the tally. The scratch is local, so
  // both runs start from the same state.
  auto run = [&](PayloadDecodeTally* tally) {
    PayloadDecodeScratch scratch;
    Bytes buffer;
    for (const Rec& r : recs) {
      Bytes stored = encode(r.codec, kDoc);
      if (r.damaged)
        for (auto& b : stored) b ^= 0x5A;
      const ChunkedPayload payload = split(stored, r.pieces, buffer);
      auto d = tally ? decode_record_payload(scratch, r.codec, payload, *tally)
                     : decode_record_payload(scratch, r.codec, payload);
      EXPECT_EQ(d.has_value(), !r.damaged);
      // A damaged record has no text or bytes to count, yet it still appears in the record totals,
      // because decode_record_payload counts the record itself. Bytes are added only by the
      // separate count_decoded_bytes call below.
      if (!d) continue;
      EXPECT_EQ(d->text, kDoc);
      if (tally) {
        count_decoded_bytes(scratch, *d, *tally);
      } else {
        count_decoded_bytes(scratch, *d);
      }
    }
  };
  const Counts start = Counts::now();
  run(nullptr);
  const Counts each = Counts::now().since(start);
  // Six records: two uncompressed, three snappy with the damaged one among them, and one jz. This
  // confirms the baseline before the tally is compared with it.
  ASSERT_EQ(each.unc + each.snappy + each.jz, std::size(recs));

  PayloadDecodeTally tally;
  const Counts before = Counts::now();
  run(&tally);
  EXPECT_EQ(tally.records(), std::size(recs));
  const Counts held = Counts::now().since(before);
  // Unsigned differences cannot cancel each other short of wrapping round, so one zero sum shows
  // that none of the five counters moved while the tally held the counts.
  EXPECT_EQ(held.unc + held.snappy + held.jz + held.compressed + held.uncompressed, 0u);
  tally.publish();
  // Publishing also empties the tally, so the same records cannot be added a second time when it
  // goes out of scope.
  EXPECT_EQ(tally.records(), 0u);
  const Counts batch = Counts::now().since(before);
  EXPECT_EQ(batch.unc, each.unc);
  EXPECT_EQ(batch.snappy, each.snappy);
  EXPECT_EQ(batch.jz, each.jz);
  EXPECT_EQ(batch.compressed, each.compressed);
  EXPECT_EQ(batch.uncompressed, each.uncompressed);

  // A moved tally counts once, when the last holder goes away.
  const Counts again = Counts::now();
  {
    PayloadDecodeTally first;
    run(&first);
    PayloadDecodeTally second(std::move(first));
    EXPECT_EQ(first.records(), 0u);
    EXPECT_EQ(second.records(), std::size(recs));
  }
  // Must be read after the block has closed, since no publish call is made there: the destruction
  // of the tallies moves the counters. Had the moved-from one kept its counts, these differences
  // would be twice the expected values.
  const Counts moved = Counts::now().since(again);
  EXPECT_EQ(moved.snappy, each.snappy);
  EXPECT_EQ(moved.compressed, each.compressed);
  EXPECT_EQ(moved.uncompressed, each.uncompressed);
}

TEST(PayloadDecode, CorruptRecordsAreCountedButNotConsumed) {
  for (const Compression& c : codecs()) {
    SCOPED_TRACE(static_cast<int>(c.kind()));
    PayloadDecodeScratch scratch;
    // Warm the scratch so that the failure has buffers to release.
    ASSERT_TRUE(decode_for_consumer(scratch, c, ChunkedPayload::whole(encode(c, kDoc)),
                                    [](std::string_view) -> Result<void> { return {}; }));
    Bytes stored = encode(c, kDoc);
    for (auto& b : stored) b ^= 0x5A;  // every byte damaged: no scheme accepts it
    Bytes buffer;
    // Only the first pass begins with warmed buffers. The second starts from the scratch that the
    // first failure emptied, and feeds the damage in as chunks.
    for (std::size_t pieces : {1, 3}) {
      const Counts before = Counts::now();
      bool called = false;
      auto r = decode_for_consumer(scratch, c, split(stored, pieces, buffer),
                                   [&](std::string_view) -> Result<void> {
                                     called = true;
                                     return {};
                                   });
      EXPECT_FALSE(r);
      EXPECT_FALSE(called);
      const Counts d = Counts::now().since(before);
      // The failed record counts once, under whichever scheme it was read as, while both byte
      // counters stay still because bytes are added only after a successful decode.
      EXPECT_EQ(d.unc + d.snappy + d.jz, 1u);
      EXPECT_EQ(d.compressed, 0u);
      EXPECT_EQ(d.uncompressed, 0u);
      // Capacity is checked rather than size, because a buffer that was merely cleared would have
      // size 0 and still hold its memory.
      EXPECT_FALSE(scratch.snappy.has_value());
      EXPECT_EQ(scratch.output.capacity(), 0u);
      EXPECT_EQ(scratch.gather.capacity(), 0u);
    }
    // Truncated stored bytes: an error, never a crash.
    const Bytes good = encode(c, kDoc);
    // Tries every proper prefix, from no bytes at all up to one byte short. An error is accepted
    // for any scheme; only a success is examined further.
    for (std::size_t n = 0; n < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = decode_for_consumer(scratch, c, ChunkedPayload::whole(cut),
                                   [](std::string_view) -> Result<void> { return {}; });
      if (r) {
        EXPECT_EQ(c.kind(), Compression::Kind::Snappy) << n;  // a framed stream may end early
      }
    }
  }
}

// A payload stored whole decodes in place as its chunked form does, for every scheme:
// the same text or the same error, the same counts, and a failure releases the same buffers;
// intact, damaged and cut at every length.
TEST(PayloadDecode, AWholePayloadDecodesInPlaceAsItsChunkedFormDoes) {
  for (const Compression& c : codecs()) {
    SCOPED_TRACE(static_cast<int>(c.kind()));
    const Bytes good = encode(c, kDoc);
    // Index 0 is the intact payload, index 1 has every byte damaged, and index 2 + n holds the
    // first n bytes. A failure traced at index 12 is therefore the 10-byte prefix.
    std::vector<Bytes> inputs{good, good};
    for (auto& b : inputs[1]) b ^= 0x5A;
    for (std::size_t n = 0; n < good.size(); ++n)
      inputs.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& stored = inputs[i];
      // Each form gets its own new scratch and tally for every input, so neither can profit from
      // buffers or counts left by the other or by an earlier input.
      PayloadDecodeScratch in_place_scratch;
      PayloadDecodeScratch chunked_scratch;
      PayloadDecodeTally in_place_tally;
      PayloadDecodeTally chunked_tally;
      // Passing the bytes directly selects the in-place overload, while the call after it wraps
      // the same bytes in a ChunkedPayload.
      auto in_place = decode_record_payload(in_place_scratch, c, stored, in_place_tally);
      auto chunked =
          decode_record_payload(chunked_scratch, c, ChunkedPayload::whole(stored), chunked_tally);
      ASSERT_EQ(in_place.has_value(), chunked.has_value());
      if (in_place) {
        EXPECT_EQ(in_place->text, chunked->text);
        EXPECT_EQ(in_place->stored_len, chunked->stored_len);
        count_decoded_bytes(in_place_scratch, *in_place, in_place_tally);
        count_decoded_bytes(chunked_scratch, *chunked, chunked_tally);
      } else {
        EXPECT_EQ(in_place.error().full_message(), chunked.error().full_message());
        EXPECT_EQ(in_place_scratch.output.capacity(), 0u);
        EXPECT_EQ(in_place_scratch.gather.capacity(), 0u);
      }
      const Counts before = Counts::now();
      // The tallies are published one at a time, each against its own baseline, because both feed
      // the same shared counters. After a failed decode they hold a record but no bytes, and that
      // has to match as well.
      in_place_tally.publish();
      const Counts in_place_counts = Counts::now().since(before);
      const Counts middle = Counts::now();
      chunked_tally.publish();
      const Counts chunked_counts = Counts::now().since(middle);
      EXPECT_EQ(in_place_counts.unc, chunked_counts.unc);
      EXPECT_EQ(in_place_counts.snappy, chunked_counts.snappy);
      EXPECT_EQ(in_place_counts.jz, chunked_counts.jz);
      EXPECT_EQ(in_place_counts.compressed, chunked_counts.compressed);
      EXPECT_EQ(in_place_counts.uncompressed, chunked_counts.uncompressed);
    }
  }
}

TEST(PayloadDecode, EmptySnappyPayloadHandsOverAnEmptyText) {
  PayloadDecodeScratch scratch;
  // The optional tells a consumer that was called with empty text from one that was never called;
  // a plain string would be empty in both cases.
  std::optional<std::string> seen;
  ASSERT_TRUE(decode_for_consumer(scratch, Compression::snappy(),
                                  ChunkedPayload::whole(encode(Compression::snappy(), "")),
                                  [&](std::string_view text) -> Result<void> {
                                    seen = std::string(text);
                                    return {};
                                  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "");
}

runtime::TaskDescriptor task_descriptor() {
  runtime::TaskDescriptor d;
  d.task_id = runtime::TaskId{1};
  return d;
}

// A filter that turns every document down and counts how often it was asked, so the test can tell
// a rejection from a filter that was never consulted.
struct RejectAll {
  int calls = 0;
  bool test(std::optional<u128>, std::string_view) {
    ++calls;
    return false;
  }
};
struct AcceptAll {
  bool test(std::optional<u128>, std::string_view) { return true; }
};

TEST(PayloadDecode, DimensionSearchSkipsRejectedDocumentsButCountsTheirBytes) {
  auto ctx = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task(ctx, task_descriptor());
  PayloadDecodeScratch scratch;
  const Bytes stored = encode(Compression::snappy(), kDoc);
  int consumed = 0;
  auto consumer = [&](std::string_view) -> Result<void> {
    ++consumed;
    return {};
  };
  RejectAll reject;
  const Counts before = Counts::now();
  ASSERT_TRUE(decode_for_dimension_search(scratch, Compression::snappy(),
                                          ChunkedPayload::whole(stored), u128{5}, task, &reject,
                                          consumer));
  EXPECT_EQ(reject.calls, 1);
  EXPECT_EQ(consumed, 0);
  // The filter needs the decoded text to judge it, so the full decoded length is counted although
  // the consumer never ran. A rejection is no error either: the call above still returned success.
  EXPECT_EQ(Counts::now().since(before).uncompressed, kDoc.size());
  AcceptAll accept;
  ASSERT_TRUE(decode_for_dimension_search(scratch, Compression::snappy(),
                                          ChunkedPayload::whole(stored), std::nullopt, task,
                                          &accept, consumer));
  // A null filter means that every document is accepted. The filter type is spelled out because it
  // cannot be deduced from nullptr.
  ASSERT_TRUE(decode_for_dimension_search<AcceptAll>(scratch, Compression::snappy(),
                                                     ChunkedPayload::whole(stored), std::nullopt,
                                                     task, nullptr, consumer));
  EXPECT_EQ(consumed, 2);

  // A cancelled unit of work stops the step before the consumer.
  auto cancelled = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext stopped(cancelled, task_descriptor());
  // Cancelled after the task context was built, so the task has to notice a later change in its
  // runtime context instead of relying on the state at construction.
  cancelled.token().cancel();
  auto r = decode_for_json_records(scratch, Compression::snappy(), ChunkedPayload::whole(stored),
                                   stopped, consumer);
  EXPECT_FALSE(r);
  EXPECT_EQ(consumed, 2);
}

// A stand-in for the regular-expression engine: a plain substring search.
struct Contains {
  std::string needle;
  // Static and with the text first, the same call shape as RE2::PartialMatch, so the decode
  // template can take either type as its pattern.
  static bool PartialMatch(std::string_view text, const Contains& p) {
    return text.find(p.needle) != std::string_view::npos;
  }
};

TEST(PayloadDecode, WriteTransactionSelectsByIdBoundsAndPattern) {
  const Contains disk{"Disk"};
  const Contains cpu{"CPU"};
  struct Case {
    u128 id;
    IdBound lower, upper;
    const Contains* pattern;
    bool selected;
  };
  // Bounds and pattern must all accept the record, and a null pattern accepts any text. Id 5
  // passes when 5 is included on both sides but fails an excluded 5 on either side. The last row
  // uses the largest 128-bit id, which would go wrong if ids were compared as signed numbers.
  const Case cases[] = {
      {5, IdBound::included(5), IdBound::included(5), nullptr, true},
      {5, IdBound::excluded(5), IdBound::unbounded(), nullptr, false},
      {5, IdBound::unbounded(), IdBound::excluded(5), nullptr, false},
      {4, IdBound::included(5), IdBound::unbounded(), nullptr, false},
      {9, IdBound::unbounded(), IdBound::unbounded(), &disk, true},
      {9, IdBound::unbounded(), IdBound::unbounded(), &cpu, false},
      {~u128{0}, IdBound::excluded(0), IdBound::unbounded(), &disk, true},
  };
  const Bytes stored = encode(Compression::uncompressed(), kDoc);
  PayloadDecodeScratch scratch;
  for (const auto& c : cases) {
    // The outer optional records that the consumer was called, the inner one whether it got a
    // document. Unlike the dimension search, this step calls the consumer for rejected records
    // too, with the id and no text.
    std::optional<std::optional<std::string>> handed;
    ASSERT_TRUE(decode_for_write_transaction(
        scratch, Compression::uncompressed(), ChunkedPayload::whole(stored), c.id, c.lower, c.upper,
        c.pattern, [&](u128 id, std::optional<std::string_view> doc) -> Result<void> {
          EXPECT_EQ(id, c.id);
          // The conditional has type optional<string> in both cases, so a missing document still
          // fills the outer optional with an empty inner one. Assigning a bare nullopt would clear
          // the outer one, and the call would look as if it had never happened.
          handed = doc ? std::optional<std::string>(std::string(*doc)) : std::nullopt;
          return {};
        }));
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->has_value(), c.selected);
    if (c.selected) {
      EXPECT_EQ(**handed, kDoc);
    }
  }
}

TEST(PayloadDecode, RealPatternEngineAndJsonScanner) {
  const Bytes stored = encode(Compression::snappy(), kDoc);
  PayloadDecodeScratch scratch;
  re2::RE2::Options options;
  options.set_max_mem(1 << 20);
  // The document holds "Percent":91, so a 9 followed by a digit matches in the middle of the text,
  // while the second pattern wants a 1 right after the colon and finds none.
  const re2::RE2 full(R"("Percent":9\d)", options);
  const re2::RE2 none(R"("Percent":1\d)", options);
  for (const re2::RE2* p : {&full, &none}) {
    bool selected = false;
    ASSERT_TRUE(decode_for_write_transaction(
        scratch, Compression::snappy(), ChunkedPayload::whole(stored), u128{1},
        IdBound::unbounded(), IdBound::unbounded(), p,
        [&](u128, std::optional<std::string_view> doc) -> Result<void> {
          selected = doc.has_value();
          return {};
        }));
    EXPECT_EQ(selected, p == &full);
  }

  json::JsonScanner scanner;
  // Starts out false, so a step that succeeds without ever calling the consumer fails the test as
  // well.
  bool scanned_object = false;
  ASSERT_TRUE(decode_for_series_columns(
      scratch, Compression::snappy(), ChunkedPayload::whole(stored), scanner,
      [&](const json::ScannedJsonText& text) -> Result<void> {
        // Having a tape is not enough: the scan must not have failed, and its length must equal
        // the whole document, which rules out a scan over part of the text or over the larger
        // stored form.
        scanned_object = text.tape != nullptr && !text.failed() && text.length == kDoc.size();
        return {};
      }));
  EXPECT_TRUE(scanned_object);
}

}  // namespace
}  // namespace oskel::bytes
