/*
 * Feeds hand-built meta blocks to the lookup and to the full parser, and checks the encoder
 * against bytes written out in the test. A record is a 4-byte tag, a 4-byte value length and the
 * value itself, laid end to end with no outer header. The lookup returns a position in the block,
 * not a copy of the value.
 */
#include "oskel/bytes/persistent/meta_record.h"

#include <gtest/gtest.h>

#include "codecs_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;

TEST(MetaRecords, FindsFirstRecordWithTag) {
  Bytes meta = ByteWriter()
                   .u32(7)
                   .u32(3)
                   .str("abc")
                   .u32(kCompressionMetaTag)
                   .u32(1)
                   .u8(2)
                   .u32(kCompressionMetaTag)
                   .u32(1)
                   .u8(1)
                   .take();
  auto r = find_meta_record(meta, kCompressionMetaTag);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  // The first record takes 4 + 4 + 3 = 11 bytes and the next header 8 more, so the value starts at
  // offset 19. A later record with the same tag is ignored, which the value 2 confirms.
  EXPECT_EQ(**r, (MetaValueRange{19, 1}));
  EXPECT_EQ((*r)->in(meta)[0], 2);
  auto seven = find_meta_record(meta, 7);
  EXPECT_EQ(**seven, (MetaValueRange{8, 3}));
  auto absent = find_meta_record(meta, 99);
  // The result has two levels: the outer one says that the block was well formed, the inner one
  // whether the tag was found. A missing tag is no error.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(MetaRecords, MalformedBlocks) {
  struct Case {
    const char* name;
    Bytes meta;
    bool ok;
    FileMetaError::Kind kind;
    std::string message;
  } cases[] = {
      {"empty", {}, true, {}, ""},
      {"one stray byte",
       {1},
       false,
       FileMetaError::Kind::TruncatedHeader,
       "the reader contains an incomplete header"},
      {"seven stray bytes", Bytes(7, 0), false, FileMetaError::Kind::TruncatedHeader,
       "the reader contains an incomplete header"},
      {"runs exactly to the end", ByteWriter().u32(5).u32(2).str("xy").take(), true, {}, ""},
      {"one byte too long", ByteWriter().u32(5).u32(3).str("xy").take(), false,
       FileMetaError::Kind::InvalidLength, "read an invalid value length of 3"},
      {"huge length", ByteWriter().u32(5).u32(0xFFFFFFFF).take(), false,
       FileMetaError::Kind::InvalidLength, "read an invalid value length of 4294967295"},
      {"stray after record", ByteWriter().u32(5).u32(0).u8(9).take(), false,
       FileMetaError::Kind::TruncatedHeader, "the reader contains an incomplete header"},
  };
  for (const auto& c : cases) {
    auto r = find_meta_record(c.meta, kCompressionMetaTag);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The error is read only when one was expected and returned, so a mismatch is reported by the
    // check above without touching an absent error.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // The parser must accept and refuse the same blocks as the lookup.
    EXPECT_EQ(FileMetaValues::parse(c.meta).has_value(), c.ok) << c.name;
  }
}

TEST(MetaRecords, ValuesRoundTripInTagOrder) {
  FileMetaValues values;
  ASSERT_TRUE(values.set(kCompressionMetaTag, {2}).has_value());
  ASSERT_TRUE(values.set(1, testing::to_bytes("one")).has_value());
  ASSERT_TRUE(values.set(kCompressionMetaTag, {1}).has_value());  // replaces
  Bytes encoded = values.encode();
  // Tag 1 was set second but is written first, and the compression tag appears once with its later
  // value. The length is (8 + 3) + (8 + 1) = 20 bytes.
  Bytes want = ByteWriter().u32(1).u32(3).str("one").u32(kCompressionMetaTag).u32(1).u8(1).take();
  EXPECT_EQ(encoded, want);
  EXPECT_EQ(values.encoded_len(), want.size());
  auto back = FileMetaValues::parse(encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->values(), values.values());
}

TEST(MetaRecords, ErrorForms) {
  // The length field has 32 bits, so 4294967295 is the largest length it can hold and 5000000000
  // does not fit.
  EXPECT_EQ(FileMetaError::value_too_big(5000000000).message(),
            "a value of 5000000000 bytes is too big to write as a meta value");
  EXPECT_EQ(FileMetaError::value_too_big(5).debug(), "ValueTooBig { len: 5 }");
  EXPECT_EQ(FileMetaError::truncated_header().debug(), "TruncatedHeader");
  auto w = FileMetaError::write(Error::generic("disk gone"));
  EXPECT_EQ(w.message(), "failed to write a meta frame");
  Error e = w.to_error();
  EXPECT_TRUE(e.is(kFileMetaDomain, static_cast<int>(FileMetaError::Kind::Write)));
  // The underlying error stays reachable as the cause, while the outer message names the step that
  // failed.
  EXPECT_EQ(e.cause().message(), "disk gone");
}

}  // namespace
}  // namespace oskel::bytes
