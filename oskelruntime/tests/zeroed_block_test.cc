// The zeroed block: growth after growth, from the heap into a mapping of its own, on within the
// address space reserved for it and past it, keeps every byte written and gives zero bytes past
// them, is charged to the thread's account as allocated or mapped, and gives the account back
// when released or moved from.

#include "oskel/runtime/zeroed_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "oskel/runtime/alloc.h"

namespace oskel::runtime {
namespace {

std::byte pattern(std::size_t i) { return static_cast<std::byte>((i * 131 + 7) % 251 + 1); }

TEST(ZeroedBlock, GrowthKeepsTheBytesAndZeroesTheRest) {
  constexpr std::size_t kPage = ZeroedBlock::kHugePage;
  struct Step {
    std::size_t bytes;
    std::size_t charged;  // the account's rise over the start
  };
  const Step steps[] = {
      {32, 32},
      {100, 100},
      {5000, 5000},
      {kPage - 32, kPage - 32},       // the largest heap block
      {kPage, kPage},                 // into a mapping
      {kPage + 1, 2 * kPage},         // whole huge pages
      {2 * kPage - 100, 2 * kPage},   // within what is mapped
      {5 * kPage + 4096, 6 * kPage},  // remapped
      {8 * kPage + 3, 9 * kPage},
      {32 * kPage, 32 * kPage},        // the whole reservation of the first mapping
      {40 * kPage + 5, 41 * kPage},    // moved to a larger one
  };
  const std::uint64_t start = current_account_bytes();
  {
    ZeroedBlock block;
    std::size_t written = 0;
    for (const Step& s : steps) {
      block.grow(s.bytes);
      ASSERT_EQ(block.size(), s.bytes);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % 32, 0u) << s.bytes;
      EXPECT_EQ(current_account_bytes() - start, s.charged) << s.bytes;
      for (std::size_t i = 0; i < written; ++i) {
        ASSERT_EQ(block.data()[i], pattern(i)) << s.bytes << " at " << i;
      }
      for (std::size_t i = written; i < s.bytes; ++i) {
        ASSERT_EQ(block.data()[i], std::byte{0}) << s.bytes << " at " << i;
        block.data()[i] = pattern(i);
      }
      written = s.bytes;
      // Growing to fewer bytes changes nothing.
      block.grow(s.bytes / 2);
      ASSERT_EQ(block.size(), s.bytes);
    }
    ZeroedBlock moved(std::move(block));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(moved.data()[written - 1], pattern(written - 1));
    EXPECT_EQ(current_account_bytes() - start, 41 * kPage);
    ZeroedBlock small;
    small.grow(64);
    moved = std::move(small);  // the mapping is given back
    EXPECT_EQ(current_account_bytes() - start, 64u);
  }
  EXPECT_EQ(current_account_bytes(), start);
}

// A mapping grows in place up to sixteen times its first size: its pages are never moved, which
// would flush the address translations of every core running the process.
TEST(ZeroedBlock, AMappingGrowsInPlaceWithinItsReservation) {
  constexpr std::size_t kPage = ZeroedBlock::kHugePage;
  ZeroedBlock block;
  block.grow(2 * kPage);
  const std::byte* first = block.data();
  block.data()[0] = std::byte{7};
  for (std::size_t pages = 3; pages <= 32; pages *= 2) {
    block.grow(pages * kPage);
    EXPECT_EQ(block.data(), first) << pages;
    block.data()[pages * kPage - 1] = std::byte{9};
  }
  EXPECT_EQ(block.data()[0], std::byte{7});
  EXPECT_EQ(block.data()[24 * kPage - 1], std::byte{9});
  EXPECT_EQ(block.data()[12 * kPage], std::byte{0});
}

}  // namespace
}  // namespace oskel::runtime
