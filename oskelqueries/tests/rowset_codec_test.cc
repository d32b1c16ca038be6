// Cached rowsets: bytes written by hand from the layout, the row and rowset limits at their
// edges, the discarded-work counter (once per rowset), replay views into shared bytes, and
// truncated or corrupted bytes read as an error value.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/rowset_cache/cached_rowset.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::queries {
namespace {

using namespace std::string_literals;
using value::Value;

std::uint64_t discarded_bytes() { return runtime::QueryMetrics::get().cells[23].load(); }

std::string panic_text(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "no stop";
}

// A present column: 0x03, the u32 LE length, the text.
std::string present(std::string_view json) {
  std::string out = "\x03"s;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(json);
  return out;
}

// A row of exactly `len` bytes in one present column (len >= 7).
std::string row_of(std::size_t len) {
  return present(std::string(len - 7, 'a').insert(0, "\"").append("\""));
}

std::vector<std::string> replay(EncodedRowset rowset) {
  CachedRowset reader(std::move(rowset));
  std::vector<std::string> rows;
  for (;;) {
    auto row = decode_cached_rowset(reader);
    EXPECT_TRUE(row.has_value()) << row.error().full_message();
    if (!row || !*row) break;
    rows.emplace_back(**row);
  }
  return rows;
}

TEST(RowsetCodec, BytesFollowTheLayoutWrittenByHand) {
  // Two rows of two columns: [absent, "ab"] and [12, absent].
  const std::string row1 = "\x01\x03\x04\x00\x00\x00\"ab\""s;
  const std::string row2 =
      "\x03\x02\x00\x00\x00"
      "12\x01"s;
  {
    std::string written;
    const Value values[] = {Value::absent(), Value::string("ab")};
    value::dataframe_write_row(values, written);
    EXPECT_EQ(written, row1);
  }
  RowsetCacheBuffer buffer(2);
  ASSERT_TRUE(buffer.try_append(row1));
  ASSERT_TRUE(buffer.try_append(row2));
  EncodedRowset rowset = encode_cached_rowset(std::move(buffer));
  EXPECT_EQ(rowset.n_cols, 2u);
  // No header, no count, no trailer: the rows back to back.
  EXPECT_EQ(rowset.bytes.view(), row1 + row2);
  EXPECT_EQ(rowset.byte_size(), 18u);

  CachedRowset reader(rowset);
  auto first = decode_cached_rowset(reader);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, row1);
  // A view into the shared bytes, not a copy.
  EXPECT_EQ((*first)->data(), rowset.bytes.view().data());
  auto second = decode_cached_rowset(reader);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, row2);
  auto end = decode_cached_rowset(reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // Readers are independent; the rowset value itself does not move.
  EXPECT_EQ(replay(rowset), (std::vector<std::string>{row1, row2}));

  // A row of absent values only is n_cols bytes of 0x01.
  std::string absent;
  const Value none[] = {Value::absent(), Value::absent(), Value::absent()};
  value::dataframe_write_row(none, absent);
  EXPECT_EQ(absent, "\x01\x01\x01"s);
  RowsetCacheBuffer three(3);
  ASSERT_TRUE(three.try_append(absent));
  EXPECT_EQ(replay(encode_cached_rowset(std::move(three))), (std::vector<std::string>{absent}));
}

TEST(RowsetCodec, RowAndRowsetLimitsAtTheirEdges) {
  ASSERT_EQ(row_of(512).size(), 512u);
  ASSERT_EQ(row_of(513).size(), 513u);
  struct Case {
    const char* name;
    std::size_t n_cols;
    std::vector<std::size_t> rows;  // row lengths offered in order
    bool cached;                    // every row accepted
  };
  const Case cases[] = {
      {"nothing recorded", 1, {}, true},
      {"a 512-byte row", 1, {512}, true},
      {"a 513-byte row", 1, {100, 513}, false},
      {"exactly 524,288 bytes", 1, std::vector<std::size_t>(1024, 512), true},
      {"one byte more", 1,
       [] {
         auto v = std::vector<std::size_t>(1024, 512);
         v.push_back(7);
         return v;
       }(),
       false},
      {"zero columns with a row", 0, {7}, false},
  };
  for (const Case& c : cases) {
    RowsetCacheBuffer buffer(c.n_cols);
    bool all = true;
    for (std::size_t len : c.rows) all = buffer.try_append(row_of(len)) && all;
    EXPECT_EQ(all, c.cached) << c.name;
    EXPECT_EQ(buffer.overflow(), !c.cached) << c.name;
    if (!c.cached) continue;
    EncodedRowset rowset = encode_cached_rowset(std::move(buffer));
    std::size_t total = 0;
    for (std::size_t len : c.rows) total += len;
    EXPECT_EQ(rowset.byte_size(), total) << c.name;
    EXPECT_EQ(replay(rowset).size(), c.rows.size()) << c.name;
  }
  // An empty rowset replays nothing at once and holds no buffer.
  EncodedRowset empty = encode_cached_rowset(RowsetCacheBuffer(4));
  EXPECT_TRUE(empty.bytes.empty());
  CachedRowset reader(empty);
  auto none = decode_cached_rowset(reader);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A refused rowset counts the bytes built so far once, however many rows it is offered after;
// the refused row leaves the bytes as they were.
TEST(RowsetCodec, DiscardedWorkIsCountedOncePerRowset) {
  RowsetCacheBuffer buffer(1);
  ASSERT_TRUE(buffer.try_append(row_of(300)));
  ASSERT_TRUE(buffer.try_append(row_of(200)));
  const std::uint64_t before = discarded_bytes();
  EXPECT_FALSE(buffer.try_append(row_of(600)));
  EXPECT_EQ(buffer.bytes().size(), 500u);
  EXPECT_FALSE(buffer.try_append(row_of(700)));
  EXPECT_FALSE(buffer.try_append(row_of(10)));  // would fit, but the rowset is already discarded
  EXPECT_EQ(discarded_bytes() - before, 500u);
  EXPECT_EQ(buffer.bytes().size(), 500u);
  EXPECT_EQ(panic_text([&] { (void)encode_cached_rowset(std::move(buffer)); }),
            "assertion failed: !self.overflow");
}

TEST(RowsetCodec, TruncatedAndCorruptedBytesAreAnError) {
  const std::string good = present("1") + "\x01"s + present("\"x\"") + "\x01"s;  // two rows of 2
  ASSERT_EQ(replay(*EncodedRowset::adopt(good, 2)).size(), 2u);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t rows_before_error;
  };
  const Case cases[] = {
      {"unknown type byte", "\x02"s, 0},
      {"type byte 0", "\x00\x01"s, 0},
      {"length cut short", "\x03\x05\x00"s, 0},
      {"length past the end",
       "\x03\x09\x00\x00\x00"
       "12"s,
       0},
      {"a row missing its last column", present("1"), 0},
      {"second row truncated", good.substr(0, good.size() - 1), 1},
      {"second row cut inside its text", good.substr(0, good.size() - 3), 1},
      {"a huge length", "\x03\xff\xff\xff\xff\x01"s, 0},
  };
  for (const Case& c : cases) {
    auto rowset = EncodedRowset::adopt(c.bytes, 2);
    ASSERT_TRUE(rowset) << c.name;
    CachedRowset reader(*rowset);
    std::size_t read = 0;
    for (; read < c.rows_before_error; ++read) {
      auto row = decode_cached_rowset(reader);
      ASSERT_TRUE(row && *row) << c.name;
    }
    const std::size_t at = reader.position();
    for (int again = 0; again < 2; ++again) {
      auto bad = decode_cached_rowset(reader);
      ASSERT_FALSE(bad.has_value()) << c.name;
      EXPECT_EQ(bad.error().message(), "rowset cache contains corrupted buffer") << c.name;
      EXPECT_TRUE(bad.error().has_cause()) << c.name;
      EXPECT_EQ(reader.position(), at) << c.name;
    }
  }
  // Zero columns with bytes: refused when adopted, a stop when built in memory.
  auto zero = EncodedRowset::adopt("\x01"s, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "a rowset of 1 bytes cannot have zero columns");
  EXPECT_EQ(panic_text([] {
              EncodedRowset bad{RowsetBytes::copy_of("\x01"), 0};
              CachedRowset reader(std::move(bad));
            }),
            "assertion failed: n_cols != 0 || rows.len() == 0");
  auto zero_empty = EncodedRowset::adopt("", 0);
  ASSERT_TRUE(zero_empty);
  CachedRowset reader(*zero_empty);
  auto end = decode_cached_rowset(reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Copies share one buffer; a frame of one row holds its own reference, so the row outlives
// every rowset value.
TEST(RowsetCodec, SharedBytesOutliveTheirRowsets) {
  RowsetCacheBuffer buffer(1);
  ASSERT_TRUE(buffer.try_append(present("[1,2]")));
  value::EncodedRow frame;
  {
    EncodedRowset rowset = encode_cached_rowset(std::move(buffer));
    EncodedRowset copy = rowset;
    EXPECT_TRUE(copy.bytes.shares_with(rowset.bytes));
    CachedRowset reader(copy);
    auto row = decode_cached_rowset(reader);
    ASSERT_TRUE(row && *row);
    frame = rowset.bytes.frame(**row);
  }
  EXPECT_EQ(frame.owner(), value::EncodedRow::Owner::Shared);
  EXPECT_EQ(frame.bytes(), present("[1,2]"));
  value::TapePool pool;
  auto cursor = pool.cursor();
  std::vector<Value> values;
  auto read = value::dataframe_read_row(frame.bytes(), cursor, values);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE((*read)[0].is_array());
}

}  // namespace
}  // namespace oskel::queries
