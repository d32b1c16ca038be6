// The block buffer a store keeps between commits: the accounts move as a delete and a new would
// move them, on whichever threads keep and take it.

#include "oskel/bytes/store/tick/tick_block_buffer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "oskel/runtime/alloc.h"

namespace oskel::bytes {
namespace {

using runtime::current_account_bytes;

std::vector<std::uint8_t> with_room(std::size_t n) {
  std::vector<std::uint8_t> v;
  v.reserve(n);
  v.resize(n / 2, 0x5A);
  return v;
}

std::uint64_t usable(const std::vector<std::uint8_t>& v) {
  return malloc_usable_size(const_cast<std::uint8_t*>(v.data()));
}

TEST(KeptBlockBuffer, KeepingAndTakingMoveTheAccountsAsADeleteAndANewWould) {
  const std::uint64_t start = current_account_bytes();
  {
    KeptBlockBuffer kept;
    EXPECT_EQ(kept.take().capacity(), 0u);
    std::vector<std::uint8_t> big = with_room(1 << 20);
    const std::uint8_t* room = big.data();
    const std::uint64_t held = usable(big);
    ASSERT_GE(current_account_bytes(), start + held);
    const std::uint64_t with_big = current_account_bytes();
    kept.keep(std::move(big));
    EXPECT_EQ(current_account_bytes(), with_big - held);
    EXPECT_EQ(kept.kept_capacity(), std::size_t{1} << 20);

    // A smaller buffer is freed; the kept one stays.
    std::vector<std::uint8_t> small = with_room(4096);
    kept.keep(std::move(small));
    EXPECT_EQ(current_account_bytes(), with_big - held);
    EXPECT_EQ(kept.kept_capacity(), std::size_t{1} << 20);

    std::vector<std::uint8_t> taken = kept.take();
    EXPECT_EQ(taken.data(), room);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(kept.kept_capacity(), 0u);
    EXPECT_EQ(current_account_bytes(), with_big);

    // A larger buffer replaces the kept one, which is freed.
    kept.keep(std::move(taken));
    std::vector<std::uint8_t> larger = with_room(2 << 20);
    kept.keep(std::move(larger));
    EXPECT_EQ(kept.kept_capacity(), std::size_t{2} << 20);
    EXPECT_EQ(current_account_bytes(), with_big - held);
    // Dropped below while it keeps a buffer: the free evens out.
  }
  EXPECT_EQ(current_account_bytes(), start);
}

TEST(KeptBlockBuffer, ABufferKeptOnOneThreadIsChargedToTheThreadThatTakesIt) {
  KeptBlockBuffer kept;
  std::uint64_t kept_delta = 0, taken_delta = 0, held = 0;
  std::thread keeper([&] {
    const std::uint64_t before = current_account_bytes();
    std::vector<std::uint8_t> v = with_room(1 << 20);
    held = usable(v);
    kept.keep(std::move(v));
    kept_delta = current_account_bytes() - before;
  });
  keeper.join();
  std::thread taker([&] {
    const std::uint64_t before = current_account_bytes();
    {
      std::vector<std::uint8_t> v = kept.take();
      EXPECT_EQ(v.capacity(), std::size_t{1} << 20);
      taken_delta = current_account_bytes() - before;
    }
    EXPECT_EQ(current_account_bytes(), before);
  });
  taker.join();
  EXPECT_EQ(kept_delta, 0u);
  EXPECT_EQ(taken_delta, held);
  EXPECT_GT(held, 0u);
}

}  // namespace
}  // namespace oskel::bytes
