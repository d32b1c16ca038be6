/*
 * Checks the binary layout of the metadata records by writing the expected bytes by hand and
 * comparing them with the encoders, then decoding them back. Numbers are little-endian, strings
 * carry an 8-byte length, and an optional field starts with a tag byte of 0 or 1. Other tests
 * damage valid values, by cutting, flipping bits or planting bad tags, and expect an error that
 * names the place or the key. The older record versions are held to their own layouts in the same
 * way.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata/metadata_records.h"

namespace oskel::bytes {
namespace {

// The sixteen bytes are equal, so an expected id can be written as a run of one byte without
// regard to byte order.
FileId id_of(std::uint8_t b) {
  FileId id{};
  id.bytes.fill(b);
  return id;
}

// Little-endian helpers for writing vectors by hand.
void le(Bytes& out, std::uint64_t v, int n) {
  // Low byte first: le(out, 0x0102, 2) appends 02 01. Shifting a 64-bit value by 64 or more is
  // undefined, so n must not exceed 8; a 128-bit number is written as two calls, low half first.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void str(Bytes& out, std::string_view s) {
  le(out, s.size(), 8);
  out.insert(out.end(), s.begin(), s.end());
}

// The span borrows the characters of its argument. A temporary string passed in therefore lasts
// just until the end of the calling expression.
std::span<const std::uint8_t> key_of(std::string_view k) {
  return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()};
}

TEST(MetadataRecords, StreamBufVectorsFollowTheLayout) {
  // Empty name, every optional absent: 16 + 8 + 1 + 8 + 1 + 1 bytes.
  StreamBufMetadata bare;
  bare.tick_start = make_u128(0, 0x0102);
  bare.order_within_tick = 7;
  Bytes want;
  le(want, 0x0102, 8);
  le(want, 0, 8);
  str(want, "");
  want.push_back(0);
  le(want, 7, 8);
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(bare.encode(), want);
  EXPECT_EQ(want.size(), 35u);
  EXPECT_EQ(bare.encoded_size(), 35u);

  StreamBufMetadata full = bare;
  full.file_name = "ab";
  full.last_modified_since_epoch = MetadataDuration{5, 6};
  full.write_head = 9;
  full.sequence_recover_min = 10;
  want.clear();
  le(want, 0x0102, 8);
  le(want, 0, 8);
  str(want, "ab");
  want.push_back(1);
  le(want, 5, 8);
  le(want, 6, 4);
  le(want, 7, 8);
  want.push_back(1);
  le(want, 9, 8);
  want.push_back(1);
  le(want, 10, 8);
  EXPECT_EQ(full.encode(), want);
  // 16 for the tick start, 8 for the name length, 1 + 8 + 4 for the time, 8 for the order and 1 +
  // 8 for each of the two optional numbers make 63. The name adds 2.
  EXPECT_EQ(want.size(), 63u + 2);
  EXPECT_EQ(*StreamBufMetadata::decode(want), full);
  EXPECT_EQ(*StreamBufMetadata::decode(bare.encode()), bare);
}

TEST(MetadataRecords, StreamSpanCarriesTheIndexSetIdWithoutALength) {
  StreamSpanMetadata s{1, 2, 3, 4, "x.span", id_of(0xAB), 100, 5, std::nullopt};
  const Bytes b = s.encode();
  // Four 16-byte bounds, an 8-byte name length, 1 + 16 for the index set id, 8 + 8 for size and
  // count and 1 for the absent sequence make 106; the name adds 6.
  ASSERT_EQ(b.size(), 106u + 6);
  Bytes want;
  for (std::uint64_t v : {1, 2, 3, 4}) {
    le(want, v, 8);
    le(want, 0, 8);
  }
  str(want, "x.span");
  want.push_back(1);
  want.insert(want.end(), 16, 0xAB);
  le(want, 100, 8);
  le(want, 5, 8);
  want.push_back(0);
  EXPECT_EQ(b, want);
  EXPECT_EQ(*StreamSpanMetadata::decode(b), s);
  s.index_set.reset();
  s.sequence_recover_max = 3;
  // Dropping the id removes 16 bytes but leaves its tag, so the base is 90. The sequence that is
  // now present adds 8.
  EXPECT_EQ(s.encode().size(), 90u + 6 + 8);
  EXPECT_EQ(*StreamSpanMetadata::decode(s.encode()), s);
}

TEST(MetadataRecords, SeriesSpanOneByteShortDoesNotDecode) {
  SeriesSpanMetadata s{1, 2, 3, 4, "c.cols", 77};
  Bytes b = s.encode();
  ASSERT_EQ(b.size(), 80u + 6);
  EXPECT_EQ(*SeriesSpanMetadata::decode(b), s);
  // The cut takes the last byte of the file size, the final field, so seven of its eight bytes
  // remain.
  b.pop_back();
  EXPECT_FALSE(SeriesSpanMetadata::decode(b));
  // Extra bytes after the last field are ignored.
  Bytes longer = s.encode();
  longer.push_back(0xEE);
  EXPECT_EQ(*SeriesSpanMetadata::decode(longer), s);
}

TEST(MetadataRecords, SmallRecordsRoundTrip) {
  DocumentCollectionMetadata c{"f.docc", "people"};
  EXPECT_EQ(c.encode().size(), 16u + 6 + 6);
  EXPECT_EQ(*DocumentCollectionMetadata::decode(c.encode()), c);
  ReplicationGroup g{id_of(3)};
  Bytes gb = g.encode();
  // Here the id does carry a length: 8 bytes holding 16, then the id itself.
  ASSERT_EQ(gb.size(), 24u);
  EXPECT_EQ(ReplicationGroup::decode(gb)->number, id_of(3));
  gb[0] = 15;  // a length other than 16
  EXPECT_FALSE(ReplicationGroup::decode(gb));
  EXPECT_EQ(*decode_metadata_string(encode_metadata_string("i.index")), "i.index");
  // The number is read from the first eight bytes and the four that follow are ignored. Fewer than
  // eight bytes is an error.
  Bytes twelve = encode_metadata_u64(42);
  twelve.resize(12, 0xFF);
  EXPECT_EQ(*decode_metadata_u64(twelve), 42u);
  EXPECT_FALSE(decode_metadata_u64(Bytes(7, 0)));
}

TEST(MetadataRecords, BadTagsTextAndDurationsAreErrors) {
  StreamBufMetadata r;
  r.file_name = "n";
  Bytes b = r.encode();
  // The tag's offset is 16 for the tick start, 8 for the name length and 1 for the one-letter
  // name, so 25. Just 0 and 1 are valid tags.
  b[16 + 8 + 1] = 2;  // the tag of `last_modified_since_epoch`
  auto bad = StreamBufMetadata::decode(b);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid optional tag 2"), std::string::npos);

  b = r.encode();
  b[16 + 8] = 0xFF;  // not UTF-8
  EXPECT_FALSE(StreamBufMetadata::decode(b));

  // Nanoseconds carry into the seconds; a carry past 2^64 - 1 seconds is an error.
  r.last_modified_since_epoch = MetadataDuration{~std::uint64_t{0} - 1, 1'500'000'000};
  auto carried = StreamBufMetadata::decode(r.encode());
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->last_modified_since_epoch, (MetadataDuration{~std::uint64_t{0}, 500'000'000}));
  r.last_modified_since_epoch = MetadataDuration{~std::uint64_t{0}, 1'000'000'000};
  EXPECT_FALSE(StreamBufMetadata::decode(r.encode()));

  // A string length past the end is refused before anything is read.
  Bytes huge;
  str(huge, "");
  // Byte 7 is the highest byte of the length, which becomes 0x7F followed by seven zero bytes.
  // That must be compared with the bytes left before it is used to size anything.
  huge[7] = 0x7F;
  EXPECT_FALSE(decode_metadata_string(huge));
}

TEST(MetadataRecords, DecodeErrorsNameTheOffendingBytes) {
  StreamBufMetadata r;
  r.file_name = "n";
  Bytes tag = r.encode();
  tag[16 + 8 + 1] = 2;
  Bytes text = r.encode();
  text[16 + 8] = 0xFF;
  r.last_modified_since_epoch = MetadataDuration{~std::uint64_t{0}, 1'000'000'000};
  const Bytes duration = r.encode();
  Bytes huge;
  str(huge, "");
  huge[7] = 0x7F;
  Bytes group = ReplicationGroup{id_of(3)}.encode();
  group[0] = 15;
  // The decoders return different types, so this reduces a result to its error, or to nothing if
  // decoding succeeded. The loop below then reports a value that decoded against expectation.
  const auto refusal = [](const auto& decoded) -> std::optional<Error> {
    if (decoded) return std::nullopt;
    return decoded.error();
  };
  // The offsets do not mean the same thing in the different messages. Bad text is reported at 16,
  // where the string's length begins, although the bad byte sits at 24. The tag is reported at its
  // own offset, 25, and the duration at 26, just after its tag.
  const struct {
    std::optional<Error> refused;
    const char* message;
  } cases[] = {
      {refusal(StreamBufMetadata::decode(tag)), "invalid optional tag 2 at offset 25"},
      {refusal(StreamBufMetadata::decode(text)), "invalid UTF-8 in the string at offset 16"},
      {refusal(StreamBufMetadata::decode(duration)), "the duration at offset 26 overflows"},
      {refusal(decode_metadata_string(huge)),
       "a string of 9151314442816847872 bytes at offset 0 runs past the end of a 8-byte value"},
      {refusal(ReplicationGroup::decode(group)),
       "a replication group id of 15 bytes; it must be 16"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.refused) << c.message;
    EXPECT_EQ(c.refused->message(), c.message);
  }
}

TEST(MetadataRecords, FileIdOfKeys) {
  // A record key is an 8-byte prefix followed by the 16 id bytes. The id is taken by length alone:
  // the prefix "whatever" is accepted, while 23 or 21 bytes give no id.
  const std::string k24 = std::string("whatever") + std::string(16, '\x05');
  EXPECT_EQ(MetadataKey::file_id(key_of(k24)), id_of(5));
  EXPECT_FALSE(MetadataKey::file_id(key_of(k24.substr(0, 23))));
  EXPECT_FALSE(MetadataKey::file_id(key_of(k24.substr(0, 21))));
  EXPECT_EQ(MetadataKey::record("stblsp3-", id_of(9)).size(), 24u);
}

TEST(MetadataRecords, EntryDecodersNameTheKey) {
  const StoreKey key = MetadataKey::record("strmbf2-", id_of(0x1F));
  StreamBufMetadata r;
  r.file_name = "b.tick";
  auto ok = StreamBufMetadata::decode_entry(key.as_bytes(), r.encode());
  // The outer result tells whether the value decoded, the inner one whether the key held an id.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->first, id_of(0x1F));
  EXPECT_EQ((*ok)->second, r);
  // A key of another length: decoded, then dropped.
  auto other = StreamBufMetadata::decode_entry(key_of("strmbf2-short"), r.encode());
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  Bytes cut = r.encode();
  // Ten bytes end inside the 16-byte tick start.
  cut.resize(10);
  auto bad = StreamBufMetadata::decode_entry(key.as_bytes(), cut);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kMetadataValueDomain));
  // The error shows the key's prefix as text and the id as hexadecimal, so the byte 0x1F appears
  // as 1f sixteen times.
  EXPECT_EQ(bad.error().message(),
            "corrupted metadata value under key `strmbf2-1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f`");
  // The length of 10 counts the prefix, the byte 0x01 and one backslash. The backslash is escaped
  // too, so it cannot be mistaken for the start of an escape.
  EXPECT_EQ(metadata_key_text(key_of(std::string("sersbuf-\x01\\", 10))), "sersbuf-\\x01\\x5c");
}

// Every decoder gets every cut of a valid value and seeded flips: an error value or a record,
// never a crash or a read past the end.
TEST(MetadataRecords, TruncatedAndFlippedValuesAreErrors) {
  // Optional fields are filled in throughout, so the cuts below also fall inside their contents
  // and not just on their tags.
  StreamBufMetadata buf{9, "buf.tick", MetadataDuration{1, 2}, 3, 4, 5};
  StreamSpanMetadata span{1, 2, 3, 4, "s.span", id_of(1), 5, 6, 7};
  SeriesSpanMetadata cols{1, 2, 3, 4, "c.cols", 5};
  DocumentCollectionMetadata coll{"d.docc", "c"};
  StreamBufMetadata001 old{1, "o.tick", MetadataDuration{1, 2}, 3, 4};
  StableSpanMetadata001 old_span{1, 2, "o.span", id_of(2)};
  StreamSpanMetadata001 old_span2{1, 2, 3, 4, "p.span", id_of(3), 5, 6};
  IngestBufMetadata001 ingest{1, "i.tick"};
  // The key's prefix selects the decoder. The same old stream buffer record is stored under two
  // prefixes: encoded without its write head for one and with it for the other.
  const std::vector<std::pair<std::string, Bytes>> values = {
      {"strmbf2-", buf.encode()},           {"stblsp3-", span.encode()},
      {"colspan-", cols.encode()},          {"doccoll-", coll.encode()},
      {"instbuf-", old.encode(false)},      {"strmbuf-", old.encode(true)},
      {"stblspn-", old_span.encode()},      {"stblsp2-", old_span2.encode()},
      {"igstbuf-", ingest.encode()},        {"indxset-", encode_metadata_string("x.index")},
      {"metaver-", encode_metadata_u64(1)},
  };
  // The fixed seed repeats the same flips on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (const auto& [prefix, value] : values) {
    SCOPED_TRACE(prefix);
    const StoreKey key = MetadataKey::record(prefix, id_of(1));
    // The intact value has to pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(validate_metadata_value(key.as_bytes(), value));
    // Goes through the strict prefixes, from the empty value to one byte short. None of them may
    // decode, and the error has to contain the key's prefix.
    for (std::size_t n = 0; n < value.size(); ++n) {
      Bytes cut(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = validate_metadata_value(key.as_bytes(), cut);
      ASSERT_FALSE(r) << n;
      EXPECT_NE(r.error().message().find(prefix), std::string::npos);
    }
    for (int i = 0; i < 200; ++i) {
      Bytes flipped = value;
      // Inverts one random bit of a fresh copy. The outcome is not checked, because a flip inside
      // a number still leaves a valid record; the point is that decoding returns normally.
      flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      (void)validate_metadata_value(key.as_bytes(), flipped);
    }
  }
}

TEST(MetadataRecords, OldRecordVersionsFollowTheirLayouts) {
  StreamBufMetadata001 four{1, "ab", std::nullopt, 2, std::nullopt};
  // 16 for the tick, 8 for the name length, 1 for the absent time and 8 for the order make 33.
  // Passing true adds the write head field, here just its tag, for 34. The decoder must be given
  // the same flag, since the bytes do not say which form they are.
  EXPECT_EQ(four.encode(false).size(), 33u + 2);
  EXPECT_EQ(four.encode(true).size(), 34u + 2);
  four.write_head = 8;
  EXPECT_EQ(StreamBufMetadata001::decode(four.encode(true), true)->write_head, 8u);
  StableSpanMetadata001 s{10, 20, "ab", id_of(4)};
  // Two 16-byte bounds, the name length and the tag make 41; the name adds 2 and the index set id
  // 16.
  EXPECT_EQ(s.encode().size(), 41u + 2 + 16);
  auto d = StableSpanMetadata001::decode(s.encode());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->range_end_excl, 20u);
  EXPECT_EQ(d->index_set, id_of(4));
  StreamSpanMetadata001 t{1, 2, 3, 4, "ab", std::nullopt, 5, 6};
  // Four bounds take 64 bytes, the name length 8, the absent id 1, and size and count 16.
  EXPECT_EQ(t.encode().size(), 89u + 2);
  EXPECT_EQ((IngestBufMetadata001{1, "ab"}.encode().size()), 24u + 2);
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// The earlier record versions, written byte by byte from their layouts, as the migrations read
// them.
TEST(MetadataRecords, OldFormsWrittenByHand) {
  Bytes ingest;
  le(ingest, 11, 8);
  le(ingest, 0, 8);
  str(ingest, "ig");
  auto i = IngestBufMetadata001::decode(ingest);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->tick_start, 11u);
  EXPECT_EQ(i->file_name, "ig");
  EXPECT_EQ((IngestBufMetadata001{11, "ig"}.encode()), ingest);

  Bytes four;
  le(four, 5, 8);
  le(four, 0, 8);
  str(four, "f");
  four.push_back(1);
  le(four, 7, 8);
  le(four, 8, 4);
  le(four, 3, 8);
  auto f = StreamBufMetadata001::decode(four, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->last_modified_since_epoch, (MetadataDuration{7, 8}));
  EXPECT_EQ(f->order_within_tick, 3u);
  EXPECT_EQ(f->encode(false), four);
  EXPECT_FALSE(StreamBufMetadata001::decode(four, true));  // the write head's tag is missing
  Bytes five = four;
  // The longer form is the shorter one with the write head's tag and value appended, so the
  // earlier bytes are reused unchanged.
  five.push_back(1);
  le(five, 42, 8);
  EXPECT_EQ(StreamBufMetadata001::decode(five, true)->write_head, 42u);

  Bytes stblspn;
  le(stblspn, 10, 8);
  le(stblspn, 0, 8);
  le(stblspn, 20, 8);
  le(stblspn, 0, 8);
  str(stblspn, "s");
  stblspn.push_back(1);
  // The tag pushed just before is followed directly by the sixteen id bytes, with no length
  // between them.
  stblspn.insert(stblspn.end(), 16, 0x66);
  auto s = StableSpanMetadata001::decode(stblspn);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->range_start_inc, 10u);
  EXPECT_EQ(s->range_end_excl, 20u);
  EXPECT_EQ(s->index_set, id_of(0x66));
  EXPECT_EQ(s->encode(), stblspn);

  Bytes stblsp2;
  for (std::uint64_t v : {1, 2, 3, 4}) {
    le(stblsp2, v, 8);
    le(stblsp2, 0, 8);
  }
  str(stblsp2, "t");
  // Tag 0 marks the index set as absent, so the file size follows at once, and then the physical
  // count.
  stblsp2.push_back(0);
  le(stblsp2, 99, 8);
  le(stblsp2, 12, 8);
  auto t = StreamSpanMetadata001::decode(stblsp2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->physical_range_end, 4u);
  EXPECT_EQ(t->file_size, 99u);
  EXPECT_EQ(t->physical_count, 12u);
  EXPECT_EQ(t->encode(), stblsp2);
  // Removes the top byte of the physical count. That byte is zero, but the decoder still needs the
  // full eight and must refuse the value.
  stblsp2.pop_back();
  EXPECT_FALSE(StreamSpanMetadata001::decode(stblsp2));
}

}  // namespace
}  // namespace oskel::bytes
