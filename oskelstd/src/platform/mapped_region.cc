#include "oskel/std/platform/mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "oskel/std/platform/fault.h"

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

void MappedRegion::unmap() noexcept {
  if (base_ != nullptr) ::munmap(base_, base_length_);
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
