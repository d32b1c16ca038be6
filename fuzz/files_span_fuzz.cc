// Stable span files from disk: the bytes are written to a file and read through the span reader
// in both directions, whole and by timestamp range, on every page and through a hit selection,
// and every payload is read to its end and decoded. Whatever the bytes say, reading ends in
// records or an error value; and a span the verification passes reads whole in both directions.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scratch_files.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/persistent/stable_span/stable_span_verify.h"

namespace {

using oskel::u128;
using namespace oskel::bytes;
using oskel::fuzz::write_file;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = oskel::fuzz::scratch_dir("files_span_fuzz") / "a.span";
  return path;
}

// Reads every record and payload; the timestamps seen, in reading order. `failed` tells whether
// the reader ended in an error.
std::vector<u128> drain(StableSpanReader& reader, std::uint64_t size, bool* failed = nullptr) {
  const auto codec = Compression::from_file_meta(reader.meta());
  std::vector<u128> seen;
  std::vector<std::uint8_t> buf(512);
  std::vector<std::uint8_t> decoded;
  for (std::uint64_t guard = 0; guard <= size; ++guard) {
    auto r = reader.next();
    if (failed) *failed = !r;
    if (!r || !*r) return seen;
    const StableSpanRecord& rec = **r;
    seen.push_back(rec.timestamp);
    ChunkedPayload payload = rec.payload();
    const std::uint64_t len = rec.payload_len();
    std::uint64_t got = 0;
    for (;;) {
      const std::size_t n = payload.read(buf);
      if (n == 0) break;
      got += n;
    }
    if (got != len) std::abort();
    if (codec) {
      decoded.clear();
      (void)codec->decode(rec.payload(), decoded);
    }
  }
  std::abort();  // every record takes bytes of the file: more records than bytes is a loop
}

void read_all(const StableSpanHandle& span, const HitSelection& selection, bool backward,
              std::optional<std::pair<u128, u128>> range) {
  auto reader =
      range ? StableSpanReader::open_range(span, range->first, range->second, selection, backward)
            : StableSpanReader::open(span, selection, backward);
  if (!reader) return;
  (void)reader->meta();
  drain(*reader, span.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  StableSpanHandle span;
  span.path = path;
  span.length = size;
  span.physical_start = 0;
  span.physical_end = ~u128(0);

  // Hit maps of the file's page count: every other page and the last one; and a sparse one
  // (every fifth page, from the second), which the reader reads ahead through.
  BitVector hits(hit_map_pages(size));
  for (std::uint64_t p = 0; p < hits.len(); p += 2) hits.set(p);
  if (hits.len() > 0) hits.set(hits.len() - 1);
  BitVector sparse(hit_map_pages(size));
  for (std::uint64_t p = 1; p < sparse.len(); p += 5) sparse.set(p);
  const HitSelection selections[] = {HitSelection::all_pages(), HitSelection::pages(hits),
                                     HitSelection::pages(sparse)};

  // What the verification passes, a whole read in either direction reads without an error.
  const bool sound = !verify_stable_span(std::span(data, size),
                                         SpanTimestampRange{span.physical_start, span.physical_end});
  std::vector<u128> forward;
  for (const bool backward : {false, true}) {
    auto reader = StableSpanReader::open(span, HitSelection::all_pages(), backward);
    if (!reader && sound) std::abort();
    if (!reader) continue;
    bool failed = false;
    std::vector<u128> seen = drain(*reader, span.length, &failed);
    if (failed && sound) std::abort();
    if (!backward) forward = std::move(seen);
  }
  // Seek targets: the timestamps met, one either side, and bounds past both ends.
  std::vector<u128> targets = {0, 1, ~u128(0)};
  for (std::size_t i = 0; i < forward.size(); i += 1 + forward.size() / 4) {
    targets.push_back(forward[i]);
    targets.push_back(forward[i] + 1);
    if (forward[i] != 0) targets.push_back(forward[i] - 1);
  }
  for (const HitSelection& selection : selections) {
    for (const bool backward : {false, true}) {
      read_all(span, selection, backward, std::nullopt);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const u128 a = targets[i];
        const u128 b = targets[(i + 1) % targets.size()];
        read_all(span, selection, backward, std::pair(std::min(a, b), std::max(a, b)));
      }
    }
  }
  return 0;
}
