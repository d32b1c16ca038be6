/*
 * Follows the path from a file's meta records to a working codec: a scheme is read from the
 * records, turned into a Compression and used to encode and decode payloads. The writing side goes
 * through CompressionChoice and FileMetaValues, whose encoded bytes are fed back to the same
 * readers. Jz cases first train a dictionary and serialise it with write_dictionary, because a
 * choice built by jz_dictionary needs the finished blob. Later tests cut payloads short, check the
 * metric descriptor tables by position and hand random bytes to the parsers and decoders.
 */
#include "oskel/bytes/persistent/compression/compression.h"

#include <gtest/gtest.h>

#include <random>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::to_bytes;
using testing::to_string;

// Puts an unrelated record (tag 1, length 2, "xx") in front of the compression record, so a reader
// has to step over it by its length to find the value. The value then starts at byte 4 + 4 + 2 + 4
// + 4 = 18.
Bytes meta_with(const Bytes& value) {
  return ByteWriter()
      .u32(1)
      .u32(2)
      .str("xx")
      .u32(kCompressionMetaTag)
      .u32(static_cast<std::uint32_t>(value.size()))
      .raw(value)
      .take();
}

TEST(CompressionScheme, ReadMetaTable) {
  using K = CompressionScheme::Kind;
  EXPECT_EQ(CompressionScheme::read_meta({})->kind, K::Snappy);
  // A well-formed record with another tag and an empty value counts as no compression record, so
  // the default applies. An empty value under the compression tag is an error instead, as the
  // table below shows.
  EXPECT_EQ(CompressionScheme::read_meta(ByteWriter().u32(5).u32(0).take())->kind, K::Snappy);
  // Bytes after the kind are tolerated for the two kinds that carry no dictionary: one extra byte
  // here, two in the next check.
  EXPECT_EQ(CompressionScheme::read_meta(meta_with({0x01, 0xFF}))->kind, K::Uncompressed);
  EXPECT_EQ(CompressionScheme::read_meta(meta_with({0x02, 0x00, 0x00}))->kind, K::Snappy);
  auto jz = CompressionScheme::read_meta(meta_with({0x03, 9, 8}));
  ASSERT_TRUE(jz.has_value());
  EXPECT_EQ(jz->kind, K::Jz);
  // The range is relative to the whole meta buffer, not to the value: the value starts at 18, its
  // kind byte takes one, and the dictionary's two bytes begin at 19.
  EXPECT_EQ(jz->dictionary, (MetaValueRange{19, 2}));

  struct Bad {
    Bytes meta;
    std::string message;
    // Left empty when the failure has no lower cause to compare, as for the three-byte input that
    // ends before a full tag and length.
    std::string cause;
  } bad[] = {
      {Bytes(3, 0), "the reader contains an incomplete header", ""},
      {meta_with({}), "a meta value is invalid", "the compression scheme is empty"},
      {meta_with({0x03}), "a meta value is invalid",
       "the jz1 compression scheme doesn't carry a dictionary"},
      {meta_with({0x04}), "a meta value is invalid", "unrecognized compression kind 4"},
      {meta_with({0x00}), "a meta value is invalid", "unrecognized compression kind 0"},
  };
  for (const auto& b : bad) {
    auto r = CompressionScheme::read_meta(b.meta);
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
    if (!b.cause.empty()) {
      ASSERT_TRUE(r.error().cause().has_value());
      EXPECT_EQ(r.error().cause()->message(), b.cause);
      // The scheme came from the file: the file is damaged.
      EXPECT_EQ(r.error().to_error().root().category(), ErrorCategory::kCorruption);
    }
  }
  // 0x03 followed by one byte reaches the dictionary loader, which finds it truncated.
  auto one = Compression::from_file_meta(meta_with({0x03, 0x07}));
  // The optional must be known to hold an error before the lines below ask for it.
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), FileMetaError::Kind::InvalidValue);
  EXPECT_EQ(one.error().cause()->full_message(),
            "jz failed to reading dictionary hitmap length: the input has been truncated");
}

TEST(CompressionChoice, WriteMetaRoundTrips) {
  struct Case {
    CompressionChoice choice;
    Compression::Kind kind;
  } cases[] = {
      {CompressionChoice::uncompressed(), Compression::Kind::Uncompressed},
      {CompressionChoice::snappy(), Compression::Kind::Snappy},
  };
  for (const auto& c : cases) {
    FileMetaValues values;
    ASSERT_TRUE(c.choice.write_meta(values).has_value());
    Bytes meta = values.encode();
    // Four bytes of tag, four of length and a single kind byte, with no dictionary behind it.
    EXPECT_EQ(meta.size(), 9u);
    EXPECT_EQ(Compression::from_file_meta(meta)->kind(), c.kind);
  }
  // A ready dictionary comes back byte for byte.
  DictionaryTrainer t;
  // The same document is observed repeatedly so that its text is worth a place in the dictionary;
  // the trained case below must feed identical input for its bytes to match this blob.
  for (int i = 0; i < 5; ++i)
    t.observe_text(to_bytes("{\"Application\":\"Billing\",\"Env\":\"Prod\"}"));
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1000, 0, blob).has_value());
  FileMetaValues values;
  ASSERT_TRUE(CompressionChoice::snappy().write_meta(values).has_value());
  ASSERT_TRUE(CompressionChoice::jz_dictionary(blob).write_meta(values).has_value());  // replaces
  // Setting the scheme twice leaves one record. A second one under the same tag would leave the
  // reader to choose between snappy and jz.
  EXPECT_EQ(values.size(), 1u);
  Bytes meta = values.encode();
  auto scheme = CompressionScheme::read_meta(meta);
  ASSERT_EQ(scheme->kind, CompressionScheme::Kind::Jz);
  // Comparing up to the end of the meta works because the jz record is the only one, so nothing
  // follows its dictionary.
  EXPECT_EQ(Bytes(meta.begin() + scheme->dictionary.offset, meta.end()), blob);

  // A trained choice writes the trainer's dictionary.
  auto shared = std::make_shared<SharedDictionaryTrainer>();
  for (int i = 0; i < 5; ++i)
    shared->trainer.observe_text(to_bytes("{\"Application\":\"Billing\",\"Env\":\"Prod\"}"));
  FileMetaValues trained;
  ASSERT_TRUE(
      CompressionChoice::jz_trained(shared, 1 << 16, std::nullopt).write_meta(trained).has_value());
  // The expected value is kind byte 3 followed by the blob from above. The shared trainer saw the
  // same five documents, so it has to produce the same dictionary although the numeric arguments
  // differ.
  EXPECT_EQ(*trained.get(kCompressionMetaTag), [&] {
    Bytes v = {3};
    v.insert(v.end(), blob.begin(), blob.end());
    return v;
  }());
}

TEST(Compression, ForSchemeParsesOnceAndAllCodecsRoundTrip) {
  const std::string doc = "{\"@t\":\"2024-01-01\",\"@mt\":\"Started {App}\",\"App\":\"Billing\"}";
  DictionaryTrainer t;
  for (int i = 0; i < 6; ++i) t.observe_text(to_bytes(doc));
  FileMetaValues values;
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1000, 0, blob).has_value());
  ASSERT_TRUE(CompressionChoice::jz_dictionary(blob).write_meta(values).has_value());
  Bytes meta = values.encode();

  // Held as a modifiable local because for_scheme updates it: the first call turns Jz into
  // JzParsed, and the second call starts from that state.
  auto scheme = *CompressionScheme::read_meta(meta);
  auto first = Compression::for_scheme(meta, scheme);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(scheme.kind, CompressionScheme::Kind::JzParsed);
  auto second = Compression::for_scheme(meta, scheme);
  ASSERT_TRUE(second.has_value());
  // Comparing addresses rather than contents shows that both results use the same fragment storage
  // and the second call made no new copy.
  EXPECT_EQ(first->dictionary().fragments.data(), second->dictionary().fragments.data());
  EXPECT_EQ(first->dictionary().fragments.size(), second->dictionary().fragments.size());
  EXPECT_EQ(first->dictionary().hit_map.size(), second->dictionary().hit_map.size());
  EXPECT_EQ(first->dictionary().bucket_count, second->dictionary().bucket_count);

  const Bytes text = to_bytes(doc);
  for (const Compression& c : {Compression::uncompressed(), Compression::snappy(), *second}) {
    Bytes stored;
    DictionaryTrainer observer;
    ASSERT_TRUE(encode_record_payload(c, text, stored, &observer).has_value());
    // The observer is new for each codec, so its count starts from zero. It counts the plain text
    // length, not the stored length, even when the codec leaves the text uncompressed.
    EXPECT_EQ(observer.observed(), text.size());
    // The counter is shared by the whole process, so only the difference is meaningful. It is
    // sampled after encoding and checked before the split decode below, which would otherwise be
    // counted as well.
    const auto before = CodecMetrics::get().read_bytes_compressed.load();
    Bytes back;
    ASSERT_TRUE(c.decode(ChunkedPayload::whole(stored), back).has_value());
    EXPECT_EQ(to_string(back), doc);
    EXPECT_EQ(CodecMetrics::get().read_bytes_compressed.load() - before, stored.size());
    // The same payload split in two pieces.
    if (stored.size() > 3) {
      Bytes split;
      // The pairs are begin and end offsets: a stored payload of 20 bytes gives 0 to 3 and 3 to
      // 20. The cut falls near the front, so a decoder has to carry its state from one piece to
      // the next.
      ASSERT_TRUE(c.decode(ChunkedPayload::from_chunks(stored, {{0, 3}, {3, stored.size()}}), split)
                      .has_value());
      EXPECT_EQ(to_string(split), doc);
    }
  }
  // Jz compresses this document against its own dictionary.
  Bytes jz_stored;
  ASSERT_TRUE(encode_record_payload(*second, text, jz_stored).has_value());
  // The document is 57 bytes long and the division rounds down to 28, so at most 27 stored bytes
  // pass.
  EXPECT_LT(jz_stored.size(), text.size() / 2);
}

TEST(Compression, CorruptPayloadsAreErrors) {
  const Bytes text = to_bytes("{\"a\":\"some text here\",\"b\":12345}");
  for (const Compression& c : {Compression::uncompressed(), Compression::snappy(),
                               Compression::jz(JzDictionary::empty())}) {
    Bytes stored;
    ASSERT_TRUE(encode_record_payload(c, text, stored).has_value());
    // Tries each proper prefix, from the empty payload to one byte short of the full length.
    for (std::size_t cut = 0; cut < stored.size(); ++cut) {
      Bytes back;
      auto r =
          c.decode(ChunkedPayload::whole(std::span<const std::uint8_t>(stored).first(cut)), back);
      // Fails only if a shortened payload decodes to the complete original text. An error passes,
      // and so does a successful decode with a different result.
      EXPECT_FALSE(r.has_value() && to_string(back) == to_string(text)) << cut;
    }
  }
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

TEST(CodecMetrics, NamesKindsAndDescriptions) {
  auto read = CodecMetrics::descriptors();
  // The size is asserted first because the checks below index by position; the order of the table
  // is therefore part of what is tested.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0].name, "READ_BYTES_COMPRESSED");
  EXPECT_EQ(read[4].name, "READ_RECORD_JZ");
  EXPECT_EQ(read[4].description, "The number of JSON-aware compressed records read.");
  auto decision = CompressDecisionMetrics::descriptors();
  ASSERT_EQ(decision.size(), 12u);
  EXPECT_EQ(decision[0].name, "STREAM_COMPRESS_BUILDER_FALLBACK_NO_TRAINER");
  EXPECT_EQ(decision[8].name, "DOCS_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE");
  EXPECT_EQ(decision[8].description,
            "A new file used fallback compression because the estimated dictionary coverage is too "
            "small.");
  EXPECT_EQ(decision[11].name, "DOCS_COMPRESS_BUILDER_JZ");
  for (const auto& d : decision) EXPECT_EQ(d.kind, runtime::MetricKind::kCounter);
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Random bytes given to every reader of stored bytes: an error or a result, never a crash or a
// read outside the input (the sanitizers watch).
TEST(Compression, RandomBytesToEveryReader) {
  // The fixed seed makes the sequence the same in each run, so a failing input can be reproduced.
  std::mt19937 rng(21);
  DictionaryTrainer t;
  for (int i = 0; i < 8; ++i)
    t.observe_text(to_bytes("{\"a\":\"some text here\",\"b\":12345,\"c\":[1,2]}"));
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 1000, 0, blob).has_value());
  auto dict = *load_dictionary(blob);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 63, so empty input is covered too.
    Bytes junk(rng() % 64);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // About half of the non-empty inputs get a first byte of 0x88, 0x89 or 0x8A, while the rest
    // keep a fully random one. The emptiness test comes first because junk[0] doesn't exist in an
    // empty buffer.
    if (!junk.empty() && rng() % 2) junk[0] = static_cast<std::uint8_t>(0x88 | (rng() % 3));
    Bytes out;
    (void)jz_decode(junk, dict, out);
    (void)jz_scan_length(dict, junk);
    (void)load_dictionary(junk);
    (void)snappy_frame_decode(ChunkedPayload::whole(junk), out);
    // With at least three bytes, the split after the first byte leaves two or more for the second
    // piece.
    if (junk.size() > 2) {
      (void)snappy_frame_decode(ChunkedPayload::from_chunks(junk, {{0, 1}, {1, junk.size()}}), out);
    }
    (void)CompressionScheme::read_meta(junk);
    (void)Compression::from_file_meta(junk);
    (void)FileMetaValues::parse(junk);
    DiskMap4View view(junk);
    (void)view.values(static_cast<std::uint32_t>(rng()));
    (void)view.values(0);
    JzDictionary d2;
    // Random bytes that happen to load as a dictionary are also searched, so damage that gets past
    // the loader is still exercised by a lookup.
    if (auto loaded = load_dictionary(junk))
      (void)loaded->find(junk, static_cast<std::uint32_t>(rng()));
  }
}

}  // namespace
}  // namespace oskel::bytes
