// Index set files from disk: the bytes are written to a file, opened as the live set opens them,
// and every index of the table is looked up with a few terms for a few span sizes. A lookup
// never fails outwards; whatever the bytes say, it answers a selection.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_set.h"

namespace {

using namespace oskel::bytes;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const auto* const path = new std::filesystem::path([] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("files_index_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(scratch_file().parent_path()); });
    return dir / "a.index";
  }());
  return *path;
}

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  auto set = IndexSet::open_file(path);
  if (!set) return 0;
  const std::vector<std::vector<std::uint8_t>> terms = {
      {}, {1}, {0}, {2}, {'a', 'b'}, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, {1, 2, 3, 4, 5}};
  const std::uint64_t span_sizes[] = {0, 1, 4096, 4096 * 37 + 5, 1u << 22};
  for (const IndexSet::TableEntry& e : (*set)->table()) {
    if (e.start > e.end || e.end > size) std::abort();
    for (const std::uint64_t span_size : span_sizes) {
      for (const auto& term : terms) {
        IndexSetLookupContext ctx{set->get(), span_size};
        const HitSelection s = (*set)->lookup(ctx, e.id, term);
        if (s.is_pages()) (void)s.map()->count_ones();
      }
    }
  }
  return 0;
}
