// Reading the records of one tick over real ingest buffer files: merging its buffers by key in
// both directions (a key written again in a later buffer replaces the earlier record), buffers
// that share one order within the tick, the plan's order checked, and a buffer found damaged while
// reading recorded for the quarantine, which receives it when the read closes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/tick/tick_record_cursor.h"
#include "oskel/bytes/store/tick/tick_step.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/bytes/store/tick/tick_reader.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelFixture;

constexpr u128 kInterval = 100;

// One buffer of tick [0, 100): its order within the tick and the keys it holds; each record's
// payload is "<key>@<buffer name>" encoded under the buffer's scheme (Snappy).
struct BufSpec {
  std::string name;
  std::uint64_t order;
  std::vector<u128> keys;
};

struct TickFiles {
  kerneltest::KernelDir dir;
  std::uint64_t next_id = 1;

  IngestBufModel buffer(const BufSpec& spec) {
    IngestBufModel m;
    m.file_id = FileId::from_u128(next_id++);
    m.path = dir.path / (spec.name + ".tick");
    m.tick_range = {0, kInterval};
    m.order_within_tick = spec.order;
    auto created = IngestBuf::create(m.path, FileMetaValues{});
    EXPECT_TRUE(created);
    std::vector<testing::Rec> recs;
    for (u128 k : spec.keys) {
      std::vector<std::uint8_t> payload;
      const std::string text = format_u128(k) + "@" + spec.name;
      EXPECT_TRUE(encode_record_payload(
          Compression::snappy(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
          payload));
      recs.push_back({k, std::string(payload.begin(), payload.end())});
    }
    if (!recs.empty()) testing::write_block(*created, recs);
    return m;
  }
};

KernelModel model_of(const std::vector<IngestBufModel>& bufs) {
  KernelModel m;
  m.stream = StreamModel(TickInterval(kInterval));
  for (const auto& b : bufs) m.stream.add_ingest_buf(b);
  return m;
}

std::vector<ReadIngestBuf> reads_of(const std::vector<IngestBufModel>& bufs) {
  std::vector<ReadIngestBuf> out;
  for (const auto& b : bufs) out.push_back(ReadIngestBuf{b, std::nullopt});
  return out;
}

// "key@buffer" per record, read to the end; "error" for a failed step.
std::vector<std::string> drain(TickRecordReader& r) {
  std::vector<std::string> out;
  PayloadDecodeScratch scratch;
  for (int guard = 0; guard < 1000; ++guard) {
    auto rec = r.next_record();
    if (!rec) {
      out.push_back("error");
      continue;
    }
    if (!*rec) break;
    PayloadDecodeTally tally;
    auto text = decode_record_payload(scratch, *(*rec)->compression, (*rec)->chunked(), tally);
    out.push_back(text ? std::string(text->text) : "?");
  }
  return out;
}

TEST(TickReader, MergesBuffersByKeyAndTheLaterBufferWins) {
  struct Case {
    const char* what;
    std::vector<BufSpec> bufs;
    ReadDirection direction;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no buffer", {}, ReadDirection::Forwards, {}},
      {"two buffers forwards",
       {{"a", 1, {1, 3}}, {"b", 2, {2, 3}}},
       ReadDirection::Forwards,
       {"1@a", "2@b", "3@b"}},
      {"two buffers backwards",
       {{"a", 1, {1, 3}}, {"b", 2, {2, 3}}},
       ReadDirection::Backwards,
       {"3@b", "2@b", "1@a"}},
      {"three copies of one key",
       {{"a", 1, {5}}, {"b", 2, {5}}, {"c", 3, {5}}},
       ReadDirection::Forwards,
       {"5@c"}},
      {"three copies backwards, one buffer ahead",
       {{"a", 1, {5, 9}}, {"b", 2, {5}}, {"c", 3, {5, 7}}},
       ReadDirection::Backwards,
       {"9@a", "7@c", "5@c"}},
      {"one buffer backwards",
       {{"a", 1, {4, 8, 12}}},
       ReadDirection::Backwards,
       {"12@a", "8@a", "4@a"}},
      // Buffers numbered before orders existed all carry 0; they merge in the order given.
      {"equal orders forwards",
       {{"a", 0, {1, 3}}, {"b", 0, {2, 3}}},
       ReadDirection::Forwards,
       {"1@a", "2@b", "3@b"}},
      {"equal orders backwards",
       {{"a", 0, {1, 3}}, {"b", 0, {3}}, {"c", 4, {2}}},
       ReadDirection::Backwards,
       {"3@b", "2@c", "1@a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickFiles files;
    std::vector<IngestBufModel> bufs;
    for (const BufSpec& b : c.bufs) bufs.push_back(files.buffer(b));
    KernelFixture f(model_of(bufs));
    ReadStatistics stats;
    auto r = TickRecordReader::begin(*f.live_set, reads_of(bufs), {0, kInterval},
                                     ReadBoundsRange{KeyBound::unbounded(), KeyBound::unbounded()},
                                     c.direction, stats);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stats.values[4], bufs.size());
    EXPECT_EQ(drain(*r), c.expected);
    // The end stays the end.
    auto again = r->next_record();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(TickReader, ReadsOnlyTheBoundsPartOfTheTick) {
  TickFiles files;
  const std::vector<IngestBufModel> bufs = {files.buffer({"a", 1, {10, 20, 30, 40}}),
                                            files.buffer({"b", 2, {20, 25, 50}})};
  KernelFixture f(model_of(bufs));
  for (ReadDirection d : {ReadDirection::Forwards, ReadDirection::Backwards}) {
    ReadStatistics stats;
    auto r = TickRecordReader::begin(
        *f.live_set, reads_of(bufs), {0, kInterval},
        ReadBoundsRange{KeyBound::excluded(10), KeyBound::included(40)}, d, stats);
    ASSERT_TRUE(r);
    const std::vector<std::string> expected =
        d == ReadDirection::Forwards ? std::vector<std::string>{"20@b", "25@b", "30@a", "40@a"}
                                     : std::vector<std::string>{"40@a", "30@a", "25@b", "20@b"};
    EXPECT_EQ(drain(*r), expected);
  }
}

TEST(TickReader, ADecreasingOrderWithinTheTickStops) {
  TickFiles files;
  const std::vector<IngestBufModel> bufs = {files.buffer({"a", 2, {1}}),
                                            files.buffer({"b", 1, {2}})};
  KernelFixture f(model_of(bufs));
  ReadStatistics stats;
  try {
    (void)TickRecordReader::begin(*f.live_set, reads_of(bufs), {0, kInterval}, {0, kInterval},
                                  ReadDirection::Forwards, stats);
    FAIL() << "expected a stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "assertion failed: buf.order_within_tick() >= last_order_within_tick");
  }
}

// Rewrites `n` bytes of the file at `offset` in place (the readers' mappings see the change).
void overwrite(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The file offset of the record header of `key` (its 0xEE byte).
std::uint64_t header_of(const fs::path& path, u128 key) {
  const auto bytes = testing::file_bytes(path);
  for (std::size_t i = 8; i + 21 <= bytes.size(); ++i) {
    if (bytes[i] != 0xEE) continue;
    u128 k = 0;
    for (int j = 15; j >= 0; --j) k = (k << 8) | bytes[i + 1 + static_cast<std::size_t>(j)];
    if (k == key) return i;
  }
  ADD_FAILURE() << "no record " << format_u128(key);
  return 0;
}

TEST(TickReader, NextIdRecordsADamagedBufferForTheQuarantineAtClose) {
  struct Case {
    const char* what;
    // Replaces bytes at the offset from the record's header.
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"marker byte", 0, {0x17}},
      {"key", 1, {0x99}},
      {"length", 17, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickFiles files;
    const std::vector<IngestBufModel> bufs = {files.buffer({"a", 1, {1, 3}}),
                                              files.buffer({"b", 2, {2, 4}})};
    KernelFixture f(model_of(bufs));
    auto txn = f.kernel->read();
    ASSERT_TRUE(txn);
    auto read = TickRead::open(std::move(*txn), reads_of(bufs), {0, kInterval},
                               ReadBoundsRange{KeyBound::unbounded(), KeyBound::unbounded()},
                               ReadDirection::Forwards);
    ASSERT_TRUE(read) << read.error().message();
    // The buffers are open and indexed; then key 4's frame in "b" is damaged on disk.
    overwrite(bufs[1].path, header_of(bufs[1].path, 4) + c.at, c.bytes);

    std::vector<std::string> seen;
    for (int guard = 0; guard < 10; ++guard) {
      auto id = read->next_id();
      if (!id) {
        EXPECT_EQ(id.error().kind(), SeriesReadError::Kind::ReadTickRecord);
        EXPECT_EQ(id.error().message(), "error attempting to read from a tick");
        EXPECT_TRUE(is_corruption_error(id.error().to_error()));
        seen.push_back("error");
        continue;
      }
      if (!*id) break;
      seen.push_back(format_u128(**id));
    }
    // The merge looks one record ahead in every buffer: the damaged record fails the step that
    // would have returned 3, and the read goes on past it.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "error", "3"}));
    ASSERT_EQ(read->corruption().ingest_bufs().size(), 1u);
    EXPECT_TRUE(read->corruption().ingest_bufs().contains(bufs[1].file_id));
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[1]).value_or(0), 0u);  // not before the close

    ASSERT_TRUE(read->close());
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[1]), std::optional<std::uint8_t>(1));
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[0]).value_or(0), 0u);

    auto again = read->close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SeriesReadError::Kind::AlreadyComplete);
    EXPECT_EQ(again.error().message(), "the read transaction is already complete");
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[1]), std::optional<std::uint8_t>(1));
  }
}

// The tick read step over the real reader: records decoded and handed on in key order, and a
// buffer damaged under the reader recorded in the step's registry, which the quarantine receives.
TEST(TickReader, ReadStepRecordsADamagedBufferForTheQuarantine) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "intact");
    TickFiles files;
    const std::vector<IngestBufModel> bufs = {files.buffer({"a", 1, {1, 3}}),
                                              files.buffer({"b", 2, {2, 4}})};
    KernelFixture f(model_of(bufs));
    ReadStatistics stats;
    auto reader =
        TickRecordReader::begin(*f.live_set, reads_of(bufs), {0, kInterval},
                                StreamRegionRange{0, kInterval}, ReadDirection::Forwards, stats);
    ASSERT_TRUE(reader) << reader.error().message();
    if (damaged) overwrite(bufs[1].path, header_of(bufs[1].path, 4), {0x17});

    CorruptionRegistry registry;
    TickRecordSource<TickRecordCursor> source(TickRecordCursor(std::move(*reader)), registry);
    std::vector<std::string> seen;
    auto consumer = [&](const DecodedRecord& r) -> Result<void> {
      seen.push_back(std::string(r.payload.value_or("-")));
      return {};
    };
    for (int guard = 0; guard < 10; ++guard) {
      auto step = source.next(PassAll{}, consumer);
      if (!step) {
        EXPECT_EQ(step.error().kind(), SeriesReadError::Kind::ReadTickRecord);
        EXPECT_TRUE(is_corruption_error(step.error().to_error()));
        seen.push_back("error");
        continue;
      }
      if (*step == ReadStep::Exhausted) break;
    }
    EXPECT_EQ(source.next(PassAll{}, consumer).value(), ReadStep::Exhausted);
    if (!damaged) {
      EXPECT_EQ(seen, (std::vector<std::string>{"1@a", "2@b", "3@a", "4@b"}));
      EXPECT_TRUE(registry.ingest_bufs().empty());
      continue;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1@a", "2@b", "error", "3@a"}));
    ASSERT_EQ(registry.ingest_bufs().size(), 1u);
    EXPECT_TRUE(registry.ingest_bufs().contains(bufs[1].file_id));
    SpanReferences::release_all(*f.live_set, registry);
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[1]), std::optional<std::uint8_t>(1));
    EXPECT_EQ(f.live_set->ingest_buf_failures(bufs[0]).value_or(0), 0u);
  }
}

TEST(TickReader, DamagedOrMissingBuffersFailTheOpen) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path&);
    bool recorded_head;  // the read knows the buffer's committed length
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& p) { fs::remove(p); }, false},
      {"bad end marker before the recorded committed end",
       [](const fs::path& p) {
         // Inside the committed part. Without a recorded end the same bytes are an unfinished
         // last block, which is not part of the buffer (the stream tail tests).
         auto b = testing::file_bytes(p);
         b.back() = 0x77;
         testing::write_file(p, b);
       },
       true},
      {"bad identifier",
       [](const fs::path& p) {
         auto b = testing::file_bytes(p);
         b[0] ^= 0xFF;
         testing::write_file(p, b);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickFiles files;
    const std::vector<IngestBufModel> bufs = {files.buffer({"a", 1, {1}}),
                                              files.buffer({"b", 2, {2}})};
    std::vector<ReadIngestBuf> reads = reads_of(bufs);
    if (c.recorded_head) reads[1].head.emplace(testing::file_bytes(bufs[1].path).size());
    c.damage(bufs[1].path);
    KernelFixture f(model_of(bufs));
    auto txn = f.kernel->read();
    ASSERT_TRUE(txn);
    auto read = TickRead::open(std::move(*txn), reads, {0, kInterval},
                               ReadBoundsRange{KeyBound::unbounded(), KeyBound::unbounded()},
                               ReadDirection::Forwards);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SeriesReadError::Kind::BeginReadTick);
    EXPECT_EQ(read.error().message(), "error attempting to open a tick to read");
    EXPECT_TRUE(is_corruption_error(read.error().to_error()));
  }
}

TEST(SeriesReadError, Messages) {
  using K = SeriesReadError::Kind;
  const Error cause = SeriesReadError::invalid_file_set().to_error();
  EXPECT_EQ(SeriesReadError::wrapping(K::BeginReadSpan, cause).message(),
            "error attempting to open a tick to read");
  EXPECT_EQ(SeriesReadError::wrapping(K::DecompressEvent, cause).message(),
            "error attempting to decompress an event");
  EXPECT_EQ(SeriesReadError::invalid_read_range(SeriesReadError::Bound::included(30),
                                                SeriesReadError::Bound::excluded(20))
                .message(),
            "range bounds Included(30)..Excluded(20) are invalid");
  EXPECT_EQ(SeriesReadError::invalid_file_set().message(),
            "the file set couldn't be fully applied to the planned read");
}

}  // namespace
}  // namespace oskel::bytes
