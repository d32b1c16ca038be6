// The growing array: random sequences of its operations hold what a vector doing the same holds,
// across many growths (large blocks included), copies, moves and swaps; its block is on the
// thread's account while held and off it once released.

#include "oskel/runtime/growing_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace oskel::runtime {
namespace {

// The defaulted comparison covers all three fields, and place is filled from a running counter, so
// a lost, repeated or shifted entry differs from the one expected even if a tag repeats.
struct Entry {
  std::uint64_t number;
  std::uint32_t place;
  std::uint32_t tag;
  bool operator==(const Entry&) const = default;
};

// A failed ASSERT returns from this helper only. The calling test goes on with its next step, so
// the step number in the message tells which operation first broke the match.
void expect_same(const GrowingArray<Entry>& got, const std::vector<Entry>& want, int step) {
  ASSERT_EQ(got.size(), want.size()) << "step " << step;
  ASSERT_EQ(got.empty(), want.empty()) << "step " << step;
  ASSERT_GE(got.capacity(), got.size()) << "step " << step;
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "step " << step;
}

TEST(GrowingArray, OperationsHoldWhatAVectorHolds) {
  // The fixed seed gives the same sequence of operations on each run, so a reported step can be
  // reached again.
  std::mt19937_64 rng(11);
  GrowingArray<Entry> a;
  std::vector<Entry> want;
  std::uint32_t made = 0;
  auto next = [&] { return Entry{rng(), made++, static_cast<std::uint32_t>(rng() % 7)}; };
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        // Runs of appends, some long enough to pass a few megabytes.
        const std::size_t n = rng() % 8 == 0 ? 200000 : rng() % 300;
        // A long run appends 200000 entries of 16 bytes, 3.2 million bytes.
        for (std::size_t i = 0; i < n; ++i) {
          const Entry e = next();
          a.push_back(e);
          want.push_back(e);
        }
        break;
      }
      case 3: {
        const std::size_t n = rng() % (2 * want.size() + 10);
        a.reserve(n);
        EXPECT_GE(a.capacity(), n);
        break;
      }
      case 4: {
        // Grown entries are the caller's to write.
        const std::size_t from = want.size();
        const std::size_t n = from + rng() % 500;
        a.resize_for_overwrite(n);
        want.resize(n);
        // The chained assignment calls next() once, so both sides get the same entry, and the loop
        // fills each grown position before expect_same reads it.
        for (std::size_t i = from; i < n; ++i) a[i] = want[i] = next();
        break;
      }
      case 5: {
        const std::size_t n = want.empty() ? 0 : rng() % (want.size() + 3);
        a.shrink_to(n);
        // n may exceed the size: with 5 entries it is 0 to 7, and from 5 up shrink_to must change
        // nothing. The vector's resize would grow there, hence the test.
        if (n < want.size()) want.resize(n);
        break;
      }
      case 6: {
        const std::size_t n = rng() % 5000;
        a.clear_and_reserve(n);
        want.clear();
        EXPECT_GE(a.capacity(), n);
        break;
      }
      case 7: {
        GrowingArray<Entry> copy = a;
        expect_same(copy, want, step);
        GrowingArray<Entry> assigned;
        assigned.push_back(next());
        assigned = copy;
        expect_same(assigned, want, step);
        // A copy is independent of its original.
        if (!copy.empty()) copy[0].number ^= 1;
        // The check at the end of the step now reads the entries of assigned, so a block shared
        // with copy would show the flipped bit.
        a = std::move(assigned);
        break;
      }
      case 8: {
        GrowingArray<Entry> other;
        std::vector<Entry> other_want;
        for (std::size_t i = 0; i < rng() % 100; ++i) {
          const Entry e = next();
          other.push_back(e);
          other_want.push_back(e);
        }
        other.swap(a);
        std::swap(other_want, want);
        expect_same(other, other_want, step);
        break;
      }
      default:
        if (rng() % 4 == 0) {
          a.release();
          want.clear();
          EXPECT_EQ(a.capacity(), 0u);
        }
        break;
    }
    // Each step compares all entries, so the cap bounds the time as well as the memory.
    if (want.size() > 3000000) {
      a.clear();
      want.clear();
    }
    expect_same(a, want, step);
  }
}

TEST(GrowingArray, ItsBlockIsOnTheThreadsAccount) {
  std::thread t([] {
    const std::uint64_t before = current_account_bytes();
    {
      GrowingArray<Entry> a;
      for (std::uint32_t i = 0; i < 100000; ++i) a.push_back(Entry{i, i, 0});
      EXPECT_EQ(current_account_bytes() - before, a.capacity() * sizeof(Entry));
      GrowingArray<Entry> moved = std::move(a);
      // The block must be counted once, under its new owner, so the source has to give up its
      // capacity.
      EXPECT_EQ(a.capacity(), 0u);
      EXPECT_EQ(current_account_bytes() - before, moved.capacity() * sizeof(Entry));
      // Equality after this larger request also requires the outgrown block to be off the account.
      moved.clear_and_reserve(moved.capacity() * 4);
      EXPECT_EQ(current_account_bytes() - before, moved.capacity() * sizeof(Entry));
    }
    EXPECT_EQ(current_account_bytes(), before);
  });
  t.join();
}

}  // namespace
}  // namespace oskel::runtime
