// Column span files from disk: the bytes are written to a file, opened, and every node of the id
// index walked; each column's descriptor stream is read whole and checked, and each column found
// again by its path and walked below it, and the marker column read. Whatever the bytes say,
// reading ends in columns or an error value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"

namespace {

using namespace oskel::bytes;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const auto* const path = new std::filesystem::path([] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("files_column_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(scratch_file().parent_path()); });
    return dir / "a.columns";
  }());
  return *path;
}

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

void read_stream(ColumnSpanReader& reader, std::size_t size) {
  // A stream lies inside the file.
  if (reader.len() > size) std::abort();
  (void)reader.read(0, reader.len());
  (void)reader.read(reader.len() / 2, reader.len());
  (void)reader.verify();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  auto handle = ColumnSpanHandle::open(path);
  if (!handle) return 0;
  std::vector<std::vector<std::string>> columns;
  {
    ColumnWalk walk = ColumnSpanReader::walk_all_columns(*handle);
    for (std::size_t steps = 0;; ++steps) {
      // Every node takes bytes of the index.
      if (steps > size) std::abort();
      auto item = walk.next();
      if (!item || !*item) break;
      if ((*item)->reader) read_stream(*(*item)->reader, size);
      if (columns.size() < 16) columns.emplace_back((*item)->path.begin(), (*item)->path.end());
    }
    (void)std::move(walk).finish();
  }
  for (const auto& column : columns) {
    const std::vector<std::string_view> segments(column.begin(), column.end());
    auto found = ColumnSpanReader::read_column_by_segments(*handle, segments);
    if (found && *found) read_stream(**found, size);
    // The columns below a column path, as the query layers walk them.
    if (auto path = ColumnPath::system_prefix(segments)) {
      auto walk = ColumnSpanReader::walk_columns_under(*handle, *path);
      if (!walk) continue;
      std::size_t steps = 0;
      (void)run_column_walk(std::move(*walk), [&](ColumnWalkItem& item) -> oskel::Result<bool> {
        if (++steps > size) std::abort();
        if (item.reader) read_stream(*item.reader, size);
        return true;
      });
    }
  }
  (void)read_supplemental_column(*handle, ColumnPath::system("statistics"));
  return 0;
}
