// Damaged column data read through every reader of this layer: value streams cut at every byte
// or with run widths changed, and whole span files with any byte changed. Each read ends in
// values or an error value; none stops or reads outside the stream (the sanitizers watch).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/search/sys_columns_inspect.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/platform/io_error.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

// Reads a stream to its end; true when it ended without error.
bool drain(RleDataReader r) {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    auto v = r.next();
    if (!v) return false;
    if (!*v) return true;
  }
  ADD_FAILURE() << "the stream did not end";
  return false;
}

Bytes mixed_stream() {
  RleValueBuffer b;
  for (std::uint64_t w = 1; w <= 8; ++w) {
    const std::uint64_t base = w == 8 ? (1ull << 63) : (1ull << (8 * w - 1));
    for (int i = 0; i < 5; ++i) b.push_u64(base + i);
    for (int i = 0; i < 4; ++i) b.push_u64(base);
  }
  for (int i = 0; i < 30; ++i) b.push_u64(0);
  b.finish();
  return encode_rle(Signedness::Unsigned, b);
}

TEST(ColumnDataCorruption, CutAndReWidenedValueStreams) {
  const Bytes valid = mixed_stream();
  std::vector<Bytes> variants;
  for (std::size_t n = 0; n < valid.size(); ++n)
    variants.emplace_back(valid.begin(), valid.begin() + n);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (std::uint8_t x : {std::uint8_t{0x08}, std::uint8_t{0x10}, std::uint8_t{0x20},
                           std::uint8_t{0x38}, std::uint8_t{0x40}, std::uint8_t{0x70}}) {
      Bytes damaged = valid;
      damaged[i] ^= x;
      variants.push_back(std::move(damaged));
    }
  }
  TempDir dir;
  StreamSpan span = write_streams(dir.file("v.cols"), variants);
  std::size_t errors = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (!drain(RleDataReader(cursor_at(*span.handle, span.ids[i])))) ++errors;
    // The bulk reader agrees on whether the stream reads.
    RleDataReader bulk(cursor_at(*span.handle, span.ids[i]));
    std::vector<std::uint64_t> out(256);
    bool ok = true;
    for (;;) {
      auto n = bulk.read(out);
      if (!n) {
        ok = false;
        break;
      }
      if (*n < out.size()) break;
    }
    EXPECT_EQ(ok, drain(RleDataReader(cursor_at(*span.handle, span.ids[i])))) << i;
  }
  // Most cuts end inside a run, and many changed headers ask for bytes the stream lacks.
  EXPECT_GT(errors, variants.size() / 8);
}

// Everything this layer reads of a span: every column resolved, described and its value streams
// decoded.
void read_everything(const bytes::ColumnSpanHandle& handle) {
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task(runtime, runtime::TaskDescriptor{});
  class Drop final : public value::RowSink {
   public:
    Result<value::RowAnswer> push_row(std::span<const value::Value>) override {
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Continue;
    }
  } sink;
  (void)describe_span_columns(handle, 1, task, std::nullopt, sink);
  ColumnSpanReadContext context(handle);
  for (const ColumnPath& p :
       {ColumnPath::user({}), ColumnPath::system("timestamp"), ColumnPath::system("sequence")}) {
    auto column = context.resolve_logical_column(p);
    if (!column) continue;
    std::vector<const ColumnDescriptor*> descriptors;
    if (const auto* s = (*column)->single()) descriptors.push_back(&s->descriptor);
    if (const auto* m = (*column)->merged()) {
      if (m->exact) descriptors.push_back(&*m->exact);
      for (const NestedColumn& n : m->nested) descriptors.push_back(&n.descriptor);
    }
    for (const ColumnDescriptor* d : descriptors) {
      std::vector<DataStreamId> streams;
      if (const auto* n = d->numeric()) streams = {n->values};
      if (const auto* t = d->dictionary()) streams = {t->offsets, t->lengths};
      if (const auto* t = d->direct()) streams = {t->lengths};
      for (DataStreamId id : streams) {
        auto c = StreamCursor::open(handle, id);
        if (c) (void)drain(RleDataReader(std::move(*c)));
      }
    }
  }
}

TEST(ColumnDataCorruption, SpanFilesWithAnyByteChanged) {
  TempDir dir;
  const fs::path file = dir.file("s.cols");
  (void)write_records(file, {{1, 10, R"({"a":1,"s":"x","b":true,"n":{"m":2.5}})"},
                             {2, 20, R"({"a":2,"s":"y","b":false})"},
                             {3, 20, R"({"a":300,"s":"x","n":{"m":-1}})"},
                             {5, 40, R"({"s":"zzzzzzzzzzzzzzzzzzzzzzz","q":[1,{"r":2}]})"}});
  std::vector<char> original(fs::file_size(file));
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_EQ(std::fread(original.data(), 1, original.size(), f), original.size());
    std::fclose(f);
  }
  {
    auto handle = bytes::ColumnSpanHandle::open(file);
    ASSERT_TRUE(handle);
    read_everything(*handle);
  }
  const fs::path damaged = dir.file("x.cols");
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::vector<char> bytes = original;
    bytes[i] = static_cast<char>(bytes[i] ^ (i % 2 == 0 ? 0x01 : 0x5A));
    FILE* f = std::fopen(damaged.c_str(), "wb");
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    auto handle = bytes::ColumnSpanHandle::open(damaged);
    if (handle) read_everything(*handle);
  }
}

// Streams of a real span file whose runs break their layout, read by the value, bit and mask
// readers: the innermost error is the decoder's own, with the corruption category, and the store
// takes the span for a damaged file.
TEST(ColumnDataCorruption, DamagedStreamsHaveTheCorruptionCategory) {
  Bytes beyond_96_bits = {0x80 | (7 << 4)};  // a short repeat of one 16-byte value: 2^96
  beyond_96_bits.resize(17, 0);
  beyond_96_bits[13] = 1;
  Bytes beyond_64_bits = beyond_96_bits;  // the same run of 2^64, which no u64 value holds
  beyond_64_bits[13] = 0;
  beyond_64_bits[9] = 1;
  Bytes bits_past_100_rows = {0x00,
                              12};  // 13 single bytes of set bits (a count less one): 104 rows
  bits_past_100_rows.resize(15, 0xFF);
  using Read = std::function<Error(StreamCursor)>;
  const Read values = [](StreamCursor c) {
    RleDataReader r(std::move(c));
    for (int i = 0; i < 64; ++i) {
      auto v = r.next();
      if (!v) return v.error();
      if (!*v) break;
    }
    return Error::generic("read");
  };
  const Read runs = [](StreamCursor c) {
    auto run = BitRunReader(std::move(c)).next();
    return run ? Error::generic("read") : run.error();
  };
  const Read past_end = [](StreamCursor c) {
    auto advanced = BitIndexReader(std::move(c)).advance(3);
    return advanced ? Error::generic("read") : advanced.error();
  };
  const Read mask = [](StreamCursor c) {
    RowMask m = RowMask::all(100);
    auto anded = m.and_bits(std::move(c));
    return anded ? Error::generic("read") : anded.error();
  };
  const Read bins = [](StreamCursor c) {
    auto set = read_bits_into_bin_set(std::move(c), 100);
    return set ? Error::generic("read") : set.error();
  };
  const struct {
    const char* name;
    Bytes stream;
    Read read;
    const ErrorDomain* root;
  } cases[] = {
      {"value run header cut short", {0x05}, values, &kRleDomain},
      {"value beyond 96 bits", beyond_96_bits, values, &kRleDomain},
      {"value beyond 64 bits", beyond_64_bits, values, &kColumnDataDomain},
      {"bit run of width 2", {0xA0, 0x00, 0x01}, runs, &kRleDomain},
      {"fewer set bits than passed over", {0x00, 0x00, 0x05}, past_end, &kBitStreamDomain},
      {"mask over a run of width 2", {0xA0, 0x00, 0x01}, mask, &kColumnReadDomain},
      {"bins over a run header cut short", {0x01}, bins, &kRleDomain},
      {"bins over a payload cut short", {0x00, 0x05, 0x01}, bins, &kColumnReadDomain},
      {"bins over bits past the row count", bits_past_100_rows, bins, &kIoCorruptionDomain},
  };
  TempDir dir;
  std::vector<Bytes> streams;
  for (const auto& c : cases) streams.push_back(c.stream);
  const StreamSpan span = write_streams(dir.file("d.cols"), streams);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Error e = cases[i].read(cursor_at(*span.handle, span.ids[i]));
    EXPECT_TRUE(e.root().is(*cases[i].root)) << e.full_message();
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
    EXPECT_TRUE(bytes::is_corruption_error(e)) << e.full_message();
  }
}

// The column read errors that are not damage keep their category: a misaligned row index is the
// caller's, and the run-length error RleDecode wraps is what the store judges. Column data and
// encoded data are damage; a question an encoding cannot answer and the sentence naming the column
// that failed are not.
TEST(ColumnDataCorruption, ColumnReadVariantsAndTheirCategories) {
  const struct {
    const char* name;
    Error error;
    ErrorCategory category;
  } cases[] = {
      {"unexpected data format", ColumnReadError::unexpected_data_format().to_error(),
       ErrorCategory::kCorruption},
      {"payload cut short", ColumnReadError::out_of_range().to_error(), ErrorCategory::kCorruption},
      {"misaligned index", ColumnReadError::misaligned_index().to_error(),
       ErrorCategory::kInternal},
      {"run-length decoding",
       ColumnReadError::rle_decode(RleError::incomplete_header(1)).to_error(),
       ErrorCategory::kInternal},
      {"column data", column_data_error(ColumnDataError::Kind::UnrecognizedMonotonicity),
       ErrorCategory::kCorruption},
      {"encoded column data", EncodedDataError::make(EncodedDataError::Kind::DecimalConversion),
       ErrorCategory::kCorruption},
      {"a question the encoding cannot answer",
       EncodedOperationError::make(EncodedOperationError::Kind::UnsupportedReduction),
       ErrorCategory::kInvalidOperation},
      {"the column a failure is in",
       ColumnContextError::cannot_load_column(
           "a", column_data_error(ColumnDataError::Kind::MissingValue)),
       ErrorCategory::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.category(), c.category);
  }
}

}  // namespace
}  // namespace oskel::columns
