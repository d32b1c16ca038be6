/*
 * Pins the byte layout of the key-value store's records, meta frame, file header and legacy
 * checkpoint record against bytes written by hand, then feeds damaged input to the same parsers.
 * Parsing starts with the file header, whose body_start is the position of the first operation;
 * each operation then gives the position of the next. Parsed keys and values are ranges of
 * offsets, not copies. Integers are little-endian, and the CRC of a field covers its payload but
 * not its length.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using B = std::vector<std::uint8_t>;

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B str(std::string_view s) { return B(s.begin(), s.end()); }

// CRC-32C of "abc" is 0x364B3FB7, of "123456789" 0xE3069283, of nothing 0.
const B kPutAbc = cat({{0x02, 0x03, 0, 0, 0, 0xB7, 0x3F, 0x4B, 0x36},
                       str("abc"),
                       {0x09, 0, 0, 0, 0x83, 0x92, 0x06, 0xE3},
                       str("123456789")});
// A delete is the tag and the key field only, 12 bytes in all.
const B kDeleteAbc = cat({{0x03, 0x03, 0, 0, 0, 0xB7, 0x3F, 0x4B, 0x36}, str("abc")});
const B kKind5 = {0x97, 0x4e, 0xa1, 0x97, 0x4e, 0xa1, 0x97, 0x4e};
const B kKind6 = {0x92, 0x5e, 0xa1, 0x97, 0x5e, 0xa1, 0x97, 0x5e};

TEST(KeyValueFrame, EncodersWriteTheLayoutByHand) {
  B buf;
  ByteRange v = KeyValueOperation::encode_put(buf, as_u8("abc"), as_u8("123456789"));
  EXPECT_EQ(buf, kPutAbc);
  // After the tag come length and CRC (8 bytes), the key at 9 to 12, the value's length and CRC,
  // and the value at 20 to 29. The returned range is that of the value.
  EXPECT_EQ(v, (ByteRange{20, 29}));
  buf.clear();
  KeyValueOperation::encode_delete(buf, as_u8("abc"));
  EXPECT_EQ(buf, kDeleteAbc);
  buf.clear();
  KeyValueOperation::encode_commit(buf);
  EXPECT_EQ(buf, B{0x08});
  // Empty key and value: fields of length 0 and CRC 0.
  buf.clear();
  // One tag byte and two 8 byte field headers make 17 bytes.
  KeyValueOperation::encode_put(buf, {}, {});
  EXPECT_EQ(buf, B({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Eight bytes are reserved in front and filled once the payload behind them is complete; the
// length written is 9, without the header.
TEST(KeyValueFrame, FillHeaderClosesAPlaceholder) {
  B buf(8, 0);
  auto tail = str("123456789");
  buf.insert(buf.end(), tail.begin(), tail.end());
  KeyValueFrame::fill_header(buf);
  EXPECT_EQ(B(buf.begin(), buf.begin() + 8), B({0x09, 0, 0, 0, 0x83, 0x92, 0x06, 0xE3}));
}

TEST(KeyValueFrame, ParsesRecordsAndRanges) {
  // The put takes 29 bytes, the delete 12 and the commit 1, so the records start at 0, 29 and 41
  // and the file ends at 42.
  B file = cat({kPutAbc, kDeleteAbc, {0x08}});
  auto put = KeyValueOperation::parse(file, 0);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->kind, KeyValueOperation::Kind::kPut);
  EXPECT_EQ(put->key, (ByteRange{9, 12}));
  EXPECT_EQ(put->value, (ByteRange{20, 29}));
  auto del = KeyValueOperation::parse(file, put->next);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, KeyValueOperation::Kind::kDelete);
  // Ranges count from the start of the file, not of the record.
  EXPECT_EQ(del->key, (ByteRange{put->next + 9, put->next + 12}));
  auto commit = KeyValueOperation::parse(file, del->next);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->kind, KeyValueOperation::Kind::kCommit);
  EXPECT_EQ(commit->next, file.size());
}

TEST(KeyValueFrame, DamagedRecordsGiveFrameErrors) {
  using K = KeyValueFrameError::Kind;
  struct Case {
    const char* name;
    B bytes;
    K want;
    // Empty means that only the error kind is checked.
    std::string message;
  };
  B bad_value_crc = kPutAbc;
  // Byte 25 lies in the value (20 to 29) and byte 10 below in the key (9 to 12), so each change
  // breaks exactly one of the two CRCs.
  bad_value_crc[25] ^= 0x01;  // a value byte
  B bad_key_crc = kPutAbc;
  bad_key_crc[10] ^= 0x40;
  // The cut at 15 falls inside the value's length, the cut at 5 right before the key's CRC. Tag 1
  // is a legacy checkpoint record, valid only directly after the file kind, so the operation
  // parser rejects it.
  const Case cases[] = {
      {"value cut short", B(kPutAbc.begin(), kPutAbc.end() - 1), K::kInputTooShort,
       "input buffer is shorter than the expected frame length"},
      {"value header cut", B(kPutAbc.begin(), kPutAbc.begin() + 15), K::kInputTooShort, ""},
      {"key header cut", B(kPutAbc.begin(), kPutAbc.begin() + 5), K::kInputTooShort, ""},
      {"tag alone", B{0x03}, K::kInputTooShort, ""},
      {"value crc", bad_value_crc, K::kInvalidCrc, "corrupted payload crc"},
      {"key crc", bad_key_crc, K::kInvalidCrc, ""},
      {"legacy tag in the body", B{0x01, 0, 0, 0, 0}, K::kInvalidIdent,
       "invalid frame identifier: `1`"},
      {"zero", B{0x00}, K::kInvalidIdent, "invalid frame identifier: `0`"},
      {"high", B{0xFF}, K::kInvalidIdent, "invalid frame identifier: `255`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = KeyValueOperation::parse(c.bytes, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(KeyValueFrame, MetaFrameHeaderAndLength) {
  // Given in descending order on purpose, to show that the encoder sorts by tag.
  KeyValueMeta meta{{7, str("xy")}, {1, str("a")}};
  B buf;
  ASSERT_TRUE(KeyValueMetaFrame::encode(buf, meta));
  // Ascending tags: 1 then 7; M = (8 + 1) + (8 + 2) = 19.
  EXPECT_EQ(buf, cat({{0x21, 19, 0, 0, 0},
                      {1, 0, 0, 0, 1, 0, 0, 0},
                      str("a"),
                      {7, 0, 0, 0, 2, 0, 0, 0},
                      str("xy")}));
  auto m = KeyValueMetaFrame::parse_header(buf);
  ASSERT_TRUE(m);
  // The length 19 leaves out the 5 bytes of tag and length in front. The outer result holds the
  // error, the inner optional tells whether a meta frame is there.
  EXPECT_EQ(**m, 19u);
  // Another tag is not an error, just a file without a meta frame.
  auto none = KeyValueMetaFrame::parse_header(B{0x02, 0, 0, 0, 0, 0});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The whole payload must be present, even though only the header is read here.
  auto short_frame = KeyValueMetaFrame::parse_header(B(buf.begin(), buf.end() - 1));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().kind, KeyValueFrameError::Kind::kInputTooShort);

  EXPECT_EQ(KeyValueMetaFrame::encode_length(0xFFFFFFFFull), 0xFFFFFFFFu);
  // One more than the largest u32 panics instead of being cut to 0.
  auto wide = catch_panic([] { return KeyValueMetaFrame::encode_length(0x100000000ull); });
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "the meta frame length is too wide for a u32");
}

TEST(KeyValueFrame, FileHeaderForms) {
  // Kind 5 alone.
  auto h5 = parse_key_value_file_header(kKind5);
  ASSERT_TRUE(h5);
  EXPECT_FALSE(h5->meta);
  EXPECT_EQ(h5->body_start, 8u);
  // Kind 6 with a meta frame.
  B f6 = cat({kKind6, {0x21, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, str("ab"), kPutAbc, {8}});
  auto h6 = parse_key_value_file_header(f6);
  ASSERT_TRUE(h6);
  EXPECT_EQ(h6->meta, (ByteRange{13, 23}));
  EXPECT_EQ(h6->body_start, 23u);
  // A kind 5 file that nevertheless carries a meta frame.
  B f5m = cat({kKind5, {0x21, 0, 0, 0, 0}});
  auto h5m = parse_key_value_file_header(f5m);
  ASSERT_TRUE(h5m);
  // An empty meta frame gives an empty range, which differs from no meta at all.
  EXPECT_EQ(h5m->meta, (ByteRange{13, 13}));
}

TEST(KeyValueFrame, FileHeaderErrors) {
  using K = KeyValueStoreErrorKind;
  const B other_kind = {0xc8, 0x10, 0xc8, 0x10, 0xc8, 0x10, 0xc8, 0x10};
  struct Case {
    const char* name;
    B bytes;
    K want;
  };
  // A short or foreign file kind is a header error. Once the kind is accepted, a frame that claims
  // more bytes than the file has, such as 10 with 3 present, is a frame error.
  const Case cases[] = {
      {"empty", {}, K::kInvalidFileHeader},
      {"seven bytes", B(kKind5.begin(), kKind5.end() - 1), K::kInvalidFileHeader},
      {"root file kind", other_kind, K::kInvalidFileHeader},
      {"meta past the end", cat({kKind6, {0x21, 10, 0, 0, 0, 1, 0, 0}}), K::kInvalidFrame},
      {"legacy record cut", cat({kKind5, {0x01, 50, 0, 0, 0, 0, 0, 0, 0, 1}}), K::kInvalidFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_key_value_file_header(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(KeyValueStoreError::is(r.error(), c.want)) << r.error().full_message();
  }
  auto bad = parse_key_value_file_header(other_kind);
  EXPECT_EQ(bad.error().message(), "the file header does not identify a key-value store");
}

TEST(KeyValueFrame, LegacyCheckpointRecord) {
  // Body: count 2, ("k1" -> "v1"), ("k1" -> "second"): written by hand.
  B body = cat({{2, 0, 0, 0, 0, 0, 0, 0},
                {2, 0, 0, 0, 0, 0, 0, 0},
                str("k1"),
                {2, 0, 0, 0, 0, 0, 0, 0},
                str("v1"),
                {2, 0, 0, 0, 0, 0, 0, 0},
                str("k1"),
                {6, 0, 0, 0, 0, 0, 0, 0},
                str("second")});
  B rec;
  KeyValueCheckpointRecord::encode(rec, {{"k1", "v1"}, {"k1", "second"}});
  // The 9 bytes in front are the tag, a 4 byte length and a 4 byte CRC.
  ASSERT_EQ(rec.size(), 9 + body.size());
  EXPECT_EQ(rec[0], 0x01);
  EXPECT_EQ(B(rec.begin() + 9, rec.end()), body);

  B file = cat({kKind5, rec, kPutAbc, {8}});
  auto h = parse_key_value_file_header(file);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->legacy);
  EXPECT_EQ(h->body_start, 8 + rec.size());
  // Both entries for "k1" are kept in file order; the parser does not merge duplicates.
  ASSERT_EQ(h->legacy->entries.size(), 2u);
  const auto& [k2, r2] = h->legacy->entries[1];
  EXPECT_EQ(k2.as_view(), "k1");
  // Value ranges of a legacy record count from the start of its body, not of the file.
  EXPECT_EQ(std::string(h->legacy->body->begin() + r2.start, h->legacy->body->begin() + r2.end),
            "second");

  // Damaged forms.
  B bad_crc = file;
  // Skips the file kind and the record header to reach the fourth body byte, which is part of the
  // count. The CRC no longer matches, so this is a frame error, not a decoding error.
  bad_crc[8 + 9 + 3] ^= 0xFF;
  auto e1 = parse_key_value_file_header(bad_crc);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(KeyValueStoreError::is(e1.error(), KeyValueStoreErrorKind::kInvalidFrame));
  // A body that ends early (count says 3) decodes as an encoding failure.
  B short_body;
  KeyValueCheckpointRecord::encode(short_body, {{"k", "v"}});
  // Byte 9 is the low byte of the count, raised from 1 to 3 while only one entry follows.
  short_body[9] = 3;
  // Recompute the CRC so only the decoding fails.
  B fixed(short_body.begin() + 9, short_body.end());
  B again;
  {
    B tmp(8, 0);
    tmp.insert(tmp.end(), fixed.begin(), fixed.end());
    KeyValueFrame::fill_header(tmp);
    // The scratch buffer has no tag, so its CRC at 4 to 7 goes to 5 to 8 in the record. The length
    // is unchanged, as the body was edited in place.
    short_body[5] = tmp[4], short_body[6] = tmp[5], short_body[7] = tmp[6], short_body[8] = tmp[7];
  }
  auto e2 = parse_key_value_file_header(cat({kKind5, short_body}));
  ASSERT_FALSE(e2);
  EXPECT_TRUE(KeyValueStoreError::is(e2.error(), KeyValueStoreErrorKind::kEncoding))
      << e2.error().full_message();
  EXPECT_EQ(e2.error().message(), "failed to encode or decode a checkpoint");
}

// Every prefix and every single-byte change of a small file parses to a value or an error,
// never out of bounds (run under the address sanitizer).
TEST(KeyValueFrame, TruncatedAndCorruptedInputNeverCrash) {
  B legacy;
  // The 20 byte key is too long for the inline form of StoreKey, so both key forms are decoded.
  KeyValueCheckpointRecord::encode(legacy, {{"a", "1"}, {std::string(20, 'k'), "22"}});
  B file = cat({kKind6,
                {0x21, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'm'},
                legacy,
                kPutAbc,
                kDeleteAbc,
                {8},
                kPutAbc,
                {8}});
  // Stopping at an error is a valid end.
  auto walk = [](const B& bytes) {
    auto h = parse_key_value_file_header(bytes);
    if (!h) return;
    std::uint64_t pos = h->body_start;
    while (pos < bytes.size()) {
      auto op = KeyValueOperation::parse(bytes, pos);
      if (!op) return;
      ASSERT_LE(op->key.end, bytes.size());
      ASSERT_LE(op->value.end, bytes.size());
      // Each step must move forward, or a damaged record could keep the loop running forever.
      ASSERT_GT(op->next, pos);
      pos = op->next;
    }
  };
  for (std::size_t n = 0; n <= file.size(); ++n) walk(B(file.begin(), file.begin() + n));
  // A fixed seed makes a failing input repeatable.
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < file.size(); ++i) {
    // The last mask has its low bit set, so it is never 0 and each copy really differs from the
    // file.
    for (std::uint8_t x : {0x01, 0x80, 0xFF, static_cast<int>(rng() & 0xFF) | 1}) {
      B copy = file;
      copy[i] ^= x;
      walk(copy);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
