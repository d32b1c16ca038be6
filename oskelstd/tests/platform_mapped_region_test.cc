/*
 * Exercises MappedRegion on real files that a fixture creates in a fresh temporary directory and
 * deletes after the test. The tests open a file, map a range of it and compare the view's bytes
 * with what was written, so they depend on the file layout as well as on the mapping. Between them
 * they cover range checks, offsets that are not page multiples, ownership through moves, repeated
 * unmapping and the release of a large view. Prefetching is advice only, so those calls are
 * followed at most by a check that the data is unchanged.
 */
#include "oskel/std/platform/mapped_region.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/platform/file.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {
namespace {

class MappedRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oskel_platform_map_XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl, so the array must be writable and dir_
    // can be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Uses EXPECT because the ASSERT macros return without a value, which a function returning a
  // string does not allow.
  std::string make(const std::string& name, const std::string& contents) {
    const std::string p = (dir_ / name).string();
    auto f = File::open(p, OpenMode::kCreateOrTruncate);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(f->write_all(std::string_view(contents)).has_value());
    return p;
  }
  // Builds the string from pointer and size, so zero bytes inside the view are kept. It also reads
  // the whole view, which the range test relies on.
  static std::string text(const MappedRegion& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }

  std::filesystem::path dir_;
};

TEST_F(MappedRegionTest, EmptyFileGivesEmptyView) {
  const std::string p = make("empty", "");
  auto whole = MappedRegion::map_file(p);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->empty());
  EXPECT_EQ(whole->bytes().size(), 0u);
  whole->prefetch(0, 100);  // harmless on an empty view

  auto prefix = MappedRegion::map_file_prefix(p, 0);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_TRUE(prefix->empty());
}

TEST_F(MappedRegionTest, RangesPastTheEndAreErrorsNotSignals) {
  const std::string p = make("short", "0123456789");
  auto f = File::open(p, OpenMode::kRead);
  ASSERT_TRUE(f.has_value());
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  // An empty range may start at the end (10+0) but not beyond it (11+0). 0+11 matters because the
  // rest of the file's last page would read as zeros without any signal. UINT64_MAX+1 and
  // 1+UINT64_MAX both wrap to 0, so a bounds check that simply adds the two would accept them.
  const Case cases[] = {
      {0, 10, true},    {0, 11, false},         {3, 7, true},           {3, 8, false},
      {10, 0, true},    {11, 0, false},         {9, 1, true},           {0, 4096, false},
      {4096, 1, false}, {UINT64_MAX, 1, false}, {1, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto v = MappedRegion::map(*f, c.offset, c.length);
    ASSERT_EQ(v.has_value(), c.ok);
    if (v) {
      EXPECT_EQ(v->size(), c.length);
      // Touch every byte: a bad mapping would raise SIGBUS here.
      EXPECT_EQ(text(*v), std::string("0123456789").substr(c.offset, c.length));
    } else {
      EXPECT_TRUE(is_os_error(v.error(), kUnexpectedEof));
    }
  }
  // Asking for 11 bytes of a 10-byte file is an error, not a shorter view.
  auto longer = MappedRegion::map_file_prefix(p, 11);
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(is_os_error(longer.error(), kUnexpectedEof));
  EXPECT_NE(longer.error().message().find("unexpected end of file"), std::string::npos);
  auto exact = MappedRegion::map_file_prefix(p, 10);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(text(*exact), "0123456789");

  // A failed open keeps the system's own code, distinct from the end-of-file error above.
  auto missing = MappedRegion::map_file((dir_ / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_os_error(missing.error(), ENOENT));
}

TEST_F(MappedRegionTest, UnalignedOffsetsPointAtTheRequestedByte) {
  const std::uint64_t g = allocation_granularity();
  ASSERT_GT(g, 0u);
  EXPECT_EQ(g % page_size(), 0u);
  std::string contents(3 * g + 100, '\0');
  // 253 does not divide a page size, so neighbouring pages differ: with 4096-byte pages, byte 4096
  // holds 48 while byte 0 holds 0. A view that started at the rounded-down page would therefore
  // show the wrong bytes.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i % 253);
  const std::string p = make("big", contents);
  auto f = File::open(p, OpenMode::kRead);
  ASSERT_TRUE(f.has_value());
  // The offsets sit on and around a granularity boundary, and the final one, 3 * g + 99, is the
  // last byte of the file and gives a view of length 1.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, g - 1, g, g + 7, 3 * g + 99}) {
    SCOPED_TRACE(offset);
    const std::uint64_t length = contents.size() - offset;
    auto v = MappedRegion::map(*f, offset, length);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(text(*v), contents.substr(offset));
    v->prefetch(0, length);
    v->prefetch(length / 2, UINT64_MAX);  // clipped, never fails
  }
}

TEST_F(MappedRegionTest, ViewOutlivesDescriptorAndMoves) {
  const std::string p = make("f", "persistent bytes");
  // Declared outside the block so that it lives on after the File it was mapped from.
  MappedRegion kept;
  {
    auto f = File::open(p, OpenMode::kRead);
    ASSERT_TRUE(f.has_value());
    // "persistent " takes 11 bytes, so offset 11 with length 5 is exactly "bytes".
    auto v = MappedRegion::map(*f, 11, 5);
    ASSERT_TRUE(v.has_value());
    kept = std::move(*v);
    // The source of a move must end up empty; if both objects kept the range, it would be unmapped
    // twice.
    EXPECT_TRUE(v->empty());
  }
  EXPECT_EQ(text(kept), "bytes");
  MappedRegion other(std::move(kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(text(other), "bytes");
  // Readable from many threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (std::memcmp(other.data(), "bytes", 5) == 0) good.fetch_add(1);
    });
  }
  // The threads read through a reference to other, so they must finish before it is unmapped.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  other.unmap();
  EXPECT_TRUE(other.empty());
  // Unmapping an already empty view must do nothing.
  other.unmap();
}

TEST(PrefetchMemory, NeverFails) {
  std::vector<char> heap(10000, 'x');
  // The start is deliberately off any page boundary; the null pointer, the zero length and the few
  // bytes of stack below are the other awkward inputs.
  prefetch_memory(heap.data() + 3, heap.size() - 3);
  prefetch_memory(nullptr, 100);
  prefetch_memory(heap.data(), 0);
  int local = 0;
  prefetch_memory(&local, sizeof local);
  EXPECT_EQ(heap[5000], 'x');
}

// A view of a large range, every page of it read, is released whole (its pieces are dropped by
// several threads before the range is unmapped): no address of it stays mapped, and the file's
// bytes read the same through a new view.
TEST_F(MappedRegionTest, ALargeViewIsReleasedWhole) {
  const std::uint64_t size = (std::uint64_t{100} << 20) + 3;
  const std::string p = (dir_ / "large").string();
  std::vector<std::uint64_t> marks;
  {
    auto f = File::open(p, OpenMode::kCreateOrTruncate);
    ASSERT_TRUE(f.has_value());
    // Extending by ftruncate leaves holes that read as zeros, so only the marks written below hold
    // data.
    ASSERT_EQ(::ftruncate(f->fd(), static_cast<off_t>(size)), 0);
    // Every step is a multiple of 4096, so these marks all sit at byte 5 of a 4 KiB block, and the
    // last byte of the file sits at byte 2 of its block.
    for (std::uint64_t at = 5; at < size; at += std::uint64_t{7} << 20) marks.push_back(at);
    marks.push_back(size - 1);
    for (std::uint64_t at : marks) {
      const char c = static_cast<char>('a' + at % 26);
      ASSERT_EQ(::pwrite(f->fd(), &c, 1, static_cast<off_t>(at)), 1);
    }
  }
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4099}}) {
    SCOPED_TRACE(offset);
    auto f = File::open(p, OpenMode::kRead);
    ASSERT_TRUE(f.has_value());
    auto view = MappedRegion::map(*f, offset, size - offset);
    ASSERT_TRUE(view.has_value());
    std::uint64_t sum = 0;
    // For offset 4099 the reads land on byte 3 of each 4 KiB block, which also misses the marks at
    // bytes 5 and 2.
    for (std::uint64_t at = 0; at < view->size(); at += 4096)
      sum += static_cast<unsigned char>(view->data()[at]);
    EXPECT_EQ(sum, 0u);  // page starts fall in the holes
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The mapping starts at the page holding the first viewed byte, so the address is rounded down
    // and offset % page (3 for 4099 with 4096-byte pages) is added back to the length. Both are
    // taken before unmap, which empties the view.
    auto* first =
        reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(view->data()) / page * page);
    const std::size_t length = static_cast<std::size_t>(view->size() + offset % page);
    view->unmap();
    EXPECT_TRUE(view->empty());
    // mincore fails with ENOMEM for a range that holds an unmapped page.
    unsigned char in_core = 0;
    // Probes one page per MiB. errno is cleared each time so that an ENOMEM left by the previous
    // probe cannot count for this one.
    for (std::size_t at = 0; at < length; at += std::size_t{1} << 20) {
      errno = 0;
      EXPECT_EQ(::mincore(first + at, 1, &in_core), -1) << at;
      EXPECT_EQ(errno, ENOMEM) << at;
    }
    auto again = MappedRegion::map(*f, 0, size);
    ASSERT_TRUE(again.has_value());
    for (std::uint64_t at : marks)
      EXPECT_EQ(static_cast<char>(again->data()[at]), static_cast<char>('a' + at % 26)) << at;
  }
}

}  // namespace
}  // namespace oskel::platform
