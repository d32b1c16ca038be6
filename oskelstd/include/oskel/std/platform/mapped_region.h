#pragma once

// Read-only mapped views of byte ranges of files (mmap PROT_READ, MAP_SHARED): the one way the
// engine maps a file. Every store file read in place is read through a `MappedRegion`: the view
// owns its mapping (dropping it unmaps), outlives the descriptor it was made from, and may be read
// from any number of threads.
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
#include <memory>
#include <span>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

// The operating system's page size and mapping granularity (equal on Linux); read once.
std::uint64_t page_size() noexcept;
std::uint64_t allocation_granularity() noexcept;

class MappedRegion;
// A view with several owners; it is unmapped when the last holder goes.
using SharedMappedRegion = std::shared_ptr<const MappedRegion>;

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
  // Opens `path` read-only, maps [0, length) and closes the descriptor. A file shorter than
  // `length` gives an error with code kUnexpectedEof, whose cause is the mapping failure when that
  // was a different one (an injected fault).
  static Result<MappedRegion> map_file_prefix(const std::filesystem::path& path,
                                              std::uint64_t length);
  // Opens `path` read-only and maps the whole file at its current length (an empty file gives an
  // empty view); the error names the path, its `inner` is the platform error.
  static Result<MappedRegion, IoErrorPath> map_file(const std::filesystem::path& path);

  // Moves the view into a shared holder.
  SharedMappedRegion into_shared() && {
    return std::make_shared<const MappedRegion>(std::move(*this));
  }

  const std::byte* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> bytes() const { return {data_, static_cast<std::size_t>(size_)}; }
  std::string_view chars() const {
    return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(size_)};
  }

  // Asks the kernel to read [offset, offset + length) of the view ahead (clamped to the view);
  // never fails.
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
