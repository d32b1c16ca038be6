/*
 * Encodes rows of values to bytes and decodes them again, down to the exact bytes. A column is
 * 0x01 for absent, or 0x03, a four-byte little-endian length and that much JSON text.
 * dataframe_write_row appends such rows, dataframe_row_len finds where one ends given its column
 * count, and dataframe_read_row decodes one with a TapePool cursor and a vector from the caller.
 * The later tests wrap these steps in a reader stage with a budget check and a writer stage with a
 * cache and a sink, and pass rows around that share one counted buffer.
 */
#include "oskel/value/json/dataframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

using namespace std::string_literals;

std::string json(const Value& v) { return write_json_string(v); }

// The number is c divided by ten to the power of scale, so dec(12345, 2, true) is -123.45. The
// result is dereferenced unchecked, so the parts must be ones that from_parts accepts.
Value dec(u128 c, uint32_t scale, bool neg = false) {
  return Value::decimal(*Decimal::from_parts(c, scale, neg));
}

// One value of every kind and physical form, plus absent slots.
std::vector<Value> every_kind(std::vector<Member>& view_members,
                              std::vector<Value>& view_elements) {
  // The caller owns the two vectors because the views made below borrow from them; as locals they
  // would be gone when the row is returned.
  std::vector<Value> row;
  row.push_back(Value::absent());
  row.push_back(Value::null());
  row.push_back(Value::boolean(true));
  row.push_back(Value::boolean(false));
  row.push_back(dec(12345, 2, true));
  row.push_back(dec(Decimal::kMaxCoefficient, 0));
  row.push_back(dec(1, 28));
  row.push_back(dec(0, 3));
  // Fifty digits exceed even the 39 of the largest 128-bit integer, so this number has to stay
  // text.
  row.push_back(Value::number_text_view("12345678901234567890123456789012345678901234567890"));
  row.push_back(Value::number_text("1e5"));
  row.push_back(Value::number_text("2e400"));
  row.push_back(Value::number_text("-1.5E-7"));
  row.push_back(Value::uint128(~u128{0}));
  row.push_back(Value::str_view("plain", false));
  row.push_back(Value::inline_str("tab\there", true));
  row.push_back(Value::str("quote \" backslash \\ and \x01 control, caf\xC3\xA9", true));
  row.push_back(Value::str_view("", false));
  // The member goes in before the view is taken, as a later append could move the vector's storage
  // away from the view.
  view_members.emplace_back(ShortStr::borrowed("k"), false, Value::number_text_view("3e1"));
  row.push_back(Value::object_view(view_members));
  MemberList m;
  m.insert(ShortStr::borrowed("a"), false, Value::array(std::vector<Value>{}));
  m.insert(ShortStr::owned("name with \"quote\""), true, Value::null());
  m.insert(ShortStr::borrowed("z"), false, Value::object(std::vector<Member>{}));
  row.push_back(m.into_value());
  view_elements.push_back(Value::boolean(false));
  view_elements.push_back(Value::str_view("x", false));
  row.push_back(Value::array_view(view_elements));
  std::vector<Value> nested;
  nested.push_back(Value::uint128(u128{1} << 100));
  nested.push_back(dec(5, 1));
  nested.push_back(Value::array(std::vector<Value>{}));
  row.push_back(Value::array(std::move(nested)));
  row.push_back(Value::absent());
  return row;
}

TEST(DataFrameTest, EveryKindRoundTripsByteForByte) {
  std::vector<Member> vm;
  std::vector<Value> ve;
  std::vector<Value> row = every_kind(vm, ve);
  std::string bytes;
  dataframe_write_row(row, bytes);

  // The bytes do not carry the column count, so the caller supplies it, and measuring must end
  // exactly where the writer stopped.
  auto len = dataframe_row_len(bytes, row.size());
  ASSERT_TRUE(len) << len.error().message();
  EXPECT_EQ(*len, bytes.size());

  TapePool pool;
  std::vector<Value> values;
  auto cursor = pool.cursor();
  auto read = dataframe_read_row(bytes, cursor, values);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ((*read)[i].is_absent(), row[i].is_absent());
    if (row[i].is_absent()) continue;
    EXPECT_EQ(json((*read)[i]), json(row[i]));
    EXPECT_TRUE(Value::eq((*read)[i], row[i]));
  }
  std::string again;
  // Decoding may pick another physical form than the original value had; a second write shows that
  // the form leaves no trace in the bytes.
  dataframe_write_row(*read, again);
  EXPECT_EQ(again, bytes);
}

TEST(DataFrameTest, NumberTextsKeepTheirExactText) {
  // Texts outside the stored number form must come back unchanged, never reinterpreted.
  for (const char* text : {"1e5", "2e400", "1E+2", "-0.5e-3", "1.5.5", "+7"}) {
    std::vector<Value> row;
    row.push_back(Value::number_text(text));
    std::string bytes;
    dataframe_write_row(row, bytes);
    TapePool pool;
    std::vector<Value> values;
    auto cursor = pool.cursor();
    auto read = dataframe_read_row(bytes, cursor, values);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    // An equal value is not enough: 1e5 read as the decimal 100000 would lose its spelling on the
    // next write.
    EXPECT_TRUE((*read)[0].is_number_text()) << text;
    EXPECT_EQ(json((*read)[0]), text);
  }
}

TEST(DataFrameTest, HandWrittenRow) {
  // absent | true | 1.5 | "a\nb" | [1,{"k":null}] | 2^96 as an unsigned integer
  const std::string bytes =
      "\x01"s
      "\x03\x04\x00\x00\x00true"s
      "\x03\x03\x00\x00\x00"
      "1.5"s
      "\x03\x06\x00\x00\x00\"a\\nb\""s
      "\x03\x0e\x00\x00\x00[1,{\"k\":null}]"s
      "\x03\x1d\x00\x00\x00"
      "79228162514264337593543950336"s;
  // The six columns take 1 + 9 + 8 + 11 + 19 + 34 = 82 bytes. The two bytes added behind them
  // could pass for absent columns, so the count of 6 is what ends the measuring.
  auto len = dataframe_row_len(bytes + "\x01\x01", 6);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, bytes.size());

  TapePool pool;
  std::vector<Value> values;
  auto cursor = pool.cursor();
  auto read = dataframe_read_row(bytes, cursor, values);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 6u);
  const auto& r = *read;
  EXPECT_TRUE(r[0].is_absent());
  EXPECT_EQ(r[1].kind(), Kind::Bool);
  EXPECT_TRUE(r[1].as_bool());
  ASSERT_EQ(r[2].kind(), Kind::Decimal);
  EXPECT_EQ(r[2].as_decimal().coefficient(), 15u);
  EXPECT_EQ(r[2].as_decimal().scale(), 1u);
  ASSERT_TRUE(r[3].is_string());
  EXPECT_EQ(r[3].as_str(), "a\nb");
  // After decoding the text holds a real newline, so writing it again has to restore the escape.
  EXPECT_TRUE(r[3].needs_escape());
  ASSERT_TRUE(r[4].is_array());
  ASSERT_EQ(r[4].as_elements().size(), 2u);
  EXPECT_EQ(json(r[4]), "[1,{\"k\":null}]");
  ASSERT_EQ(r[5].kind(), Kind::UInt128);
  EXPECT_EQ(r[5].as_uint128(), u128{1} << 96);

  // And the writer produces exactly these bytes from those values.
  std::string written;
  dataframe_write_row(r, written);
  EXPECT_EQ(written, bytes);
  std::vector<Value> one;
  one.push_back(Value::absent());
  std::string absent_row;
  dataframe_write_row(one, absent_row);
  EXPECT_EQ(absent_row, "\x01"s);
}

TEST(DataFrameTest, RowLengthErrors) {
  struct Case {
    std::string bytes;
    size_t columns;
    std::string error;  // empty: success with `length`
    size_t length;
  };
  // With zero columns nothing is looked at, so garbage measures as 0. Lengths are little-endian:
  // 0a 00 00 00 is 10, more than the 6 bytes left, and ff ff ff ff must reach the message as
  // 4294967295 without wrapping. The last case is an empty JSON column and an absent one, 5 + 1 =
  // 6 bytes.
  const Case cases[] = {
      {"", 0, "", 0},
      {"\x02garbage", 0, "", 0},
      {"", 2, "unexpected end of input reading a row: expected 2 columns, but read 0", 0},
      {"\x01", 2, "unexpected end of input reading a row: expected 2 columns, but read 1", 0},
      {"\x03\x01\x00\x00"s, 1,
       "unexpected end of input reading a row: cannot read JSON column length", 0},
      {"\x03\x0a\x00\x00\x00"
       "123456"s,
       1, "unexpected end of input reading a row: 6 remaining bytes doesn't fit 10 JSON bytes", 0},
      {"\x03\xff\xff\xff\xff"
       "1"s,
       1,
       "unexpected end of input reading a row: 1 remaining bytes doesn't fit 4294967295 JSON "
       "bytes",
       0},
      {"\x02", 1, "unexpected column type reading a row: 2", 0},
      {"\x01\xff", 2, "unexpected column type reading a row: 255", 0},
      {"\x03\x00\x00\x00\x00\x01"s, 2, "", 6},
  };
  for (const auto& c : cases) {
    auto r = dataframe_row_len(c.bytes, c.columns);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.length);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().is(kDataFrameDomain));
    }
  }
}

TEST(DataFrameTest, ThreeRowsBackToBackAreSplitOneByOne) {
  std::string bytes;
  for (int i = 0; i < 3; ++i) {
    std::vector<Value> row;
    row.push_back(dec(static_cast<u128>(i * 1000), 0));
    row.push_back(Value::absent());
    // The writer appends, so the three rows end up in one string: 7, 10 and 10 bytes with nothing
    // between them.
    dataframe_write_row(row, bytes);
  }
  std::string_view rest = bytes;
  int rows = 0;
  while (!rest.empty()) {
    auto len = dataframe_row_len(rest, 2);
    ASSERT_TRUE(len);
    // A measured row of two columns takes at least two bytes, so each round shortens the rest and
    // the loop ends.
    rest.remove_prefix(*len);
    ++rows;
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(*dataframe_row_len(bytes, 2), 5u + 1 + 1);
}

TEST(DataFrameTest, CorruptRowsAreErrorsNotCrashes) {
  std::vector<Member> vm;
  std::vector<Value> ve;
  std::vector<Value> row = every_kind(vm, ve);
  std::string bytes;
  dataframe_write_row(row, bytes);

  // Every truncation: measuring fails, reading either fails or yields fewer columns, and
  // nothing reads past the bytes (ASan watches the copies made below).
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::string truncated = bytes.substr(0, cut);
    EXPECT_FALSE(dataframe_row_len(truncated, row.size())) << cut;
    TapePool pool;
    std::vector<Value> values;
    auto cursor = pool.cursor();
    auto read = dataframe_read_row(truncated, cursor, values);
    // The reader gets no column count, so a cut between two columns looks like a shorter row: at
    // cut 1 it sees the first absent column and nothing else.
    if (read) {
      EXPECT_LT(read->size(), row.size());
    }
  }

  // Every single-byte corruption of a type or length byte: never a crash.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The loop walks over text bytes as well, so broken JSON gets in next to unknown types such as
    // 0x02 and lengths made huge by 0x7f or 0xff.
    for (unsigned char b : {0x00, 0x02, 0x03, 0x7f, 0xff}) {
      std::string corrupt = bytes;
      corrupt[i] = static_cast<char>(b);
      auto len = dataframe_row_len(corrupt, row.size());
      if (len) {
        EXPECT_LE(*len, corrupt.size());
      }
      TapePool pool;
      std::vector<Value> values;
      auto cursor = pool.cursor();
      auto read = dataframe_read_row(corrupt, cursor, values);
      if (read) {
        // Whatever was decoded can be written again.
        std::string out;
        dataframe_write_row(*read, out);
      }
    }
  }

  // A length past the end, handed to the reader without measuring first.
  TapePool pool;
  std::vector<Value> values;
  auto cursor = pool.cursor();
  auto read = dataframe_read_row("\x01\x03\x09\x00\x00\x00true"s, cursor, values);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "unexpected end of input reading a row: 4 remaining bytes doesn't fit 9 JSON bytes");
  auto bad_type = dataframe_read_row("\x02"s, cursor, values);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(), "unexpected column type reading a row: 2");
  // A JSON column of length zero is legal and reads as one absent value. The lambda has its own
  // pool and vector, apart from the failed reads before it.
  auto empty_json = [&] {
    std::vector<Value> v;
    TapePool p;
    auto c = p.cursor();
    auto r = dataframe_read_row("\x03\x00\x00\x00\x00"s, c, v);
    return r && r->size() == 1 && (*r)[0].is_absent();
  };
  EXPECT_TRUE(empty_json());
}

// Values beyond what one scan of the node tape holds (more than 65,535 entries, more than 97
// nested containers) must still come back exactly: rows carry query results (collected lists,
// built objects), not only stored documents, and a row that reads back as an empty container
// would be silently wrong data.
TEST(DataFrameTest, ContainersBeyondOneTapeRoundTripExactly) {
  // Three kinds of element alternate, so an element lost or shifted by one shows up as a different
  // value.
  auto wide_array = [] {
    std::vector<Value> elements;
    for (int i = 0; i < 70000; ++i) {
      elements.push_back(i % 3 == 0   ? dec(static_cast<u128>(i), 1)
                         : i % 3 == 1 ? Value::string("s\"" + std::to_string(i))
                                      : Value::number_text("1e5"));
    }
    return Value::array(std::move(elements));
  };
  // 40,000 members are 80,000 names and values, which is past 65,535 although the member count is
  // not. Counting from 100000 gives names of equal length without duplicates.
  auto wide_object = [] {
    MemberList m;
    for (int i = 0; i < 40000; ++i) {
      std::string name = "member name " + std::to_string(100000 + i);
      m.insert(ShortStr::owned(name), false, Value::boolean(i % 2 == 0));
    }
    return m.into_value();
  };
  // Wraps from the inside out, each round moving the previous value into a new container. The null
  // in front makes the nested array the second element, and the backslash in the object name has
  // to be escaped at each level.
  auto deep = [](int levels, bool objects) {
    Value v = Value::string("core");
    for (int i = 0; i < levels; ++i) {
      if (objects) {
        std::vector<Member> m;
        m.emplace_back(ShortStr::owned("k\\"), true, std::move(v));
        v = Value::object(std::move(m));
      } else {
        std::vector<Value> e;
        e.push_back(Value::null());
        e.push_back(std::move(v));
        v = Value::array(std::move(e));
      }
    }
    return v;
  };
  struct Case {
    const char* what;
    Value value;
  };
  Case cases[] = {
      {"70000 elements", wide_array()},
      {"40000 members", wide_object()},
      {"120 nested arrays", deep(120, false)},
      {"120 nested objects", deep(120, true)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> row;
    // A column on each side of the container reveals a read that stops too early or runs too far.
    row.push_back(Value::absent());
    row.push_back(std::move(c.value));
    row.push_back(Value::boolean(true));
    std::string bytes;
    dataframe_write_row(row, bytes);
    TapePool pool;
    std::vector<Value> values;
    auto cursor = pool.cursor();
    auto read = dataframe_read_row(bytes, cursor, values);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 3u);
    EXPECT_TRUE(Value::eq((*read)[1], row[1]));
    std::string again;
    dataframe_write_row(*read, again);
    // Comparing outside the macro keeps a failure from printing both long texts.
    EXPECT_TRUE(again == bytes);
    // The decoded value outlives the row bytes once made independent.
    Value kept = (*read)[1].to_owned();
    // Clearing the decoded values and overwriting the row bytes in place would spoil anything the
    // copy still borrowed from them.
    values.clear();
    bytes.assign(bytes.size(), '\0');
    EXPECT_TRUE(Value::eq(kept, row[1]));
  }
}

// A container column that the tape scan refuses and that is not what the writer writes is an
// error value, never an empty container standing in for the data, and never a crash (deep
// nesting from a peer included). Slips the scan does not notice still degrade as stored text does.
TEST(DataFrameTest, CorruptContainerColumnsAreErrors) {
  // Builds the column by hand around any text. The length goes out lowest byte first: 140,003 is
  // 0x222e3 and becomes e3 22 02 00.
  auto column = [](const std::string& text) {
    std::string row = "\x03"s;
    for (int i = 0; i < 4; ++i) row.push_back(static_cast<char>(text.size() >> (8 * i)));
    return row + text;
  };
  // On its own this ends in a comma with no closing bracket and is refused; with 1] added it is a
  // valid array of 70,001 elements.
  std::string wide = "[";
  for (int i = 0; i < 70000; ++i) wide += "1,";
  struct Case {
    std::string text;
    std::string error;  // empty: reads back as the same text
  };
  // Offsets count from 0 within the column text: in [1]] the extra bracket is byte 3. Depth 1024
  // passes and 1025 fails, and 5,000 open brackets report the depth, not the missing end.
  const Case cases[] = {
      {"[1,2", "invalid JSON column reading a row: unexpected end of the text"},
      {"[1]]", "invalid JSON column reading a row: unexpected byte at offset 3"},
      {"{\"a\"1}", "invalid JSON column reading a row: unexpected byte at offset 4"},
      {"{\"a\":1]", "invalid JSON column reading a row: unexpected byte at offset 6"},
      {"[\"abc]", "invalid JSON column reading a row: unexpected end of the text"},
      {wide, "invalid JSON column reading a row: unexpected end of the text"},
      {wide + "1]", ""},
      {std::string(5000, '['), "invalid JSON column reading a row: nested deeper than 1024 levels"},
      {std::string(1024, '[') + std::string(1024, ']'), ""},
      {std::string(1025, '[') + std::string(1025, ']'),
       "invalid JSON column reading a row: nested deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    std::string row = column(c.text);
    // Measuring succeeds even for the broken texts, as their lengths are right, so the error has
    // to come from the read.
    ASSERT_TRUE(dataframe_row_len(row, 1));
    TapePool pool;
    std::vector<Value> values;
    auto cursor = pool.cursor();
    auto read = dataframe_read_row(row, cursor, values);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_EQ(read->size(), 1u);
      EXPECT_TRUE(json((*read)[0]) == c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(DataFrameTest, TapePoolIsReusedAcrossRows) {
  TapePool pool;
  std::vector<Value> values;
  auto write = [](int json_columns) {
    std::vector<Value> row;
    for (int i = 0; i < json_columns; ++i) row.push_back(Value::array(std::vector<Value>{}));
    std::string bytes;
    dataframe_write_row(row, bytes);
    return bytes;
  };
  std::string four = write(4), two = write(2);
  {
    auto c = pool.cursor();
    ASSERT_TRUE(dataframe_read_row(four, c, values));
    values.clear();
  }
  {
    auto c = pool.cursor();
    ASSERT_TRUE(dataframe_read_row(two, c, values));
    // The second cursor starts again at the first tape and has used two, one per array column,
    // while the pool keeps the four it grew to before.
    EXPECT_EQ(c.index(), 2u);
    values.clear();
  }
  EXPECT_EQ(pool.size(), 4u);
}

TEST(DataFrameTest, RowSizeHint) {
  {
    RowSizeHint h;
    EXPECT_EQ(h.record(0), 0u);
  }
  {
    RowSizeHint h;
    h.record(100);
    // The hint is twice the longer row, 200, so one short row does not shrink it at once.
    EXPECT_EQ(h.record(10), 200u);
  }
  {
    RowSizeHint h;
    uint64_t last = h.record(1000);
    // The long row does not count for good: after 64 short ones the 1,000 is forgotten and the
    // hint is twice 10.
    for (int i = 0; i < 64; ++i) last = h.record(10);
    EXPECT_EQ(last, 20u);
  }
}

// Counts the checks and, while fail_now is set, refuses each one with the error of a canceled
// operation.
struct CountingBudget {
  int calls = 0;
  bool fail_now = false;
  Result<void> check_budget() {
    ++calls;
    if (fail_now) return fail(Error::generic("an operation was canceled"));
    return {};
  }
};

TEST(DataFrameTest, RowStageDecodesActsAndClears) {
  std::vector<Value> row;
  row.push_back(Value::boolean(true));
  row.push_back(Value::absent());
  std::string bytes;
  dataframe_write_row(row, bytes);

  DataFrameRowReader reader;
  CountingBudget budget;
  size_t seen = 0;
  // The stage lends the decoded columns to the action for the call and clears them afterwards, so
  // just their number is kept.
  auto answer = dataframe_row_stage(reader, bytes, budget, [&](std::span<const Value> r) {
    seen = r.size();
    return Result<RowAnswer>(RowAnswer::Stop);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RowAnswer::Stop);
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(reader.values.empty());

  // A failed check must come back as the stage's own error, with the action not called and no
  // values left in the reader.
  budget.fail_now = true;
  auto canceled = dataframe_row_stage(reader, bytes, budget, [&](std::span<const Value>) {
    ADD_FAILURE() << "action ran after a failed budget check";
    return Result<RowAnswer>(RowAnswer::Continue);
  });
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "an operation was canceled");
  EXPECT_TRUE(reader.values.empty());

  auto corrupt = dataframe_row_stage(reader, "\x05"s, budget, [&](std::span<const Value>) {
    return Result<RowAnswer>(RowAnswer::Continue);
  });
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(reader.values.empty());
}

struct CollectingSink : RowSink {
  std::vector<std::string> frames;
  RowAnswer answer = RowAnswer::Continue;
  Result<RowAnswer> push_row(std::span<const Value>) override { return answer; }
  // The bytes are copied, so the frames stay readable after the row is gone.
  Result<RowAnswer> push_encoded_row(EncodedRow&& row) override {
    EXPECT_EQ(row.owner(), EncodedRow::Owner::Owned);
    frames.emplace_back(row.bytes());
    return answer;
  }
};

struct LimitedCache : RowsetCacheAppender {
  size_t room;
  std::string data;
  explicit LimitedCache(size_t r) : room(r) {}
  // A row is taken whole or not at all; a refusal leaves the data as it was.
  bool try_append(std::string_view row) override {
    if (data.size() + row.size() > room) return false;
    data.append(row);
    return true;
  }
};

TEST(DataFrameTest, WriteStageEncodesCachesAndForwards) {
  CollectingSink sink;
  // Each row is 9 bytes, so 12 bytes of room hold one: the second would make 18 and is refused,
  // and the stage then reports caching as given up. All three rows still reach the sink.
  LimitedCache cache(12);
  DataFrameWriteStage stage(sink, &cache);
  std::vector<Value> row;
  row.push_back(Value::boolean(true));
  ASSERT_TRUE(stage.push_row(row));
  EXPECT_FALSE(stage.caching_abandoned());
  ASSERT_TRUE(stage.push_row(row));
  EXPECT_TRUE(stage.caching_abandoned());
  sink.answer = RowAnswer::Stop;
  auto a = stage.push_row(row);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, RowAnswer::Stop);
  EXPECT_EQ(stage.stop_cell(), RowAnswer::Stop);
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0], "\x03\x04\x00\x00\x00true"s);
  EXPECT_EQ(cache.data, sink.frames[0]);
}

TEST(DataFrameTest, SharedRowsReleaseTheirBuffer) {
  // The creator holds one reference and each row adds one, which makes 3. The release leaves the
  // rows' two, the move hands one over without adding any, and the end of the block drops both.
  SharedRowBuffer* buf = SharedRowBuffer::create("\x01\x01");
  {
    EncodedRow a = EncodedRow::shared(buf, std::string_view(buf->data(), 1));
    EncodedRow b = EncodedRow::shared(buf, std::string_view(buf->data() + 1, 1));
    buf->release();  // the creator's reference
    EncodedRow moved = std::move(a);
    EXPECT_EQ(moved.bytes().size(), 1u);
  }
  // LeakSanitizer reports the buffer if a reference was lost.
}

TEST(DataFrameTest, SharedRowsAcrossThreads) {
  // Rows of one shared buffer handed to several tasks: the last release frees the buffer once.
  SharedRowBuffer* buf = SharedRowBuffer::create("\x03\x04\x00\x00\x00true"s);
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int t = 0; t < 8; ++t) {
    std::vector<EncodedRow> rows;
    for (int i = 0; i < 200; ++i) {
      rows.push_back(EncodedRow::shared(buf, std::string_view(buf->data(), buf->size())));
    }
    threads.emplace_back([rows = std::move(rows), &reads]() mutable {
      DataFrameRowReader reader;
      CountingBudget budget;
      while (!rows.empty()) {
        // The row is moved out before the pop and lives until the end of the round, so its
        // reference outlasts the decoding of its bytes.
        EncodedRow row = std::move(rows.back());
        rows.pop_back();
        auto a = dataframe_row_stage(reader, row.bytes(), budget, [&](std::span<const Value> v) {
          if (v.size() == 1 && v[0].is_bool()) ++reads;
          return Result<RowAnswer>(RowAnswer::Continue);
        });
        EXPECT_TRUE(a);
      }
    });
  }
  // The creator lets go while threads may still be reading. The 1,600 row references were all
  // taken before this point, so the buffer lives until the last row is dropped, on whichever
  // thread that happens.
  buf->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads.load(), 8 * 200);
}

}  // namespace
}  // namespace oskel::value
