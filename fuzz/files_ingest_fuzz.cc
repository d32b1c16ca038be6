// Ingest buffer (tick) files from disk: the bytes are written to a file, checked by the
// whole-file scan, opened for reading as the store opens them and read in both directions, whole
// and by timestamp range, every payload decoded with the codec its meta records name, then
// reopened for writing and given one more block. Whatever the bytes say, reading ends in records
// or an error value, and a reopened buffer keeps what it held.
#include <unistd.h>

#include <algorithm>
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
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"

namespace {

using oskel::u128;
using namespace oskel::bytes;
using oskel::fuzz::write_file;

// One file per process, rewritten for every input.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      oskel::fuzz::scratch_dir("files_ingest_fuzz") / "a.tick";
  return path;
}

struct Seen {
  u128 timestamp;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Reads every record, decoding its payload; the records seen. A reader returns each timestamp
// once, in its direction, within its range.
std::vector<Seen> drain(IngestBufReader& reader, std::size_t bound, bool reverse,
                        std::optional<IngestBufReader::Range> range) {
  std::optional<CompressionScheme> scheme;
  auto codec = ingest_buf_payload_decompressor(reader.state().current(), scheme);
  std::vector<Seen> seen;
  std::vector<std::uint8_t> out;
  while (auto rec = reader.next()) {
    // A record takes at least its header in the file.
    if (seen.size() > bound) std::abort();
    if (range && (rec->timestamp < range->start || rec->timestamp >= range->end)) std::abort();
    if (!seen.empty() && (reverse ? rec->timestamp >= seen.back().timestamp
                                  : rec->timestamp <= seen.back().timestamp))
      std::abort();
    seen.push_back(Seen{rec->timestamp, {rec->payload.begin(), rec->payload.end()}});
    if (codec) {
      out.clear();
      (void)codec->decode(ChunkedPayload::whole(rec->payload), out);
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  write_file(path, data, size);
  const IngestBufScan scan = scan_ingest_buffer_bytes({data, size});
  // The scan's counts are bounded by the bytes they came from.
  if (scan.records > size / 21 || scan.payload_bytes > size) std::abort();

  auto buf = open_ingest_buf_for_read(path, std::nullopt);
  if (!buf) return 0;
  std::vector<Seen> forward;
  {
    auto reader = IngestBufReader::open(buf->shared, nullptr, false);
    if (!reader) return 0;
    forward = drain(*reader, size / 21, false, std::nullopt);
  }
  std::vector<u128> targets = {0, 1, ~u128(0)};
  for (std::size_t i = 0; i < forward.size(); i += 1 + forward.size() / 4) {
    targets.push_back(forward[i].timestamp);
    targets.push_back(forward[i].timestamp + 1);
  }
  for (const bool reverse : {false, true}) {
    if (auto reader = IngestBufReader::open(buf->shared, nullptr, reverse)) {
      // The same records either way, in opposite orders.
      auto seen = drain(*reader, size / 21, reverse, std::nullopt);
      if (reverse) std::reverse(seen.begin(), seen.end());
      if (seen != forward) std::abort();
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const u128 a = targets[i];
      const u128 b = targets[(i + 1) % targets.size()];
      IngestBufReader::Range range{std::min(a, b), std::max(a, b)};
      if (auto reader = IngestBufReader::open(buf->shared, nullptr, reverse, range))
        drain(*reader, size / 21, reverse, range);
    }
  }

  // Reopened for writing, the buffer keeps what it held and takes a new block after it.
  const u128 next = forward.empty() ? u128(1) : forward.back().timestamp + 1;
  if (next == 0) return 0;
  auto writable = IngestBuf::open_writable(path);
  if (!writable) return 0;
  const std::vector<std::uint8_t> payload = {'n', 'e', 'w'};
  {
    auto block = writable->begin_write();
    if (!block || !block->write_record(payload, next) || !block->commit_all()) return 0;
  }
  auto reader = writable->begin_read(nullptr, false);
  if (!reader) std::abort();
  auto after = drain(*reader, size, false, std::nullopt);
  forward.push_back(Seen{next, payload});
  if (after != forward) std::abort();
  return 0;
}
