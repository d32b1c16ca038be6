/*
 * Maps files into memory as read through a view, in layers: map_file finds the size and calls
 * map_file_prefix, which opens the file and calls map.
 */
#include "oskel/runtime/fs/mapped_file_view.h"

#include <algorithm>

#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::runtime {

Result<MappedFileView> MappedFileView::map(const platform::File& file, std::uint64_t offset,
                                           std::uint64_t length) {
  auto region = platform::MappedRegion::map(file, offset, length);
  if (!region) return fail(std::move(region).error());
  return MappedFileView(std::move(*region));
}

Result<MappedFileView> MappedFileView::map_file_prefix(const std::filesystem::path& path,
                                                       std::uint64_t length) {
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  if (!file) return fail(std::move(file).error());
  auto view = map(*file, 0, length);
  if (view) return view;
  // Tell a file that is too short apart from other mapping failures.
  Error mapping = std::move(view).error();
  // If the size can't be read or is large enough, the original error is returned. A 100-byte file
  // mapped with length 4096 is reported as an unexpected end of file instead.
  auto size = file->size();
  if (!size || *size >= length) return fail(std::move(mapping));
  // Already the right code, so it isn't wrapped a second time.
  if (mapping.is(platform::kPlatformDomain, platform::kUnexpectedEof)) return fail(std::move(mapping));
  return fail(Error::wrap(platform::kPlatformDomain, platform::kUnexpectedEof,
                          platform::os_error_text(platform::kUnexpectedEof), std::move(mapping)));
}

Result<MappedFileView, PathError> MappedFileView::map_file(const std::filesystem::path& path) {
  auto stat = platform::stat_path(path);
  if (!stat) return fail(PathError{path, std::move(stat).error()});
  // The file is opened after its size was read, so it may have changed in between.
  auto view = map_file_prefix(path, stat->size);
  if (!view) return fail(PathError{path, std::move(view).error()});
  return std::move(*view);
}

void MappedFileView::prefetch(std::uint64_t offset, std::uint64_t length) const noexcept {
  // This test keeps size() - offset from wrapping below zero. With size 100, offset 90 and length
  // 50, the request is cut to 10 bytes.
  if (offset >= size()) return;
  region_.prefetch(offset, std::min(length, size() - offset));
}

}  // namespace oskel::runtime
