#include "oskel/std/platform/mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/process.h"

namespace oskel::platform {

std::uint64_t page_size() noexcept {
  static const std::uint64_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{4096};
  }();
  return size;
}

std::uint64_t allocation_granularity() noexcept { return page_size(); }

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      base_length_(std::exchange(other.base_length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    base_length_ = std::exchange(other.base_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

namespace {

// Unmapping walks every page table entry of the range on the calling thread: for a span of
// 138 MB whose pages were all read, about 8 ms that nothing else overlaps (the query's answer is
// out, the process waits only for its close). The entries of a large range are dropped first by
// a few threads at once, each on its own piece (MADV_DONTNEED takes the address space's lock
// shared; a shared file mapping's pages stay in the page cache), and the emptied range is then
// unmapped at once. Small ranges, and a process on one processor, unmap directly.
constexpr std::size_t kParallelReleaseBytes = std::size_t{64} << 20;
constexpr std::size_t kReleasePieceBytes = std::size_t{32} << 20;
constexpr unsigned kMaxReleaseThreads = 4;

void release_mapping(void* base, std::size_t length) noexcept {
  const unsigned cpus = length >= kParallelReleaseBytes ? logical_cpu_count() : 1;
  const std::size_t pieces = std::min<std::size_t>(
      {std::size_t{std::min(cpus, kMaxReleaseThreads)}, length / kReleasePieceBytes});
  if (pieces > 1) {
    const std::size_t g = page_size();
    const std::size_t piece = (length / pieces + g - 1) / g * g;
    auto drop = [base, length, piece](std::size_t i) {
      const std::size_t from = i * piece;
      if (from >= length) return;
      (void)::madvise(static_cast<std::byte*>(base) + from, std::min(piece, length - from),
                      MADV_DONTNEED);
    };
    std::vector<std::thread> helpers;
    try {
      helpers.reserve(pieces - 1);
      for (std::size_t i = 1; i < pieces; ++i) helpers.emplace_back(drop, i);
    } catch (const std::exception&) {
      // Without a thread (or its room) the pieces left are dropped here.
    }
    drop(0);
    for (std::size_t i = helpers.size() + 1; i < pieces; ++i) drop(i);
    for (std::thread& t : helpers) t.join();
  }
  ::munmap(base, length);
}

}  // namespace

void MappedRegion::unmap() noexcept {
  if (base_ != nullptr) release_mapping(base_, base_length_);
  base_ = nullptr;
  base_length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

Result<MappedRegion> MappedRegion::map(const File& file, std::uint64_t offset,
                                       std::uint64_t length) {
  if (int err = injected_fault(FaultOp::kMap, file.path())) {
    return fail(os_error("mmap", err, file.path()));
  }
  // Touching a mapped page past the end of the file raises SIGBUS, so the range is checked
  // against the file's size before anything is mapped.
  const std::uint64_t file_size = OSKEL_TRY(file.size());
  if (offset > file_size || file_size - offset < length) {
    return fail(os_error("mmap", kUnexpectedEof, file.path()));
  }
  MappedRegion view;
  if (length == 0) return view;
  const std::uint64_t g = allocation_granularity();
  const std::uint64_t r = offset % g;
  const std::uint64_t map_length = length + r;
  if (map_length > static_cast<std::uint64_t>(SIZE_MAX)) {
    return fail(os_error("mmap", ENOMEM, file.path()));
  }
  void* base = ::mmap(nullptr, static_cast<std::size_t>(map_length), PROT_READ, MAP_SHARED,
                      file.fd(), static_cast<off_t>(offset - r));
  if (base == MAP_FAILED) return fail(os_error("mmap", errno, file.path()));
  view.base_ = base;
  view.base_length_ = static_cast<std::size_t>(map_length);
  view.data_ = static_cast<const std::byte*>(base) + r;
  view.size_ = length;
  return view;
}

Result<MappedRegion> MappedRegion::map_file_prefix(const std::filesystem::path& path,
                                                   std::uint64_t length) {
  File f = OSKEL_TRY(File::open(path, OpenMode::kRead));
  auto view = map(f, 0, length);
  if (view) return view;
  // Tell a file that is too short apart from other mapping failures.
  Error mapping = std::move(view).error();
  auto size = f.size();
  if (!size || *size >= length) return fail(std::move(mapping));
  if (mapping.is(kPlatformDomain, kUnexpectedEof)) return fail(std::move(mapping));
  return fail(Error::wrap(kPlatformDomain, kUnexpectedEof, os_error_text(kUnexpectedEof),
                          std::move(mapping)));
}

Result<MappedRegion, IoErrorPath> MappedRegion::map_file(const std::filesystem::path& path) {
  auto mapped = [&]() -> Result<MappedRegion> {
    File f = OSKEL_TRY(File::open(path, OpenMode::kRead));
    const std::uint64_t size = OSKEL_TRY(f.size());
    return map(f, 0, size);
  }();
  return with_path(std::move(mapped), path);
}

void MappedRegion::prefetch(std::uint64_t offset, std::uint64_t length) const noexcept {
  if (offset >= size_) return;
  if (length > size_ - offset) length = size_ - offset;
  prefetch_memory(data_ + offset, static_cast<std::size_t>(length));
}

void prefetch_memory(const void* addr, std::size_t length) noexcept {
  if (addr == nullptr || length == 0) return;
  const std::uintptr_t g = page_size();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(addr);
  const std::uintptr_t begin = start - start % g;
  const std::uintptr_t end = start + length;
  // Advice only: a failure (e.g. memory that is not a mapping) changes nothing for the caller.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

}  // namespace oskel::platform
