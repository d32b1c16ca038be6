// The run-length writers: how pushed values group into runs and widths (bytes written by hand
// from the layout), the bitmaps of row sets, and random sequences of every value class written
// and read back through the stream readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/write/encode_column.h"
#include "oskel/columns/write/rle_value_buffer.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

Bytes written(const std::vector<Decimal>& values) {
  RleValueBuffer b;
  for (const Decimal& v : values) b.push(v);
  b.finish();
  return encode_rle(b.signedness(), b);
}

Bytes written_ints(const std::vector<std::int64_t>& values) {
  std::vector<Decimal> d;
  for (auto v : values) d.push_back(Decimal::from_i64(v));
  return written(d);
}

TEST(RleWriter, RunsAndWidthsAsTheLayoutSays) {
  EXPECT_EQ(written_ints({5, 5, 5, 7}), (Bytes{0x90, 0x05, 0x00, 0x00, 0x07}));

  // 10,000 zeros: four long repeats of 2,066 and one of 1,736, no value bytes.
  EXPECT_EQ(written(std::vector<Decimal>(10000)),
            (Bytes{0x47, 0xFF, 0x47, 0xFF, 0x47, 0xFF, 0x47, 0xFF, 0x46, 0xB5}));

  // 2,068 equal values: a repeat of 2,066 and singles of 2.
  EXPECT_EQ(written_ints(std::vector<std::int64_t>(2068, 9)),
            (Bytes{0x4F, 0xFF, 0x09, 0x00, 0x01, 0x09, 0x09}));

  // 2,049 values alternating 1 and 2: singles of 2,048 and of 1, code 0.
  std::vector<std::int64_t> alternating;
  for (int i = 0; i < 2049; ++i) alternating.push_back(1 + i % 2);
  const Bytes alt = written_ints(alternating);
  ASSERT_EQ(alt.size(), 2 + 2048 + 2 + 1u);
  EXPECT_EQ(alt[0], 0x07);
  EXPECT_EQ(alt[1], 0xFF);
  EXPECT_EQ(alt[2050], 0x00);
  EXPECT_EQ(alt[2051], 0x00);
  EXPECT_EQ(alt[2052], 0x01);

  // 200 then -1: the buffer turns signed, and the singles run begun unsigned with code 0 is
  // written with code 1 (200 needs two bytes as a signed value).
  EXPECT_EQ(written_ints({200, -1}), (Bytes{0x08, 0x00, 0xC8, 0x00, 0x00, 0x00, 0xFF}));

  // Decimals: 2.50 as scale 1 and mantissa 25, -3 in the one-byte form.
  const Bytes dec = written({*Decimal::from_parts(250, 2, false), Decimal::from_i64(-3)});
  EXPECT_EQ(dec, (Bytes{0x08, 0x01, 0x01, 0x19, 0xFD, 0x00}));

  // A repeat's width is its value's.
  EXPECT_EQ(written_ints({-2, -2, -2}), (Bytes{0x90, 0xFE}));
  EXPECT_EQ(written_ints({70000, 70000, 70000}), (Bytes{0xB0, 0x70, 0x11, 0x01}));
}

// Values joining the singles run before them while their width allows, written by hand from the
// layout; pushed one by one and as one batch they give the same stream.
TEST(RleWriter, SinglesRunsTakeValuesOfTheirWidthOneByOneAndInBatches) {
  struct Case {
    std::vector<Decimal> values;
    Bytes stream;
  };
  const std::vector<Case> cases = {
      // 1 (code 0), then 300 needs two bytes: a new run of code 1 that 2 joins.
      {{Decimal::from_u64(1), Decimal::from_u64(300), Decimal::from_u64(2)},
       {0x00, 0x00, 0x01, 0x08, 0x01, 0x2C, 0x01, 0x02, 0x00}},
      // 0.5 and 1.5 as scale 1 and mantissas 5 and 15 (code 1); 300.5 needs three bytes, and 0.7
      // joins its run.
      {{*Decimal::from_parts(5, 1, false), *Decimal::from_parts(15, 1, false),
        *Decimal::from_parts(3005, 1, false), *Decimal::from_parts(7, 1, false)},
       {0x08, 0x01, 0x01, 0x05, 0x01, 0x0F, 0x10, 0x01, 0x01, 0xBD, 0x0B, 0x01, 0x07, 0x00}},
      // A whole number in a decimal run takes the decimal form: 4.5, 200 (scale 0, 0x00 0xC8).
      {{*Decimal::from_parts(45, 1, false), Decimal::from_u64(200)},
       {0x08, 0x01, 0x01, 0x2D, 0x00, 0xC8}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(written(cases[k].values), cases[k].stream);
    RleValueBuffer batch;
    batch.push_values(cases[k].values);
    batch.finish();
    EXPECT_EQ(encode_rle(batch.signedness(), batch), cases[k].stream);
  }
  RleValueBuffer whole;
  whole.push_u64_values(std::vector<std::uint64_t>{1, 300, 2});
  whole.finish();
  EXPECT_EQ(encode_rle(whole.signedness(), whole), cases[0].stream);
}

// Random sequences cut into random batches (whole numbers below 2^64 through `push_u64_values`,
// anything through `push_values`, some values one at a time) give the stream of pushes one by one:
// runs across the batch edges, the 2,048 and 2,066 limits, a class rising mid-sequence, and equal
// numbers of another form (5 and 5.0).
TEST(RleWriter, BatchedPushesEqualPushesOneByOne) {
  std::mt19937_64 rng(54);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<Decimal> values;
    const std::size_t n = 1 + rng() % 7000;
    // Mostly small whole numbers; from a random point on, some of another class.
    const std::size_t turn = rng() % (n + 1);
    const int other = static_cast<int>(rng() % 3);
    while (values.size() < n) {
      const std::size_t lengths[] = {1, 1, 1, 2, 3, 5, 2047, 2066, 2067};
      const std::size_t len = lengths[rng() % 9];
      const int bytes = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 9 : 2));
      std::uint64_t mag = 0;
      for (int b = 0; b < bytes; ++b) mag = (mag << 8) | (rng() & 0xFF);
      if (bytes == 9) mag >>= 1;
      Decimal v = Decimal::from_u64(mag);
      if (values.size() >= turn && rng() % 2 == 0) {
        if (other == 0) v = *Decimal::from_parts(mag % 100000, 1, rng() % 3 == 0);
        if (other == 1) v = Decimal::from_i64(-static_cast<std::int64_t>(mag % 1000));
        if (other == 2) v = *Decimal::from_parts(u128(mag % 50) * 10, 1, false);  // 5.0 is 5
      }
      for (std::size_t i = 0; i < len && values.size() < n; ++i) values.push_back(v);
    }
    RleValueBuffer one, batched;
    for (const Decimal& v : values) one.push(v);
    for (std::size_t i = 0; i < values.size();) {
      const std::size_t len = std::min<std::size_t>(values.size() - i, 1 + rng() % 3000);
      const std::span<const Decimal> part(values.data() + i, len);
      const bool whole = std::all_of(
          part.begin(), part.end(), [](const Decimal& d) { return d.flags() == 0 && d.hi() == 0; });
      // Forms of up to 8 bytes, as a decimal column stores them (5.0 as the form of 5).
      const auto narrow = [](const Decimal& d) {
        return decimal_binary_form(d, Signedness::Decimal) <= UINT64_MAX;
      };
      if (std::all_of(part.begin(), part.end(), narrow) && rng() % 3 == 0) {
        std::vector<std::uint64_t> forms;
        for (const Decimal& d : part)
          forms.push_back(static_cast<std::uint64_t>(decimal_binary_form(d, Signedness::Decimal)));
        batched.push_decimal_forms(forms);
      } else if (whole && rng() % 2 == 0) {
        std::vector<std::uint64_t> ints;
        for (const Decimal& d : part) ints.push_back(d.lo());
        batched.push_u64_values(ints);
      } else if (len == 1) {
        batched.push(part[0]);
      } else {
        batched.push_values(part);
      }
      i += len;
    }
    EXPECT_EQ(one.value_count(), batched.value_count());
    one.finish();
    batched.finish();
    ASSERT_EQ(one.signedness(), batched.signedness());
    EXPECT_EQ(encode_rle(one.signedness(), one), encode_rle(batched.signedness(), batched));
  }
}

// Decimal singles are kept as their 8-byte forms while each is the decimal its form reads back as,
// and as decimals once one is not (2.50, or 1.50 pending before forms of 1.5): the values given
// back are the ones pushed, and the stream is the same either way (written by hand from the
// layout).
TEST(RleWriter, DecimalSinglesKeptAsFormsGiveBackTheValuesPushed) {
  const auto d = [](std::uint64_t c, std::uint32_t scale) {
    return *Decimal::from_parts(c, scale, false);
  };
  struct Case {
    std::vector<Decimal> values;       // pushed one by one
    std::vector<std::uint64_t> forms;  // then pushed as forms
    std::vector<Decimal> given;        // every value the buffer gives back, in order
    Bytes stream;
  };
  const std::vector<Case> cases = {
      // A 7-byte coefficient at scale 3 fills all 8 bytes (code 6); 1.5 is written in 8 too.
      {{d(0x01020304050607, 3), d(15, 1)},
       {},
       {d(0x01020304050607, 3), d(15, 1)},
       {0x30, 0x01, 0x03, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x0F, 0, 0, 0, 0, 0, 0}},
      // 2.50 joins the run of 1.5 as a decimal, and 3.5 after it.
      {{d(15, 1), d(250, 2), d(35, 1)},
       {},
       {d(15, 1), d(250, 2), d(35, 1)},
       {0x08, 0x02, 0x01, 0x0F, 0x01, 0x19, 0x01, 0x23}},
      // The same as forms: 2.50 is given as the form of 2.5.
      {{d(15, 1)},
       {0x1901, 0x2301},
       {d(15, 1), d(25, 1), d(35, 1)},
       {0x08, 0x02, 0x01, 0x0F, 0x01, 0x19, 0x01, 0x23}},
      // 1.50 is pending when the form of 1.5 comes: the two copies are 1.50.
      {{d(75, 1), d(150, 2)},
       {0x0F01, 0x1901, 0x2301},
       {d(75, 1), d(150, 2), d(150, 2), d(25, 1), d(35, 1)},
       {0x08, 0x04, 0x01, 0x4B, 0x01, 0x0F, 0x01, 0x0F, 0x01, 0x19, 0x01, 0x23}},
      // -3 and 200 in a decimal run: the one-byte form and scale 0 with its coefficient.
      {{d(45, 1)},
       {0xFD, 0xC800},
       {d(45, 1), Decimal::from_i64(-3), Decimal::from_u64(200)},
       {0x08, 0x02, 0x01, 0x2D, 0xFD, 0x00, 0x00, 0xC8}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    RleValueBuffer b;
    for (const Decimal& v : c.values) b.push(v);
    b.push_decimal_forms(c.forms);
    b.finish();
    std::vector<Decimal> given;
    b.for_each(
        [&](const Decimal& v, std::uint64_t copies) { given.insert(given.end(), copies, v); });
    ASSERT_EQ(given.size(), c.given.size());
    for (std::size_t i = 0; i < given.size(); ++i)
      EXPECT_TRUE(given[i].identical(c.given[i])) << i << ": " << given[i].to_string();
    EXPECT_EQ(encode_rle(b.signedness(), b), c.stream);
  }
}

// Stored decimal forms of up to 8 bytes: canonical exactly when the column decoder reads them as
// a value whose written form is the same bytes, and then read as the decoder reads them.
TEST(RleWriter, CanonicalDecimalFormsAreTheFormsTheirValuesAreWrittenWith) {
  struct Case {
    std::uint64_t form;
    bool canonical;
    std::string value;
  };
  const std::vector<Case> cases = {
      {0x00, true, "0"},
      {0x05, true, "5"},
      {0xFD, true, "-3"},
      {0x80, true, "-128"},
      {0x0500, false, "5"},
      {0x7F00, false, "127"},
      {0x8000, true, "128"},
      {0x8080, false, "-128"},
      {0x8180, true, "-129"},
      {0x1901, true, "2.5"},
      {0x1981, true, "-2.5"},
      {0xFA01, false, "25.0"},
      {0x1941, false, "2.5"},
      {0x011D, false, ""},
      {0x0101, true, "0.1"},
      {0x0001FFFFFFFFFF02, true, "21990232555.51"},
      {0x011C, true, "0." + std::string(27, '0') + "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(canonical_decimal_form(c.form), c.canonical);
    std::uint8_t bytes[8];
    store_u64_le(bytes, c.form);
    const Result<Decimal> read = NumericTraits<NumericKind::Decimal>::decode(bytes, 8);
    ASSERT_EQ(read.has_value(), !c.value.empty());
    if (!read) continue;
    EXPECT_EQ(read->to_string(), c.value);
    if (c.canonical) EXPECT_TRUE(decimal_of_form(c.form).identical(*read));
  }
  std::mt19937_64 rng(54);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t form = rng() >> (8 * (rng() % 8));
    std::uint8_t bytes[8];
    store_u64_le(bytes, form);
    const Result<Decimal> read = NumericTraits<NumericKind::Decimal>::decode(bytes, 8);
    const bool rewritten = read && decimal_binary_form(*read, Signedness::Decimal) == form;
    ASSERT_EQ(canonical_decimal_form(form), rewritten) << form;
    if (!rewritten) continue;
    ASSERT_TRUE(decimal_of_form(form).identical(*read)) << form;
    ASSERT_EQ(form_signedness(form), value_signedness(*read)) << form;
  }
}

Bytes bitmap_stream(const std::vector<std::uint64_t>& rows, std::uint64_t row_count) {
  BitsBuffer bits;
  for (std::uint64_t r : rows) bits.push_row(r);
  RleValueBuffer runs = std::move(bits).finish(row_count);
  return encode_rle(Signedness::Unsigned, runs);
}

TEST(RleWriter, BitmapsOfRowSets) {
  EXPECT_EQ(bitmap_stream({3, 20}, 24), (Bytes{0x00, 0x02, 0x08, 0x00, 0x10}));
  EXPECT_EQ(bitmap_stream({}, 17), (Bytes{0x80}));
  // A long gap is one zero repeat.
  EXPECT_EQ(bitmap_stream({0, 8 * 100 + 1}, 8 * 101),
            (Bytes{0x00, 0x00, 0x01, 0x40 | 0x00, 100 - 1 - 19, 0x00, 0x00, 0x02}));

  BitsBuffer bits;
  for (std::uint64_t r : {0, 5, 9, 64, 65, 1000}) bits.push_row(r);
  EXPECT_EQ(bits.count(), 6u);
  RleValueBuffer runs = std::move(bits).finish(1003);
  std::vector<std::uint64_t> back;
  BitsBuffer::rows(runs, [&](std::uint64_t r) { back.push_back(r); });
  EXPECT_EQ(back, (std::vector<std::uint64_t>{0, 5, 9, 64, 65, 1000}));
  EXPECT_EQ(encode_rle(Signedness::Unsigned, runs).size() > 0, true);
}

TEST(RleWriter, RowsOutOfOrderAndRowsPastTheCountStop) {
  BitsBuffer bits;
  bits.push_row(4);
  try {
    bits.push_row(4);
    ADD_FAILURE() << "accepted a row twice";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(),
                 "the row index 4 is in the already-built portion of the rowset (cursor: 4); add "
                 "unique row indexes in order");
  }
  BitsBuffer past;
  past.push_row(9);
  try {
    (void)std::move(past).finish(9);
    ADD_FAILURE() << "finished below its last row";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "assertion failed: self.value_count == 0 || self.row_ix < row_count");
  }
}

// Every value of a stream read back in the value kind of `s`.
std::vector<std::string> read_back(const Bytes& stream, Signedness s) {
  TempDir dir;
  StreamSpan span = write_streams(dir.file("r.cols"), {stream});
  StreamCursor c = cursor_at(*span.handle, span.ids[0]);
  std::vector<std::string> out;
  auto one = [&](const std::uint8_t* p, std::size_t w) -> std::string {
    if (w == 0) return "0";
    std::uint8_t buf[16] = {};
    if (s == Signedness::Signed) {
      return sign_extend_le_to_decimal(std::span<const std::uint8_t>(p, w))->to_string();
    }
    std::memcpy(buf, p, w);
    if (s == Signedness::Unsigned) return unsigned_le_to_decimal(buf)->to_string();
    auto d = decode_stored_decimal(std::span<const std::uint8_t, 16>(buf));
    return d ? d->normalized().to_string() : "bad";
  };
  for (;;) {
    auto run = read_rle_run(c);
    EXPECT_TRUE(run);
    if (!run || !*run) break;
    if ((*run)->is_repeat()) {
      const std::string v = one((*run)->payload.data(), (*run)->width);
      for (std::uint32_t i = 0; i < (*run)->count; ++i) out.push_back(v);
    } else {
      for (std::uint32_t i = 0; i < (*run)->count; ++i)
        out.push_back(one((*run)->payload.data() + i * (*run)->width, (*run)->width));
    }
  }
  return out;
}

TEST(RleWriter, RandomSequencesReadBack) {
  std::mt19937_64 rng(49);
  for (int round = 0; round < 60; ++round) {
    const int cls = round % 3;  // unsigned, signed, decimal
    std::vector<Decimal> values;
    std::vector<std::string> want;
    const std::size_t n = 1 + rng() % 6000;
    while (values.size() < n) {
      // Stretches of equal values, some crossing the run limits.
      const std::size_t lengths[] = {1, 2, 3, 17, 19, 2048, 2066, 2067, 4133};
      const std::size_t len = lengths[rng() % 9];
      const int bytes = 1 + static_cast<int>(rng() % 11);
      u128 mag = 0;
      for (int b = 0; b < bytes; ++b) mag = (mag << 8) | (rng() & 0xFF);
      mag &= (u128{1} << 95) - 1;
      Decimal v = cls == 0   ? *Decimal::from_parts(mag, 0, false)
                  : cls == 1 ? *Decimal::from_parts(mag, 0, rng() % 2 == 0)
                             : *Decimal::from_parts(mag, static_cast<std::uint32_t>(rng() % 6),
                                                    rng() % 2 == 0);
      for (std::size_t i = 0; i < len && values.size() < n; ++i) {
        values.push_back(v);
        want.push_back(v.normalized().to_string());
      }
    }
    RleValueBuffer b;
    for (const Decimal& v : values) b.push(v);
    b.finish();
    EXPECT_EQ(b.value_count(), values.size());
    // The values are given back as pushed, a run of equal numbers as its first form.
    std::size_t at = 0;
    bool same = true;
    b.for_each([&](const Decimal& v, std::uint64_t copies) {
      same = same && v.identical(values[at]);
      at += copies;
    });
    EXPECT_TRUE(same) << "round " << round;
    const Bytes stream = encode_rle(b.signedness(), b);
    EXPECT_EQ(read_back(stream, b.signedness()), want) << "round " << round;
  }
}

// The room reserved for a stream before writing it: exactly the bytes written when every run is of
// the stream's signedness, never less when an earlier run is of a lower one; the reserved stream
// is the stream written into a vector grown step by step.
TEST(RleWriter, SizeBoundCoversTheStreamWritten) {
  const auto d = [](u128 c, std::uint32_t scale, bool negative = false) {
    return *Decimal::from_parts(c, scale, negative);
  };
  const auto repeated = [](std::vector<Decimal> values, Decimal v, std::size_t n) {
    values.insert(values.end(), n, v);
    return values;
  };
  struct Case {
    const char* name;
    std::vector<Decimal> values;
    bool exact;
  };
  std::vector<Decimal> widths;  // singles of every width, a wider one starting a new run
  for (int bytes = 1; bytes <= 12; ++bytes)
    for (int k = 0; k < 3; ++k) widths.push_back(d((u128{1} << (8 * bytes - 1)) + k, 0));
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"one zero", {d(0, 0)}, true},
      {"short repeat of zeros", repeated({}, d(0, 0), 18), true},
      {"long repeat, then its rest as singles", repeated({}, d(300, 0), 2068), true},
      {"repeats of every length class", repeated(repeated({}, d(7, 0), 3), d(70000, 0), 19), true},
      {"singles of every width", widths, true},
      {"decimals and their forms",
       {d(15, 1), d(250, 2), d(35, 1), d(1, 28), d(0x0102030405, 3)},
       true},
      {"signed from the start", {d(5, 0, true), d(7, 0), d(70000, 0, true)}, true},
      {"unsigned singles before a signed value",
       {d(1, 0), d(2, 0), d(300, 0), d(5, 0, true)},
       false},
      {"integers before a decimal", {d(1, 0), d(2, 0), d(3, 0), d(3, 0), d(3, 0), d(15, 1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RleValueBuffer b;
    for (const Decimal& v : c.values) b.push(v);
    b.finish();
    Bytes grown;
    write_rle_runs(b.signedness(), b.runs(), grown);
    const std::size_t bound = rle_runs_size_bound(b.signedness(), b.runs());
    if (c.exact) {
      EXPECT_EQ(bound, grown.size());
    } else {
      EXPECT_GE(bound, grown.size());
    }
    EXPECT_EQ(encode_rle(b.signedness(), b), grown);
  }
}

TEST(RleWriter, UnsignedWidthsReadBackThroughTheDataReader) {
  std::mt19937_64 rng(7);
  for (int width : {1, 2, 3, 4, 5, 6, 7, 8}) {
    RleValueBuffer b;
    std::vector<std::uint64_t> want;
    const std::uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    for (int i = 0; i < 5000; ++i) {
      const std::uint64_t v = (rng() & mask) | (1ull << (8 * width - 1));
      const int copies = i % 50 == 0 ? 30 : 1;
      for (int c = 0; c < copies; ++c) {
        b.push_u64(v);
        want.push_back(v);
      }
    }
    b.finish();
    TempDir dir;
    StreamSpan span = write_streams(dir.file("u.cols"), {encode_rle(Signedness::Unsigned, b)});
    RleDataReader r(cursor_at(*span.handle, span.ids[0]));
    std::vector<std::uint64_t> got(want.size() + 1);
    auto n = r.read(got);
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, want) << width;
  }
}

// The 32-byte vector path and its twin give the same values, at every length and alignment.
TEST(RleWriter, BulkDecodingPathsAgree) {
  std::mt19937_64 rng(11);
  std::vector<std::uint8_t> bytes(8 * 300 + 7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (std::size_t width : {1, 2, 3, 4, 5, 6, 8}) {
    for (std::size_t offset : {0, 1, 3}) {
      for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 257}) {
        const std::uint8_t* p = bytes.data() + offset;
        std::vector<std::uint64_t> want(n), twin(n + 1, 7), vector(n + 1, 7);
        for (std::size_t i = 0; i < n; ++i) {
          std::uint64_t v = 0;
          for (std::size_t k = 0; k < width; ++k) v |= std::uint64_t{p[i * width + k]} << (8 * k);
          want[i] = v;
        }
        detail::widen_values(p, n, width, twin.data(), false);
        EXPECT_EQ(std::vector<std::uint64_t>(twin.begin(), twin.begin() + n), want)
            << width << " " << n;
        EXPECT_EQ(twin[n], 7u);  // nothing written past the values
        if (avx2) {
          detail::widen_values(p, n, width, vector.data(), true);
          EXPECT_EQ(vector, twin) << width << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace oskel::columns
