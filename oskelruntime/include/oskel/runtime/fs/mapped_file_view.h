#pragma once

// Read-only memory-mapped views of store files.
//
// Every store file the engine reads in place is read through a `MappedFileView`: the view owns
// its mapping (dropping it unmaps), outlives the descriptor it was made from, and may be read
// from any number of threads. A range that reaches past the end of the file is refused with an
// "unexpected end of file" error before anything is mapped, so reading a view never faults; a
// zero-length range, and so the whole of an empty file, is an empty view that maps nothing.
//
// A view must not be read after its file has been shortened below the mapped range by someone
// else; the engine never shortens a file it has mapped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "oskel/runtime/fs/path_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::runtime {

class MappedFileView;
// A view with several owners; it is unmapped when the last holder goes.
using SharedMappedFileView = std::shared_ptr<const MappedFileView>;

class MappedFileView {
 public:
  MappedFileView() = default;  // an empty view
  MappedFileView(MappedFileView&&) noexcept = default;
  MappedFileView& operator=(MappedFileView&&) noexcept = default;
  MappedFileView(const MappedFileView&) = delete;
  MappedFileView& operator=(const MappedFileView&) = delete;
  ~MappedFileView() = default;

  // Maps bytes [offset, offset + length) of an open file. The mapping starts at the
  // allocation granularity below `offset`; the view points at the first requested byte.
  // Errors: the operating-system error, or kUnexpectedEof when the range passes the end.
  static Result<MappedFileView> map(const platform::File& file, std::uint64_t offset,
                                    std::uint64_t length);

  // Opens `path` read-only, maps bytes [0, length) and closes the descriptor. A file shorter
  // than `length` gives an error with code kUnexpectedEof (platform domain) whose cause is the
  // mapping failure when that was a different one. The error does not add the path.
  static Result<MappedFileView> map_file_prefix(const std::filesystem::path& path,
                                                std::uint64_t length);

  // Maps the whole file at its current length; errors carry the path.
  static Result<MappedFileView, PathError> map_file(const std::filesystem::path& path);

  // Moves the view into a shared holder.
  SharedMappedFileView into_shared() && {
    return std::make_shared<const MappedFileView>(std::move(*this));
  }

  const std::byte* data() const { return region_.data(); }
  std::uint64_t size() const { return region_.size(); }
  bool empty() const { return region_.empty(); }
  std::span<const std::byte> bytes() const { return region_.bytes(); }
  std::string_view chars() const {
    return {reinterpret_cast<const char*>(region_.data()),
            static_cast<std::size_t>(region_.size())};
  }

  // Asks the operating system to read [offset, offset + length) of the view ahead (clamped to
  // the view); never fails.
  void prefetch(std::uint64_t offset, std::uint64_t length) const noexcept;

  // Unmaps now; the view becomes empty. Dropping the view does the same.
  void unmap() noexcept { region_.unmap(); }

 private:
  explicit MappedFileView(platform::MappedRegion region) : region_(std::move(region)) {}

  platform::MappedRegion region_;
};

}  // namespace oskel::runtime
