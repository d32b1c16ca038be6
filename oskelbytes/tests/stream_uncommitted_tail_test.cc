// A tick file whose tail was never committed: a block a crash cut off before its commit marker,
// or zeros and stale bytes that a power cut left in the pages after the last sync. After the
// restart every way of reading the stream (the stream reader both ways, a partitioned read over
// collected file sets, coalescing) reads the committed events, none lost and nothing of the
// tail, and the store keeps writing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/platform/fault.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::read_stream_by_file_set;
using tickstore::Stored;

struct Rec {
  std::uint64_t t;
  std::string text;
};

// Commits one transaction of stream records and returns them as stored.
std::vector<Stored> commit_tx(OpenStore& s, const std::vector<Rec>& recs) {
  auto w = TickWriter::create(s.kernel);
  EXPECT_TRUE(w);
  if (!w) return {};
  std::vector<Stored> out;
  for (const Rec& r : recs) {
    auto key = (*w)->write_record(StoreFeature::Stream, r.text, at(r.t));
    EXPECT_TRUE(key) << (key ? "" : key.error().message());
    if (key) out.push_back({*key, r.text});
  }
  auto c = (*w)->commit();
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return out;
}

std::vector<Stored> sorted(std::vector<Stored> v, bool descending = false) {
  std::sort(v.begin(), v.end(), [&](const Stored& a, const Stored& b) {
    return descending ? a.key > b.key : a.key < b.key;
  });
  return v;
}

std::vector<IngestBufModel> stream_bufs(Kernel& kernel) {
  auto view = kernel.read();
  if (!view) std::abort();
  std::vector<IngestBufModel> out;
  for (const auto& [range, group] : view->model().stream.ticks().by_range()) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

// Every way the stream is read agrees on `expected`. The partitioned read comes first: it is
// the one that learns a buffer's length before any reader has opened the buffer.
void expect_reads(OpenStore& s, const std::vector<Stored>& expected) {
  const std::vector<Stored> ascending = sorted(expected);
  const std::vector<Stored> descending = sorted(expected, true);
  EXPECT_EQ(read_stream_by_file_set(*s.kernel, ReadDirection::Forwards), ascending);
  EXPECT_EQ(read_stream_by_file_set(*s.kernel, ReadDirection::Backwards), descending);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Forwards), ascending);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), descending);
}

// After the restart: the buffer's length is its committed end, every read gives the committed
// events, later writes land after them, and coalescing keeps them all.
void check_recovery(OpenStore& s, const std::filesystem::path& tick, std::uint64_t committed_end,
                    std::vector<Stored> expected) {
  expect_reads(s, expected);
  for (const IngestBufModel& b : stream_bufs(*s.kernel)) {
    if (b.path != tick) continue;
    auto resolved = Tracked::resolve_ingest_buf(*s.kernel->live_set(), nullptr, b, nullptr);
    ASSERT_TRUE(resolved) << resolved.error().full_message();
    EXPECT_EQ(resolved->length, committed_end);
  }
  // Twice: the second read finds the buffer open.
  expect_reads(s, expected);

  const std::vector<Stored> more = commit_tx(s, {{17, "more-17"}, {1200, "more-1200"}});
  expected.insert(expected.end(), more.begin(), more.end());
  expect_reads(s, expected);
  s.reopen();
  expect_reads(s, expected);

  auto coalesced = coalesce_all_streams(*s.kernel, {});
  ASSERT_TRUE(coalesced) << coalesced.error().to_error().full_message();
  EXPECT_TRUE(stream_bufs(*s.kernel).empty());
  expect_reads(s, expected);
  s.reopen();
  expect_reads(s, expected);
}

TEST(StreamUncommittedTail, ABlockCutOffBeforeItsCommitMarkerIsNeverRead) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  const std::vector<Stored> committed = commit_tx(s, {{10, "a"}, {20, "b"}, {2500, "c"}});
  const std::vector<IngestBufModel> bufs = stream_bufs(*s.kernel);
  ASSERT_EQ(bufs.size(), 2u);
  const std::filesystem::path tick = bufs.front().path;  // tick 0
  const std::uint64_t committed_end = testing::file_bytes(tick).size();

  // The next transaction into tick 0 gets its block's bytes into the file and stops at the
  // commit marker: the marker's write fails, and so does the cut that would take the block back
  // out, which leaves the file as a process killed between the two writes leaves it.
  {
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, std::string(500, 'u'), at(30)));
    platform::ScopedFault no_marker(platform::FaultOp::kWrite, 2, EIO, tick.filename().string());
    platform::ScopedFault no_cut(platform::FaultOp::kTruncate, 1, EIO, tick.filename().string());
    EXPECT_FALSE((*w)->commit());
  }
  const testing::Bytes bytes = testing::file_bytes(tick);
  ASSERT_GT(bytes.size(), committed_end + 21);  // at least one record header
  EXPECT_EQ(bytes[committed_end], 0xEE);        // the unmarked block's first record
  auto scan = scan_ingest_buffer_file(tick);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->corruption);
  EXPECT_EQ(scan->corruption->corruption().kind(), IngestBufCorruption::Kind::UncommittedBlock);
  EXPECT_EQ(scan->corruption->recover(), committed_end);

  expect_reads(s, committed);
  s.reopen();
  check_recovery(s, tick, committed_end, committed);
}

TEST(StreamUncommittedTail, ZerosOrJunkAfterTheLastCommittedBlockAreNeverRead) {
  std::mt19937 rng(39);
  const auto junk = [&](std::size_t n) {
    testing::Bytes j(n);
    for (auto& c : j) c = static_cast<std::uint8_t>(rng());
    return j;
  };
  struct Tail {
    std::string name;
    testing::Bytes bytes;
  };
  std::vector<Tail> tails;
  {
    testing::Bytes unmarked;
    testing::put_record(unmarked, make_u128(40, 9), "unmarked");
    tails.push_back({"a record without its commit marker", unmarked});
  }
  for (std::size_t n : {1u, 16u, 4096u, 6000u}) {
    tails.push_back({std::to_string(n) + " zero bytes", testing::Bytes(n, 0)});
  }
  for (std::size_t n : {5u, 100u, 5000u}) {
    tails.push_back({std::to_string(n) + " junk bytes", junk(n)});
  }
  for (const Tail& tail : tails) {
    SCOPED_TRACE(tail.name);
    kerneltest::KernelDir dir;
    std::vector<Stored> committed;
    std::filesystem::path tick;
    std::uint64_t committed_end = 0;
    {
      OpenStore s = OpenStore::open(dir.path);
      committed = commit_tx(s, {{10, "a"}, {1500, "b"}});
      const std::vector<Stored> second = commit_tx(s, {{11, "c"}});
      committed.insert(committed.end(), second.begin(), second.end());
      const std::vector<IngestBufModel> bufs = stream_bufs(*s.kernel);
      ASSERT_EQ(bufs.size(), 2u);
      tick = bufs.front().path;
    }
    committed_end = testing::file_bytes(tick).size();
    {
      std::ofstream out(tick, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(tail.bytes.data()),
                static_cast<std::streamsize>(tail.bytes.size()));
    }
    OpenStore s = OpenStore::open(dir.path);
    check_recovery(s, tick, committed_end, committed);
  }
}

}  // namespace
}  // namespace oskel::bytes
