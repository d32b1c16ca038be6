#pragma once

// Opening a store file that is read in place: map the whole file and hand the view to the
// file kind's parser. This is where the file kinds of the storage layer (index sets, spans)
// plug in: `open_mapped_file(path, [](MappedRegion v) { return IndexSet::open(std::move(v)); })`
// The caller counts its own open metric on success.

#include <filesystem>
#include <type_traits>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::runtime {

template <class T>
struct OpenedFile {
  T value;                     // the opened file, which keeps the view it was given
  std::filesystem::path path;  // a copy of the path it was opened from
};

// Maps `path` and calls `open(MappedRegion) -> Result<T>`. A mapping failure is returned
// with the path ("{path}: {operating-system error}"); a parse failure is returned as the parser gave it, and the view it was given
// is unmapped when the parser drops it.
template <class Open>
auto open_mapped_file(const std::filesystem::path& path, Open&& open)
    -> Result<OpenedFile<typename std::invoke_result_t<Open, platform::MappedRegion>::value_type>> {
  using T = typename std::invoke_result_t<Open, platform::MappedRegion>::value_type;
  auto view = platform::MappedRegion::map_file(path);
  if (!view) return fail(view.error().to_error_naming_path());
  Result<T> opened = std::forward<Open>(open)(std::move(*view));
  if (!opened) return fail(std::move(opened).error());
  return OpenedFile<T>{std::move(*opened), path};
}

}  // namespace oskel::runtime
