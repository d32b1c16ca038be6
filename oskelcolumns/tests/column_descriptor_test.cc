// Column descriptors: the bytes the column span builder writes for every descriptor kind read
// back field for field, descriptors written by hand from the layout (stored decimals, bounds at
// the edge of their range, stream references, value types, split parts, the statistics record),
// and descriptor streams cut or damaged anywhere, which fail as error values.

#include "oskel/columns/read/descriptor/column_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/std/endian.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;
using V = ColumnDescriptor::Variant;

// Stores the value little-endian over two's complement, so static_cast<u128>(-5) becomes FB
// followed by fifteen FF bytes, and 300 becomes 2C 01 and fourteen zeros.
std::array<std::uint8_t, 16> b16(u128 v) {
  std::array<std::uint8_t, 16> out{};
  store_u128_le(out.data(), v);
  return out;
}

// A stream reference is 16 bytes, the offset and then the length. The pair (0, 0) stands for an
// absent stream, which the tests below use to leave out presence, a required stream or a part's
// row set.
void put_ref(Bytes& out, std::uint64_t offset, std::uint64_t len) {
  put_le64(out, offset);
  put_le64(out, len);
}

// A numeric descriptor by hand: no presence, values at (100, 30), count 3, the bounds, mono.
Bytes numeric_bytes(std::uint64_t kind, u128 min, u128 max, std::uint8_t mono,
                    std::uint64_t presence_offset = 0, std::uint64_t presence_len = 0) {
  // The order of the pushes is the layout. The sizes add up to 8 + 16 + 16 + 8 + 16 + 16 + 1 = 81
  // bytes, the length the builder's numeric descriptors have in the test above the table of
  // hand-written ones.
  Bytes out;
  put_le64(out, kind);
  put_ref(out, presence_offset, presence_len);
  put_ref(out, 100, 30);
  put_le64(out, 3);
  put_le128(out, min);
  put_le128(out, max);
  out.push_back(mono);
  return out;
}

// Decodes descriptor bytes written as a raw stream of a span.
struct Decoded {
  // The directory is declared before the span because members are initialised in declaration order
  // and the span's file is created inside it. On destruction the span goes first, then the
  // directory.
  TempDir dir;
  StreamSpan span;
  // Holds an error until the constructor body replaces it with the outcome of the read, so the
  // member has a defined state in between.
  Result<ColumnDescriptor> result = fail(Error::generic("not read"));
  explicit Decoded(const Bytes& bytes) : span(write_streams(dir.file("d.cols"), {bytes})) {
    result = read_column_descriptor(cursor_at(*span.handle, span.ids[0]));
  }
  // Folds success and failure into one string, so a table of cases can state either outcome in a
  // single column and compare it with one EXPECT_EQ.
  std::string error() const { return result ? std::string("ok") : result.error().full_message(); }
};

// Writes one column for each shape the builder is given, then checks the descriptor twice: its
// exact byte length and variant for each column, and its decoded fields for a chosen few.
TEST(ColumnDescriptor, EveryKindWrittenByTheBuilderReadsBack) {
  TempDir dir;
  auto b = begin_span(dir.file("k.cols"));
  const Bytes runs = {0x80};
  const Bytes text = {'a', 'b'};
  bytes::EncodedNumericColumn num;
  num.value_form = 1;
  // The presence bits and the values share the same one-byte buffer. Each is written as its own
  // stream, which is why data_size() below is 2 and not 1.
  num.presence = bytes::EncodedBits{2, runs};
  num.values = runs;
  num.count = 2;
  num.min = b16(static_cast<u128>(-5));
  num.max = b16(300);
  num.monotonicity = 3;
  bytes::EncodedNumericColumn delta = num;
  // Without presence and with a maximum of 2^64 - 1, this column comes back as the dense delta
  // variant. The presence must be reset because the copy inherited it from num, and a kind 4
  // descriptor with presence decodes as plain DeltaUnsignedInteger.
  delta.system = true;
  delta.value_form = 0;
  delta.presence.reset();
  delta.min = b16(1);
  delta.max = b16(~std::uint64_t{0});
  bytes::EncodedDictionaryColumn dict{std::nullopt, runs, runs, text, 5, 4, std::nullopt};
  // The last member is the value type bit set. 0x0C has bits 2 and 3 set, which read back as
  // Number and String; leaving it out gives the string-only variant, one byte shorter.
  bytes::EncodedDictionaryColumn dict_any{std::nullopt, runs, runs, text, 5, 4, 0x0C};
  bytes::EncodedDirectTextColumn direct{std::nullopt, runs, text, 2, std::nullopt};
  bytes::EncodedDirectTextColumn direct_any{std::nullopt, runs, text, 2, 0x21};
  bytes::EncodedSplitColumn split;
  // Each split value is given as JSON text, so the string x is three bytes with its quotes and
  // [1,2] is five. These lengths enter the expected descriptor size below.
  split.splits.push_back({"\"x\"", runs, 1});
  split.splits.push_back({"[1,2]", runs, 2});
  PresenceDedupTable dedup;
  const std::pair<const char*, bytes::EncodedColumn> columns[] = {
      {"num", num},       {"delta", delta},           {"dict", dict},  {"dict_any", dict_any},
      {"direct", direct}, {"direct_any", direct_any}, {"split", split}};
  for (const auto& [name, c] : columns)
    ASSERT_TRUE(b.write_columns(ColumnPath::user({name}), c, dedup));
  auto handle = finish_span(std::move(b), dir.file("k.cols"));

  struct Want {
    const char* name;
    std::uint64_t length;
    V variant;
  };
  // The lengths follow from the layout. A dictionary has a kind, four references and two numbers:
  // 8 + 64 + 16 = 88. A direct column has one reference and one number less: 8 + 48 + 8 = 64. A
  // type byte adds one. A split part takes an 8-byte text length, the text, and 24 bytes for its
  // row reference and count, so this split has 8 + 35 + 37 = 80.
  const Want wants[] = {{"num", 81, V::SignedInteger},
                        {"delta", 81, V::DenseDeltaUnsignedInteger},
                        {"dict", 88, V::DictionaryString},
                        {"dict_any", 89, V::DictionaryAny},
                        {"direct", 64, V::DirectString},
                        {"direct_any", 65, V::DirectAny},
                        {"split", 8 + (8 + 3 + 24) + (8 + 5 + 24), V::Split}};
  for (const Want& w : wants) {
    StreamCursor c = descriptor_cursor(handle, ColumnPath::user({w.name}));
    // The length has to be checked here, since the cursor is moved into the reader on the next
    // line.
    EXPECT_EQ(c.length(), w.length) << w.name;
    auto d = read_column_descriptor(std::move(c));
    ASSERT_TRUE(d) << w.name << ": " << d.error().full_message();
    EXPECT_EQ(d->variant(), w.variant) << w.name;
  }
  auto n = descriptor_of(handle, ColumnPath::user({"num"}));
  ASSERT_TRUE(n && n->numeric());
  EXPECT_TRUE(n->numeric()->presence);
  EXPECT_EQ(n->numeric()->count, 2u);
  // The bound was stored as 2^128 - 5; reading -5 back shows that the signed variant restores the
  // sign.
  EXPECT_EQ(n->numeric()->minimum.to_string(), "-5");
  EXPECT_EQ(n->numeric()->maximum.to_string(), "300");
  EXPECT_EQ(n->numeric()->monotonicity, Monotonicity::WeaklyDecreasing);
  EXPECT_EQ(n->data_size(), 2u);
  auto da = descriptor_of(handle, ColumnPath::user({"dict_any"}));
  ASSERT_TRUE(da && da->dictionary());
  EXPECT_EQ(da->dictionary()->cardinality, 4u);
  // The inner parentheses keep the comma between the braces from splitting the macro's arguments.
  // The types come out in ascending bit order.
  EXPECT_EQ(da->dictionary()->types,
            (std::vector<JsonValueType>{JsonValueType::Number, JsonValueType::String}));
  // One byte of offsets, one byte of lengths and two bytes of text; there is no presence stream to
  // add.
  EXPECT_EQ(da->data_size(), 4u);
  auto ds = descriptor_of(handle, ColumnPath::user({"direct"}));
  ASSERT_TRUE(ds && ds->direct());
  // The string-only kind stores no type byte, so the reader fills in String by itself.
  EXPECT_EQ(ds->direct()->types, std::vector<JsonValueType>{JsonValueType::String});
  auto s = descriptor_of(handle, ColumnPath::user({"split"}));
  ASSERT_TRUE(s && s->split() && s->split()->parts());
  const auto& parts = *s->split()->parts();
  // Fatal on purpose, because the lines after it index both parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(json_of(parts[0].value), "\"x\"");
  EXPECT_EQ(json_of(parts[1].value), "[1,2]");
  EXPECT_EQ(parts[1].count, 2u);
  EXPECT_EQ(parts[1].rows.len, 1u);
}

TEST(ColumnDescriptor, HandWrittenNumericDescriptors) {
  // Bounds are accepted only while their magnitude is below 2^96, so the cases sit on either side
  // of this limit for positive and negative values.
  const u128 limit = u128{1} << 96;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // "ok" when it decodes
  };
  // Negative bounds are built by wrapping around zero: u128(0) - limit is the two's complement of
  // -2^96. Kinds 1 to 11 are column descriptors, so 0, 12 and 13 are refused; 12 is the marker of
  // a statistics record. A reference with offset 0 is absent only if its length is 0 as well,
  // hence the refusal of (0, 5).
  const Case cases[] = {
      {"kind 1, maximum 2^96 - 1", numeric_bytes(1, 0, limit - 1, 0), "ok"},
      {"kind 1, maximum 2^96", numeric_bytes(1, 0, limit, 0), "unsupported value range"},
      {"kind 2, minimum -(2^96 - 1)", numeric_bytes(2, u128(0) - (limit - 1), 5, 0), "ok"},
      {"kind 2, minimum -2^96", numeric_bytes(2, u128(0) - limit, 5, 0), "unsupported value range"},
      {"monotonicity 4", numeric_bytes(1, 1, 2, 4), "ok"},
      {"monotonicity 5", numeric_bytes(1, 1, 2, 5), "unrecognized monotonicity"},
      {"presence of 16 zero bytes", numeric_bytes(1, 1, 2, 0, 0, 0), "ok"},
      {"presence offset 0, length 5", numeric_bytes(1, 1, 2, 0, 0, 5), "invalid data stream ref"},
      {"kind 0", numeric_bytes(0, 1, 2, 0), "unknown encoding 0"},
      {"kind 12", numeric_bytes(12, 1, 2, 0), "unknown encoding 12"},
      {"kind 13", numeric_bytes(13, 1, 2, 0), "unknown encoding 13"},
  };
  for (const Case& c : cases) {
    Decoded d(c.bytes);
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
  // The table only shows that these descriptors decode. The next lines decode three of them again
  // to look at the values that came out.
  Decoded mono(numeric_bytes(1, 1, 2, 4));
  EXPECT_EQ(mono.result->numeric()->monotonicity, Monotonicity::StrictlyDecreasing);
  Decoded none(numeric_bytes(1, 1, 2, 0, 0, 0));
  EXPECT_FALSE(none.result->numeric()->presence);
  Decoded minimum(numeric_bytes(2, u128(0) - (limit - 1), 5, 0));
  EXPECT_EQ(minimum.result->numeric()->minimum.to_string(), "-79228162514264337593543950335");

  // No values stream.
  Bytes missing;
  // The bytes end right after the two references. The absent value stream is what gets reported,
  // although the count, the bounds and the monotonicity byte are missing too.
  put_le64(missing, 3);
  put_ref(missing, 0, 0);
  put_ref(missing, 0, 0);
  Decoded no_values(missing);
  EXPECT_EQ(no_values.error(), "numeric column requires value stream");

  // Kind 4: dense without presence while the maximum fits 64 bits.
  const u128 max64 = ~std::uint64_t{0};
  EXPECT_EQ(Decoded(numeric_bytes(4, 0, max64, 1)).result->variant(), V::DenseDeltaUnsignedInteger);
  // max64 + 1 is 2^64, the first maximum that needs a 65th bit, and it alone turns the dense
  // variant into the plain one.
  EXPECT_EQ(Decoded(numeric_bytes(4, 0, max64 + 1, 1)).result->variant(), V::DeltaUnsignedInteger);
  // Here the maximum is only 5, so the presence stream of 3 bytes at offset 200 is what rules out
  // the dense variant.
  EXPECT_EQ(Decoded(numeric_bytes(4, 0, 5, 2, 200, 3)).result->variant(), V::DeltaUnsignedInteger);
}

TEST(ColumnDescriptor, StoredDecimals) {
  struct Case {
    Bytes head;  // the first bytes; the rest of the 16 are zero
    std::string value;
  };
  // If bytes 1 to 15 are zero, the first byte is a signed whole number: 0x80 is -128. Otherwise
  // its top bit is the sign, its low seven bits the scale, and the bytes after it a little-endian
  // mantissa: 02 39 30 is 0x3039 = 12345 with scale 2, so 123.45, and 80 00 01 is minus 256. Scale
  // 28 is the last one accepted, and a mantissa may fill bytes 1 to 12 but not reach byte 13.
  const Case cases[] = {
      {{0xFF}, "-1"},
      {{0x7F}, "127"},
      {{0x80}, "-128"},
      {{0x02, 0x39, 0x30}, "123.45"},
      {{0x80, 0x00, 0x01}, "-256"},
      {{0x1C, 0x01}, "0.0000000000000000000000000001"},
      {{0x1D, 0x01}, "unsupported value range"},
      {{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, "unsupported value range"},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "79228162514264337593543950335"},
  };
  for (const Case& c : cases) {
    // The zero initialisation pads short heads to 16 bytes. It matters to the result, because zero
    // bytes after the first are what select the one-byte form.
    std::array<std::uint8_t, 16> b{};
    std::copy(c.head.begin(), c.head.end(), b.begin());
    auto d = decode_stored_decimal(b);
    EXPECT_EQ(d ? d->to_string() : d.error().message(), c.value);
  }
}

// Stored decimals with one byte changed, written by hand: the sign, the scale and each end of the
// mantissa move the value; a scale above 28 or any bit of bytes 13-15 is refused.
TEST(ColumnDescriptor, StoredDecimalsWithAByteChanged) {
  struct Case {
    Bytes head;  // the first bytes; the rest of the 16 are zero
    std::size_t at;
    std::uint8_t flip;
    std::string value;
  };
  const Bytes d12345 = {0x02, 0x39, 0x30};  // 123.45
  // The flip is XORed in. On byte 0, 0x02 becomes 0x82 (negative, scale 2), 0x03 (scale 3) or 0x22
  // (scale 34). On byte 1, 0x39 clears itself and leaves 0x3000 = 12288, so 122.88. Setting byte 1
  // behind a first byte of 5 switches from the one-byte form to scale 5 with mantissa 1.
  const Case cases[] = {
      {d12345, 0, 0x80, "-123.45"},
      {d12345, 0, 0x01, "12.345"},
      {d12345, 0, 0x20, "unsupported value range"},  // scale 34
      {d12345, 1, 0x39, "122.88"},
      {d12345, 12, 0x01, "3094850098213450687247934.01"},  // 2^88 + 12345
      {d12345, 13, 0x01, "unsupported value range"},
      {d12345, 14, 0x10, "unsupported value range"},
      {d12345, 15, 0x80, "unsupported value range"},
      {{0x05}, 1, 0x01, "0.00001"},  // no longer a whole value of at most 255
      {{0x05}, 15, 0x01, "unsupported value range"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 16> b{};
    std::copy(c.head.begin(), c.head.end(), b.begin());
    b[c.at] ^= c.flip;
    auto d = decode_stored_decimal(b);
    EXPECT_EQ(d ? d->to_string() : d.error().message(), c.value) << c.at;
  }
}

// Writes a dictionary descriptor (offsets, lengths, text) or a direct one (lengths, text). The
// argument missing is the index of the reference in that order to write as (0, 0); the default -1
// matches no index and keeps them all. The kind is not tied to the shape, so the caller must pass
// a pair that fits: 7 or 9 with a dictionary, 8 or 10 without.
Bytes text_descriptor(std::uint64_t kind, std::optional<std::uint8_t> types, bool dictionary,
                      int missing = -1) {
  Bytes out;
  put_le64(out, kind);
  put_ref(out, 0, 0);  // presence
  const int refs = dictionary ? 3 : 2;
  // Present streams are placed at 200, 210 and 220 with a length of 4. The descriptor reader takes
  // these references as they are, though the span file has no such streams behind them.
  for (int i = 0; i < refs; ++i)
    put_ref(out, i == missing ? 0 : 200 + 10 * i, i == missing ? 0 : 4);
  put_le64(out, 6);
  // Only a dictionary stores a second number, its cardinality, after the count of 6.
  if (dictionary) put_le64(out, 5);
  if (types) out.push_back(*types);
  return out;
}

TEST(ColumnDescriptor, TextDescriptorsAndValueTypes) {
  Decoded direct(text_descriptor(8, std::nullopt, false));
  ASSERT_TRUE(direct.result);
  EXPECT_EQ(direct.result->direct()->types, std::vector<JsonValueType>{JsonValueType::String});
  Decoded any(text_descriptor(10, 0x0C, false));
  ASSERT_TRUE(any.result);
  EXPECT_EQ(any.result->direct()->types,
            (std::vector<JsonValueType>{JsonValueType::Number, JsonValueType::String}));
  EXPECT_EQ(JsonValueTypes{0x0C}.text(), "number | string");
  // 0x40 is the first bit beyond the six known types. 0x3F, with those six bits set, is still
  // accepted below.
  EXPECT_EQ(Decoded(text_descriptor(10, 0x40, false)).error(),
            "invalid bit set in JSON value types");
  EXPECT_EQ(Decoded(text_descriptor(9, 0x3F, true)).error(), "ok");
  EXPECT_EQ(Decoded(text_descriptor(9, 0x40, true)).error(), "invalid bit set in JSON value types");
  // Index 0 is the offsets stream of a dictionary but the lengths stream of a direct column, so
  // the same argument leads to different messages.
  EXPECT_EQ(Decoded(text_descriptor(7, std::nullopt, true, 0)).error(),
            "dictionary column requires offsets stream");
  EXPECT_EQ(Decoded(text_descriptor(7, std::nullopt, true, 1)).error(),
            "dictionary column requires lengths stream");
  EXPECT_EQ(Decoded(text_descriptor(7, std::nullopt, true, 2)).error(),
            "dictionary column requires text stream");
  EXPECT_EQ(Decoded(text_descriptor(8, std::nullopt, false, 0)).error(),
            "direct column without lengths stream");
  EXPECT_EQ(Decoded(text_descriptor(8, std::nullopt, false, 1)).error(),
            "direct column without text stream");
}

// Writes one split part: the length of the JSON text, the text, the reference to its row set and
// its count. With rows false the reference is (0, 0), which marks a value that holds for the whole
// column.
void put_part(Bytes& out, const std::string& json, bool rows, std::uint64_t count) {
  put_le64(out, json.size());
  out.insert(out.end(), json.begin(), json.end());
  put_ref(out, rows ? 300 : 0, rows ? 2 : 0);
  put_le64(out, count);
}

TEST(ColumnDescriptor, SplitForms) {
  Bytes only_kind;
  // The layout stores no number of parts; the reader takes parts until the stream ends. A
  // descriptor with nothing after its kind is therefore a valid split with an empty list.
  put_le64(only_kind, 11);
  Decoded empty(only_kind);
  ASSERT_TRUE(empty.result);
  ASSERT_TRUE(empty.result->split()->parts());
  EXPECT_TRUE(empty.result->split()->parts()->empty());

  Bytes single = only_kind;
  put_part(single, "\"on\"", false, 7);
  Decoded one(single);
  ASSERT_TRUE(one.result);
  // A lone part without a row set is read as the single form, not as a list of one.
  ASSERT_TRUE(one.result->split()->single());
  EXPECT_EQ(json_of(one.result->split()->single()->value), "\"on\"");
  EXPECT_EQ(one.result->split()->single()->count, 7u);
  // The single form refers to no stream, so it accounts for no data bytes.
  EXPECT_EQ(one.result->data_size(), 0u);

  // A value without a row set cannot stand beside other parts. Both orders are tried, because the
  // reader meets the conflict at a different part in each.
  Bytes single_then_part = single;
  put_part(single_then_part, "1", true, 2);
  EXPECT_EQ(Decoded(single_then_part).error(), "splits are not mutually exclusive");
  Bytes part_then_single = only_kind;
  put_part(part_then_single, "1", true, 2);
  put_part(part_then_single, "2", false, 2);
  EXPECT_EQ(Decoded(part_then_single).error(), "splits are not mutually exclusive");

  Bytes not_json = only_kind;
  put_part(not_json, "{x", true, 1);
  EXPECT_NE(Decoded(not_json).error(), "ok");
  Bytes not_utf8 = only_kind;
  // The three bytes are a quote, 0xFF and a quote. The quoting is well formed, so only the byte
  // 0xFF, which never occurs in UTF-8, is there to be refused.
  put_part(not_utf8, "\"\xff\"", true, 1);
  EXPECT_NE(Decoded(not_utf8).error(), "ok");
}

TEST(ColumnDescriptor, StatisticsRecords) {
  TempDir dir;
  Bytes sixteen, twentyfour, other;
  // The record starts with the marker 12, followed by one or two numbers. The 16-byte form lacks
  // the second number, which then reads as 0.
  put_le64(sixteen, 12);
  put_le64(sixteen, 500);
  twentyfour = sixteen;
  put_le64(twentyfour, 33);
  // Long enough for a record, so the marker is what the reader must object to.
  put_le64(other, 5);
  put_le64(other, 1);
  StreamSpan span = write_streams(dir.file("s.cols"), {sixteen, twentyfour, other});
  auto a = read_statistics_record(cursor_at(*span.handle, span.ids[0]));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (StatisticsRecord{500, 0}));
  auto b = read_statistics_record(cursor_at(*span.handle, span.ids[1]));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (StatisticsRecord{500, 33}));
  auto c = read_statistics_record(cursor_at(*span.handle, span.ids[2]));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "unknown marker 5");
}

// Every prefix of a valid descriptor, and the descriptor with any one byte changed, decodes to an
// error value or a descriptor: never a stop, never a read past the stream.
TEST(ColumnDescriptor, CutAndDamagedDescriptorsAreErrorValues) {
  Bytes split;
  put_le64(split, 11);
  put_part(split, "\"abc\"", true, 3);
  put_part(split, "[1,{\"a\":2}]", true, 4);
  const std::vector<Bytes> valid = {numeric_bytes(3, 0x0239, 0x8001, 2, 400, 9),
                                    text_descriptor(9, 0x0F, true),
                                    text_descriptor(10, 0x01, false), split};
  // A descriptor of n bytes yields n proper prefixes, the empty one included, and 3n damaged
  // copies. The four have 81, 89, 65 and 88 bytes, so there are 4 * 323 = 1292 variants.
  std::vector<Bytes> variants;
  for (const Bytes& v : valid) {
    for (std::size_t n = 0; n < v.size(); ++n) variants.emplace_back(v.begin(), v.begin() + n);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The masks flip the lowest bit, the highest bit and the whole byte. None of them is zero,
      // so each copy really differs from its source.
      for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        Bytes damaged = v;
        damaged[i] ^= x;
        variants.push_back(std::move(damaged));
      }
    }
  }
  TempDir dir;
  StreamSpan span = write_streams(dir.file("c.cols"), variants);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The ids follow the order of the variants, so i names the same bytes in both lists. Each read
    // gets a cursor of its own, as the descriptor row below has to start from the first byte
    // again.
    auto d = read_column_descriptor(cursor_at(*span.handle, span.ids[i]));
    if (!d) {
      ++failures;
      EXPECT_FALSE(d.error().message().empty());
    }
    auto row = describe_column_descriptor(1, ColumnPath::user({"a"}),
                                          cursor_at(*span.handle, span.ids[i]), std::nullopt);
    // The row is produced whenever the descriptor decodes, and also for a complete kind number
    // outside 1 to 11. Kind 9 with its top bit flipped is 137: decoding fails but a row is still
    // returned. The size test comes first so that the kind is never loaded from fewer than 8
    // bytes.
    EXPECT_EQ(row.has_value(),
              d.has_value() || (variants[i].size() >= 8 && (load_u64_le(variants[i].data()) == 0 ||
                                                            load_u64_le(variants[i].data()) > 11)))
        << i;
  }
  // Guards against a reader that accepts nearly anything: with 1292 variants, more than 430 have
  // to fail.
  EXPECT_GT(failures, variants.size() / 3);
}

}  // namespace
}  // namespace oskel::columns
