/*
 * Feeds encoded JSON index definitions to the decoder and checks what it appends to the output,
 * what it counts and what it returns. Payloads come either from the library's own encoder or are
 * built byte by byte, so the stored layout is checked independently of that encoder. Two kinds of
 * bad input are kept apart: a readable payload with an unusable definition is counted and skipped,
 * while a payload that cannot be decoded is an error.
 */
#include "oskel/bytes/store/stream/index/stored_index_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/crc32c.h"

namespace oskel::bytes {
namespace {

using Bytes = std::vector<std::uint8_t>;
using value::IndexDefinitionMetrics;
using value::StoredIndexDefinition;

// A fatal assertion cannot be used in a function that returns a value, so a failed encode is
// recorded and the bytes are returned anyway.
Bytes encode(const Compression& c, std::string_view text) {
  Bytes out;
  EXPECT_TRUE(encode_record_payload(
      c, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out));
  return out;
}

constexpr std::string_view kGood =
    R"({"object":"stream","kind":"hashmap4","encoding":"murmur3","expr":"RequestPath"})";
// Kind names are matched by case: "Bitmap" is unknown here, while "bitmap" decodes in the Snappy
// chunk test below.
constexpr std::string_view kBadKind = R"({"kind":"Bitmap","encoding":"boolean","expr":"x"})";

TEST(StoredIndexDefinitionTest, EveryPayloadScheme) {
  const Compression codecs[] = {Compression::uncompressed(), Compression::snappy(),
                                Compression::jz(JzDictionary::empty())};
  for (const Compression& c : codecs) {
    PayloadDecodeScratch scratch;
    std::vector<StoredIndexDefinition> out;
    // The counters run on through the whole process, so a fresh baseline is taken for each codec.
    const uint64_t records_before = CodecMetrics::get().read_bytes_compressed.load();
    const uint64_t invalid_before = IndexDefinitionMetrics::get().invalid.load();
    const uint64_t kind_before = IndexDefinitionMetrics::get().unknown_kind.load();
    ASSERT_TRUE(decode_stored_index_definition(scratch, c, ChunkedPayload::whole(encode(c, kGood)),
                                               11, out));
    // The call succeeds although the kind is unknown: definition 12 is left out of the output, so
    // one bad definition does not stop the read of the others.
    ASSERT_TRUE(decode_stored_index_definition(
        scratch, c, ChunkedPayload::whole(encode(c, kBadKind)), 12, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 11u);
    EXPECT_EQ(out[0].kind, value::IndexKind::Hashmap4);
    EXPECT_EQ(out[0].encoding, value::IndexEncoding::Murmur3);
    EXPECT_EQ(out[0].expr_text, "RequestPath");
    // One unknown kind raises both counters, the general one for invalid definitions and the one
    // for its cause.
    EXPECT_EQ(IndexDefinitionMetrics::get().invalid.load() - invalid_before, 1u);
    EXPECT_EQ(IndexDefinitionMetrics::get().unknown_kind.load() - kind_before, 1u);
    // The document reads are counted like every other document read.
    EXPECT_GT(CodecMetrics::get().read_bytes_compressed.load(), records_before);
  }
}

TEST(StoredIndexDefinitionTest, HandWrittenUncompressedPayload) {
  // An uncompressed payload is the CRC-32C of the text, little-endian, then the text; here it is
  // split over two chunks of a buffer, with a gap byte before each.
  const std::string text = R"({"kind":"btree4","encoding":"true","expr":"a"})";
  const std::uint32_t crc = crc32c(text.data(), text.size());
  // Each cast keeps the low eight bits after the shift, so the least significant byte of the
  // checksum comes first.
  Bytes stored = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
  stored.insert(stored.end(), text.begin(), text.end());
  Bytes buffer = {'#'};
  // The first chunk takes 10 bytes, the 4 of the checksum and the first 6 of the text, so the JSON
  // itself is cut and the decoder has to join the chunks.
  buffer.insert(buffer.end(), stored.begin(), stored.begin() + 10);
  buffer.push_back('#');
  buffer.insert(buffer.end(), stored.begin() + 10, stored.end());
  // Ranges are half-open offsets into the buffer: 1 to 11 holds the first 10 bytes, offset 11 is
  // the second gap byte, and the rest starts at 12. Reading a gap byte as data would break the
  // checksum.
  std::vector<ChunkRange> chunks = {{1, 11}, {12, buffer.size()}};
  PayloadDecodeScratch scratch;
  std::vector<StoredIndexDefinition> out;
  ASSERT_TRUE(decode_stored_index_definition(scratch, Compression::uncompressed(),
                                             ChunkedPayload::from_chunks(buffer, std::move(chunks)),
                                             3, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 3u);
  EXPECT_EQ(out[0].kind, value::IndexKind::BTree4);
  EXPECT_EQ(out[0].encoding, value::IndexEncoding::True);
  // The object key is optional: without it the definition is still valid and the field stays
  // empty.
  EXPECT_EQ(out[0].object, std::nullopt);
}

TEST(StoredIndexDefinitionTest, HandWrittenSnappyChunk) {
  // One Snappy chunk of type 1 (the bytes themselves): type, 3-byte length of what follows the
  // head, the masked CRC-32C of the text, the text.
  const std::string text = R"({"object":"stream","kind":"bitmap","encoding":"true","expr":"b"})";
  const std::uint32_t masked = snappy_mask_crc(crc32c(text.data(), text.size()));
  // The length counts the checksum and the text but not the 4-byte head. This text has 64 bytes,
  // so the length is 68 and its three bytes are 68, 0, 0.
  const std::size_t len = 4 + text.size();
  Bytes stored = {1, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                  static_cast<std::uint8_t>(len >> 16)};
  for (int i = 0; i < 4; ++i) stored.push_back(static_cast<std::uint8_t>(masked >> (8 * i)));
  stored.insert(stored.end(), text.begin(), text.end());
  PayloadDecodeScratch scratch;
  std::vector<StoredIndexDefinition> out;
  ASSERT_TRUE(decode_stored_index_definition(scratch, Compression::snappy(),
                                             ChunkedPayload::whole(stored), 4, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, value::IndexKind::Bitmap);
  EXPECT_EQ(out[0].object, std::optional<std::string>("stream"));
  // The same chunk with one text byte changed fails its checksum: the read ends with the error.
  stored.back() ^= 1;
  // The stored checksum still belongs to the old text, so the changed byte is caught before the
  // JSON is looked at.
  EXPECT_FALSE(decode_stored_index_definition(scratch, Compression::snappy(),
                                              ChunkedPayload::whole(stored), 4, out));
  // The one entry is from the successful read above; the failed call neither adds to the output
  // nor clears it.
  EXPECT_EQ(out.size(), 1u);
}

TEST(StoredIndexDefinitionTest, UndecodablePayloadEndsTheRead) {
  Bytes stored = encode(Compression::snappy(), kGood);
  // XOR with a non-zero constant changes every byte, so the chunk heads are damaged as well as the
  // contents.
  for (auto& b : stored) b ^= 0x5A;
  PayloadDecodeScratch scratch;
  std::vector<StoredIndexDefinition> out;
  const uint64_t invalid_before = IndexDefinitionMetrics::get().invalid.load();
  auto r = decode_stored_index_definition(scratch, Compression::snappy(),
                                          ChunkedPayload::whole(stored), 1, out);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(out.empty());
  // A payload that cannot be decoded is an error, not an invalid definition.
  EXPECT_EQ(IndexDefinitionMetrics::get().invalid.load(), invalid_before);
}

}  // namespace
}  // namespace oskel::bytes
