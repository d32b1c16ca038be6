// What a store keeps in memory for events that are written and never read: the index entries
// that writers hand to readers are bounded for the whole process, every event still reads back
// (the readers scan what no index covers), and a closed and dropped store leaves nothing behind.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <string>

#include "kernel_test_support.h"
#include "tick_store_test_support.h"
#include "oskel/bytes/store/tick/tick_writer.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace oskel::bytes {
namespace {

using tickstore::at;
using tickstore::OpenStore;

// The bytes the process holds on its heap now.
std::uint64_t live_heap_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Twelve ticks of 40,000 events each (480,000 in all; their index entries alone take 15 MB),
// committed 500 at a time, none read.
void write_unread(OpenStore& s) {
  std::uint64_t t = 0;
  for (int commit = 0; commit < 960; ++commit) {
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    for (int i = 0; i < 500; ++i, ++t) {
      // 40 events per time unit: each tick of 1,000 units gets 40,000.
      const std::uint64_t time = (t % 12) * 1000 + (t / 12) / 40;
      ASSERT_TRUE(
          (*w)->write_record(StoreFeature::Stream, std::string_view("{\"n\":1}"), at(time)));
    }
    ASSERT_TRUE((*w)->commit());
  }
}

TEST(UnreadIndexMemory, AStoreWrittenAndNotReadKeepsABoundedIndex) {
  kerneltest::KernelDir dir;
  {
    // Once through every path first, so that what is made once per process is made already.
    kerneltest::KernelDir warm;
    OpenStore s = OpenStore::open(warm.path);
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, std::string_view("{\"n\":1}"), at(1)));
    ASSERT_TRUE((*w)->commit());
    EXPECT_EQ(tickstore::read_stream(*s.kernel).size(), 1u);
    EXPECT_TRUE(s.kernel->close());
  }
  malloc_trim(0);
  const std::uint64_t at_start = live_heap_bytes();
  {
    OpenStore s = OpenStore::open(dir.path);
    const std::uint64_t before = live_heap_bytes();
    write_unread(s);
    const std::uint64_t grown = live_heap_bytes() - before;
    EXPECT_LT(grown, 12 * kMiB) << grown << " bytes kept for 480,000 events";

    // Every event reads back, in every tick.
    const auto stored = tickstore::read_stream(*s.kernel);
    EXPECT_EQ(stored.size(), 480'000u);
    std::size_t errors = 0;
    for (const auto& e : stored) errors += e.text != "{\"n\":1}";
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(s.kernel->close());
  }
  // Closed and dropped: what it kept is gone (the tolerance is for the allocator's own books).
  malloc_trim(0);
  const std::uint64_t left = live_heap_bytes();
  EXPECT_LT(left > at_start ? left - at_start : 0, kMiB) << left - at_start << " bytes left";
}

}  // namespace
}  // namespace oskel::bytes
