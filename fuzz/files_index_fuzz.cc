// Index set files from disk: the bytes are written to a file, opened as the live set opens them,
// and every index of the table is looked up with a few terms for a few span sizes. A lookup
// never fails outwards; whatever the bytes say, it answers a selection. Each input is read twice:
// as it is, and with its frame checksums made to match, so that damaged bodies are decoded.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "scratch_files.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel::bytes;
using oskel::fuzz::write_file;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      oskel::fuzz::scratch_dir("files_index_fuzz") / "a.index";
  return path;
}

// The input with the CRC of every frame the index set reader takes made to match its body, so
// that damaged bodies reach the kind readers rather than stopping at the checksum.
std::vector<std::uint8_t> with_matching_crcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(data, data + size);
  auto set = IndexSet::open(std::span<const std::uint8_t>(out), nullptr);
  if (!set || (*set)->legacy()) return out;
  for (const IndexSet::TableEntry& e : (*set)->table()) {
    const auto body = std::span<const std::uint8_t>(out).subspan(e.start, e.end - e.start);
    oskel::store_u32_le(out.data() + e.start - kIndexSetFrameHeader + kIndexSetFrameCrcOffset,
                        crc32c(body));
  }
  return out;
}

void look_up_all(const std::filesystem::path& path, std::size_t size) {
  auto set = IndexSet::open_file(path);
  if (!set) return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  look_up_all(path, size);
  const std::vector<std::uint8_t> fixed = with_matching_crcs(data, size);
  if (!std::equal(fixed.begin(), fixed.end(), data)) {
    write_file(path, fixed.data(), fixed.size());
    look_up_all(path, size);
  }
  return 0;
}
