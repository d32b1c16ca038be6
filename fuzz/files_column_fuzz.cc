// Column span files from disk: the bytes are written to a file, opened, and every node of the id
// index walked; each column's descriptor stream is read whole and checked, and each column found
// again by its path and walked below it, and the marker column read. Whatever the bytes say,
// reading ends in columns or an error value. Each input is read as it is, then with its
// checksums made to match, so that damaged index nodes and streams are decoded.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scratch_files.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel::bytes;
using oskel::fuzz::write_file;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      oskel::fuzz::scratch_dir("files_column_fuzz") / "a.columns";
  return path;
}

// The streams (offset, length) met, for the checksum fix below.
using Streams = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void read_stream(ColumnSpanReader& reader, std::size_t size, Streams& streams) {
  // A stream lies inside the file.
  if (reader.len() > size) std::abort();
  if (streams.size() < 64) streams.emplace_back(reader.id().offset, reader.id().len);
  (void)reader.read(0, reader.len());
  (void)reader.read(reader.len() / 2, reader.len());
  (void)reader.verify();
}

void read_all(const std::filesystem::path& file, std::size_t size, Streams& streams) {
  auto handle = ColumnSpanHandle::open(file);
  if (!handle) return;
  std::vector<std::vector<std::string>> columns;
  {
    ColumnWalk walk = ColumnSpanReader::walk_all_columns(*handle);
    for (std::size_t steps = 0;; ++steps) {
      // Every node takes bytes of the index.
      if (steps > size) std::abort();
      auto item = walk.next();
      if (!item || !*item) break;
      if ((*item)->reader) read_stream(*(*item)->reader, size, streams);
      if (columns.size() < 16) columns.emplace_back((*item)->path.begin(), (*item)->path.end());
    }
    (void)std::move(walk).finish();
  }
  for (const auto& column : columns) {
    const std::vector<std::string_view> segments(column.begin(), column.end());
    auto found = ColumnSpanReader::read_column_by_segments(*handle, segments);
    if (found && *found) read_stream(**found, size, streams);
    // The columns below a column path, as the query layers walk them.
    if (auto path = ColumnPath::system_prefix(segments)) {
      auto walk = ColumnSpanReader::walk_columns_under(*handle, *path);
      if (!walk) continue;
      std::size_t steps = 0;
      (void)run_column_walk(std::move(*walk), [&](ColumnWalkItem& item) -> oskel::Result<bool> {
        if (++steps > size) std::abort();
        if (item.reader) read_stream(*item.reader, size, streams);
        return true;
      });
    }
  }
  (void)read_supplemental_column(*handle, ColumnPath::system("statistics"));
}

// Makes the checksum trailer after the `len` bytes at `at` match them (one CRC-32C per block,
// and one of the whole when there are several), when it lies in the bytes.
void fix_trailer(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t len) {
  const std::uint64_t t = column_trailer_len(len);
  if (len == 0 || at > bytes.size() || len > bytes.size() - at || t > bytes.size() - at - len)
    return;
  const auto data = std::span(bytes).subspan(at, len);
  std::uint8_t* out = bytes.data() + at + len;
  std::uint64_t blocks = 0;
  for (std::uint64_t b = 0; b < len; b += kColumnBlockSize, ++blocks)
    oskel::store_u32_le(out + 4 * blocks,
                        crc32c(data.subspan(b, std::min(kColumnBlockSize, len - b))));
  if (blocks > 1) oskel::store_u32_le(out + 4 * blocks, crc32c(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  Streams streams;
  read_all(path, size, streams);
  // Again with the index's checksums made to match, then the streams' too, so that damaged
  // index nodes and streams are decoded rather than stopped at the checksum.
  const auto index = ColumnSpanHandle::locate_index(std::span(data, size));
  if (!index) return 0;
  std::vector<std::uint8_t> fixed(data, data + size);
  fix_trailer(fixed, index->at, index->len);
  write_file(path, fixed.data(), size);
  streams.clear();
  read_all(path, size, streams);
  if (streams.empty()) return 0;
  for (const auto& [offset, len] : streams) fix_trailer(fixed, offset, len);
  write_file(path, fixed.data(), size);
  read_all(path, size, streams);
  return 0;
}
