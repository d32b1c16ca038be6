/*
 * Tests several small independent helpers: hexadecimal text, a cell that may be empty, conversion
 * to 1601-based system time, byte buffers with different ownership forms, and a binary semaphore.
 * Misuse shows up either as a Panic, caught by a local helper that returns its message, or as an
 * error value. The semaphore test is the one that runs threads and counts violations in atomics,
 * which the main thread checks after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/binary_semaphore.h"
#include "oskel/std/hex.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/panic.h"
#include "oskel/std/shared_bytes.h"
#include "oskel/std/system_time.h"

namespace oskel {
namespace {

TEST(HexText, BytesUuidGroupsAndPaddedNumbers) {
  const std::uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(hex_text(id), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(uuid_text(id), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(hex_text({}), "");
  // The second argument is a minimum width: three digits are padded to 16, while the largest u128
  // below keeps all 32 digits and is not cut.
  EXPECT_EQ(hex_padded(0x17a, 16), "000000000000017a");
  EXPECT_EQ(hex_padded(0, 1), "0");
  EXPECT_EQ(hex_padded(kU128Max, 16), std::string(32, 'f'));
}

std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

TEST(OptionCell, EmptyCellStopsOnReadAndTakeAndRefusesSerialisation) {
  OptionCell<std::string> cell;
  EXPECT_EQ(panic_message([&] { (void)cell.get(); }), "reading uninitialized cell");
  EXPECT_EQ(panic_message([&] { (void)cell.take(); }), "attempt to take from uninitialized cell");
  // Unlike get and take, serialising an empty cell reports an error value and does not panic.
  auto s = cell.serialize();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "attempt to serialize an empty cell");
  EXPECT_EQ(s.error().category(), ErrorCategory::kInternal);

  cell.set("value");
  EXPECT_EQ(cell.get(), "value");
  ASSERT_TRUE(cell.serialize().has_value());
  EXPECT_EQ(cell.serialize()->get(), "value");
  // take hands the value out and leaves the cell empty, so it has to come after the reads above.
  EXPECT_EQ(cell.take(), "value");
  EXPECT_TRUE(cell.is_empty());
  EXPECT_TRUE(OptionCell<int>::deserialize(3).is_full());
}

TEST(SystemTime, FromSecondsAndNanosecondsSinceTheUnixEpoch) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
    std::uint64_t ticks;
  };
  // The base is the tick count at 1970, in units of 100 ns. 123456789 ns give 1234567 whole ticks,
  // the remaining 89 ns being dropped. Nanoseconds of a second or more simply carry over:
  // 4000000000 ns add 40000000 ticks, which is four seconds.
  const Case cases[] = {
      {0, 0, 0x019DB1DED53E8000ULL},
      {0, 99, 0x019DB1DED53E8000ULL},  // below 100 ns is dropped
      {0, 100, 0x019DB1DED53E8001ULL},
      {1, 0, 0x019DB1DED53E8000ULL + 10'000'000},
      {1'700'000'000, 123'456'789, 116'444'736'000'000'000ULL + 17'000'000'001'234'567ULL},
      {0, 4'000'000'000u, 0x019DB1DED53E8000ULL + 40'000'000},  // nanos is not checked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_time_from_secs_nanos(c.secs, c.nanos).ticks_since_1601, c.ticks) << c.secs;
  }
  EXPECT_EQ(system_time_from_secs_nanos(0, 99), kUnixEpoch);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 11644473600 is the number of seconds from 1601 to 1970. max / 10000000 is 1844674407370, so
  // the last second that fits is 1833029933770.
  const std::uint64_t last_secs = max / 10'000'000 - 11'644'473'600ULL;
  EXPECT_EQ(system_time_from_secs_nanos(last_secs, 0).ticks_since_1601,
            last_secs * 10'000'000 + 0x019DB1DED53E8000ULL);
  // The three values overflow at different steps: max already in the multiplication by ten
  // million, max / 10000000 only when the 1970 base is added, and last_secs + 1 is the first
  // second past the limit.
  for (std::uint64_t secs : {max, max / 10'000'000, last_secs + 1}) {
    EXPECT_EQ(panic_message([&] { (void)system_time_from_secs_nanos(secs, 0); }),
              "overflow when adding duration to `SystemTime`")
        << secs;
  }
}

TEST(SharedBytes, CloningFollowsTheForm) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};

  SharedBytes borrowed = SharedBytes::borrowed(bytes);
  SharedBytes borrowed_copy = borrowed;
  EXPECT_EQ(borrowed_copy.form(), SharedBytes::Form::kBorrowed);
  // The copy points at the same bytes, so the vector has to outlive both objects.
  EXPECT_EQ(borrowed_copy.data(), bytes.data());

  // The base stays at the start of the buffer while the view covers only the third to fifth bytes,
  // and a copy must keep both pointers.
  SharedBytes external = SharedBytes::external(bytes.data(), std::span(bytes).subspan(2, 3));
  SharedBytes external_copy = external;
  EXPECT_EQ(external_copy.form(), SharedBytes::Form::kExternal);
  EXPECT_EQ(external_copy.base(), bytes.data());
  EXPECT_EQ(external_copy.data(), bytes.data() + 2);

  SharedBytes shared = SharedBytes::shared_copy(bytes);
  EXPECT_EQ(shared.share_count(), 1);
  {
    // The inner block ends the copy's life, which brings the count back to 1.
    SharedBytes shared_copy = shared;
    EXPECT_EQ(shared_copy.form(), SharedBytes::Form::kShared);
    EXPECT_EQ(shared_copy.data(), shared.data());
    EXPECT_EQ(shared.share_count(), 2);
  }
  EXPECT_EQ(shared.share_count(), 1);

  // An owned buffer whose view starts after its allocation's start: the clone owns only the
  // viewed bytes.
  SharedBytes owned = SharedBytes::owned_copy(bytes, 32);
  // Skips three bytes and keeps four, leaving {4, 5, 6, 7}.
  owned.narrow(3, 4);
  SharedBytes owned_copy = owned;
  EXPECT_EQ(owned_copy.form(), SharedBytes::Form::kOwned);
  EXPECT_NE(owned_copy.data(), owned.data());
  EXPECT_EQ(owned_copy.base(), owned_copy.data());
  EXPECT_EQ(owned_copy.capacity(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(owned_copy.view().begin(), owned_copy.view().end()),
            (std::vector<std::uint8_t>{4, 5, 6, 7}));

  SharedBytes moved = std::move(shared);
  // Moving passes the reference on, so the count does not rise.
  EXPECT_EQ(moved.share_count(), 1);
  moved = owned_copy;  // assignment releases the shared allocation
  EXPECT_EQ(moved.form(), SharedBytes::Form::kOwned);
}

// Threads taking the permit in turn, some released by another thread than the one that took
// it: one holder at a time, and no waiter left asleep while the permit is free (every thread
// ends). A lost wake-up would hang here until the test's time limit.
TEST(BinarySemaphore, OneHolderAtATimeAndNoWaiterLeftAsleep) {
  BinarySemaphore s;
  EXPECT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
  s.release();

  constexpr int kThreads = 8;
  constexpr int kRounds = 20'000;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // About a third of the rounds only try, and skip the round when the permit is taken.
        // Adding t shifts the pattern per thread, so blocking and trying threads meet.
        if ((i + t) % 3 == 0) {
          if (!s.try_acquire()) continue;
        } else {
          s.acquire();
        }
        // fetch_add returns the count before this thread entered, so anything but 0 means another
        // thread was inside at the same time.
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++taken;
        // Leaves the count before giving the permit back; otherwise the next holder could see this
        // thread still counted and report an overlap that never happened.
        holders.fetch_sub(1);
        if (i % 64 == 0) {
          // Handed to another thread, which gives it back.
          std::thread([&] { s.release(); }).join();
        } else {
          s.release();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each thread blocks in at least 13333 of its 20000 rounds, and those always succeed. That makes
  // at least 106664 takes, above the limit of 80000 even if every try fails.
  EXPECT_GT(taken.load(), long{kThreads} * kRounds / 2);
  // Every take was matched by a release, so the permit must be free again.
  EXPECT_TRUE(s.try_acquire());
}

}  // namespace
}  // namespace oskel
