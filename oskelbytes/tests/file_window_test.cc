// The front-to-back file window: every answer is the file's own bytes, whatever the buffer size
// and however the requests fall across its edges; a file shorter than its given length and a
// failing read are reported, never answered with bytes the file does not hold.

#include "oskel/bytes/persistent/file_window.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kv_test_support.h"
#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {
namespace {

using kvtest::B;
using kvtest::TempDir;

B pattern(std::size_t n) {
  B b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return b;
}

TEST(FileWindow, AnswersTheFilesBytesForEveryWalk) {
  TempDir dir;
  const B bytes = pattern(50'000);
  kvtest::write_file(dir / "f", bytes);
  auto file = platform::File::open(dir / "f", platform::OpenMode::kRead);
  ASSERT_TRUE(file);
  std::mt19937 rng(5);
  // Capacities below the largest request are raised to it; 65 and 100 leave straddling requests
  // at nearly every refill, 4096 now and then, the default only near the end.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{65}, std::size_t{100}, std::size_t{4096},
                               FileWindow::kDefaultCapacity}) {
    FileWindow window(capacity);
    for (int walk = 0; walk < 20; ++walk) {
      // The window is reused from file to file; a walk may stop at any length.
      const std::uint64_t length = walk == 0 ? bytes.size() : rng() % bytes.size() + 1;
      window.reset(*file, length);
      std::uint64_t at = 0;
      while (at < length) {
        const std::size_t n =
            std::min<std::uint64_t>(rng() % FileWindow::kMaxRequest + 1, length - at);
        const std::uint8_t* p = window.at(at, n);
        ASSERT_EQ(std::memcmp(p, bytes.data() + at, n), 0)
            << "capacity " << capacity << " at " << at << " n " << n;
        // Steps over the bytes it was given, some, or a stretch beyond the buffer.
        const std::uint64_t step = rng() % 3 == 0 ? rng() % 9000 : rng() % (n + 1);
        at += std::max<std::uint64_t>(step, 1);
      }
      EXPECT_FALSE(window.failed());
      EXPECT_FALSE(window.error());
    }
  }
}

TEST(FileWindow, AShortFileAndAFailingReadAreReported) {
  TempDir dir;
  const B bytes = pattern(10'000);
  kvtest::write_file(dir / "f", bytes);
  auto file = platform::File::open(dir / "f", platform::OpenMode::kRead);
  ASSERT_TRUE(file);
  {
    // Given a length past the file's end, as when the file shrank after it was measured.
    FileWindow window(4096);
    window.reset(*file, bytes.size() + 100);
    EXPECT_EQ(window.byte_at(0), bytes[0]);
    const std::uint8_t* tail = window.at(bytes.size() + 40, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tail[i], 0);
    EXPECT_TRUE(window.failed());
    EXPECT_FALSE(window.error());
    // The next file starts clean.
    window.reset(*file, bytes.size());
    EXPECT_EQ(window.byte_at(bytes.size() - 1), bytes.back());
    EXPECT_FALSE(window.failed());
  }
  {
    // The second read fails: what the first one brought is still answered, nothing after it.
    FileWindow window(4096);
    window.reset(*file, bytes.size());
    EXPECT_EQ(window.byte_at(100), bytes[100]);
    platform::ScopedFault fault(platform::FaultOp::kRead, 1, EIO);
    EXPECT_EQ(window.byte_at(4000), bytes[4000]);
    EXPECT_EQ(window.byte_at(5000), 0);
    EXPECT_TRUE(window.failed());
    ASSERT_TRUE(window.error());
    EXPECT_EQ(window.byte_at(9000), 0);
  }
  {
    // A request past the given length is refused, not read.
    FileWindow window(4096);
    window.reset(*file, 100);
    EXPECT_EQ(window.at(96, 8)[0], 0);
    EXPECT_TRUE(window.failed());
  }
}

}  // namespace
}  // namespace oskel::bytes
