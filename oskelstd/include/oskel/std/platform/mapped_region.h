#pragma once

// Read-only mapped views of byte ranges of files (mmap PROT_READ, MAP_SHARED).
//
// Mapping a range that lies past the end of the file would fault on access (SIGBUS) instead of
// failing, so `map` checks the file's size first: a range reaching past the end is an error
// with code kUnexpectedEof, and a zero-length range (e.g. of an empty file) is an empty view
// that maps nothing. The mapping starts at a multiple of the allocation granularity; the view
// points at the first requested byte. The view outlives the file descriptor it was made from.
// A view must not be read after its file was shortened below the mapped range.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

// The operating system's page size and mapping granularity (equal on Linux); read once.
std::uint64_t page_size() noexcept;
std::uint64_t allocation_granularity() noexcept;

class MappedRegion {
 public:
  MappedRegion() = default;  // empty view
  ~MappedRegion() { unmap(); }
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  // Maps bytes [offset, offset + length) of the open file.
  static Result<MappedRegion> map(const File& file, std::uint64_t offset, std::uint64_t length);
  // Opens `path` read-only, maps [0, length) and closes the descriptor.
  static Result<MappedRegion> map_file_prefix(const std::filesystem::path& path,
                                              std::uint64_t length);
  // Opens `path` read-only and maps the whole file (an empty file gives an empty view).
  static Result<MappedRegion> map_file(const std::filesystem::path& path);

  const std::byte* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> bytes() const {
    return {data_, static_cast<std::size_t>(size_)};
  }

  // Asks the kernel to read [offset, offset + length) of the view ahead; never fails.
  void prefetch(std::uint64_t offset, std::uint64_t length) const noexcept;

  // Unmaps now; the view becomes empty. A failure of munmap (only possible for a corrupted
  // view) is ignored.
  void unmap() noexcept;

 private:
  void* base_ = nullptr;         // start of the operating-system mapping
  std::size_t base_length_ = 0;  // its length
  const std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// madvise(MADV_WILLNEED) of [addr, addr + length), widened to whole pages; never fails.
void prefetch_memory(const void* addr, std::size_t length) noexcept;

}  // namespace oskel::platform
