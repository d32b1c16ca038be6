#include "oskel/tl/data/inspect_command.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/json/utf8.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/platform/file.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/operation/ingest_buf_records.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

inline constexpr ErrorDomain kInspectDomain{"inspect", ErrorCategory::kInvalidInput};

using Bytes = std::vector<std::uint8_t>;

// A dictionary fragment the records referred to.
struct FragmentUse {
  Bytes bytes;
  std::uint64_t occurrences = 0;
};

struct JzChunkStatistics {
  std::uint64_t inline_chunks = 0;
  std::uint64_t inline_chunk_bytes = 0;
  std::uint64_t dictionary_chunks = 0;
  // By the offset of the fragment's length field in the dictionary, so that the report lists
  // the fragments in the order they are stored.
  std::map<std::uint64_t, FragmentUse> fragments;
};

struct ScanTotals {
  std::int32_t records = 0;
  std::int32_t invalid = 0;
  std::uint64_t stored = 0;
  std::uint64_t decoded = 0;
  JzChunkStatistics jz;
};

// The chunks of a jz1 value that decoded: tag 0x70 | c with a run length, or 0xC0 | c with a
// fragment offset, each value in the c bytes after its tag (little-endian); the last 4 bytes are
// the CRC. The decode has already checked every bound.
void count_jz_chunks(const bytes::JzHeader& header, JzChunkStatistics& stats) {
  if (header.chunks.size() < 4) return;
  ByteReader r(header.chunks.first(header.chunks.size() - 4));
  while (!r.at_end()) {
    const std::uint8_t tag = *r.u8();
    auto value = r.bytes(tag & 7);
    if (!value) return;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < value->size(); ++i) v |= std::uint64_t{(*value)[i]} << (8 * i);
    if ((tag & 0xF8) == 0x70) {
      ++stats.inline_chunks;
      stats.inline_chunk_bytes += v;
      if (!r.skip(static_cast<std::size_t>(std::min<std::uint64_t>(v, r.remaining())))) return;
    } else {
      ++stats.dictionary_chunks;
      auto [it, added] = stats.fragments.try_emplace(v);
      if (added) {
        auto fragment = header.dict.fragment(v);
        if (fragment) it->second.bytes.assign(fragment->begin(), fragment->end());
      }
      ++it->second.occurrences;
    }
  }
}

// The fragments of the dictionary: each a u16 length and its bytes, from offset 0 to the end. A
// last fragment that runs past the end is counted.
std::uint64_t count_fragments(std::span<const std::uint8_t> region) {
  ByteReader r(region);
  std::uint64_t n = 0;
  for (auto len = r.le16(); len; len = r.le16()) {
    ++n;
    if (!r.skip(*len)) break;
  }
  return n;
}

class RecordScan {
 public:
  explicit RecordScan(const bytes::Compression& compression) : compression_(compression) {}

  // One record's stored payload. Only a jz1 value whose header was sound but whose body does not
  // decode fails.
  Result<void, UtilityError> add(bytes::ChunkedPayload payload) {
    ++totals_.records;
    const std::uint64_t stored_len = payload.remaining_len();
    if (compression_.kind() == bytes::Compression::Kind::Snappy) {
      // The frame decoder reads the payload where it lies (in the mapped span), so its stored
      // bytes are not copied first; only the decoded length is kept, so each chunk is decoded
      // into one small buffer and a stored chunk is checked in place.
      auto decoded = bytes::snappy_frame_decoded_len(std::move(payload), &snappy_buffers_);
      if (!decoded) {
        ++totals_.invalid;
        return {};
      }
      totals_.stored += stored_len;
      totals_.decoded += *decoded;
      return {};
    }
    // A payload in one piece is read in place; one cut into chunks is gathered first.
    std::span<const std::uint8_t> stored;
    if (auto whole = payload.contiguous()) {
      stored = *whole;
    } else {
      stored_.clear();
      (void)bytes::read_payload_to_end(std::move(payload), stored_);
      stored = stored_;
    }
    switch (compression_.kind()) {
      case bytes::Compression::Kind::Uncompressed:
        // The payload carries the CRC-32C of its text: a mismatch is a damaged record.
        if (!bytes::uncompressed_payload_decode(stored)) {
          ++totals_.invalid;
          return {};
        }
        totals_.stored += stored_len;
        return {};
      case bytes::Compression::Kind::Snappy: break;  // decoded above
      case bytes::Compression::Kind::Jz: {
        auto header = bytes::JzHeader::read_for_reader(stored, compression_.dictionary());
        if (!header) {
          ++totals_.invalid;
          return {};
        }
        decoded_.clear();
        decoded_.reserve(header->decompressed_len);
        bytes::JzDecoder decoder(*header);
        if (auto r = decoder.read_value(decoded_); !r) {
          return fail(command_failed("read compressed data", r.error()));
        }
        count_jz_chunks(*header, totals_.jz);
        totals_.stored += stored_len;
        totals_.decoded += decoded_.size();
        return {};
      }
    }
    return {};
  }

  std::string report() const {
    const ScanTotals& t = totals_;
    std::string out;
    auto line = [&](std::string_view label, auto value) {
      out += std::string(label) + std::to_string(value) + "\n";
    };
    if (compression_.kind() == bytes::Compression::Kind::Uncompressed) {
      out += "scheme:         uncompressed\n";
      line("total events:   ", t.records);
      line("invalid events: ", t.invalid);
      line("event bytes:    ", t.stored);
      return out;
    }
    const bool jz = compression_.kind() == bytes::Compression::Kind::Jz;
    out += jz ? "scheme:                   jz1\n" : "scheme:                   snappy4k\n";
    line("total events:             ", t.records);
    line("invalid events:           ", t.invalid);
    line("compressed event bytes:   ", t.stored);
    line("uncompressed event bytes: ", t.decoded);
    if (!jz) return out;
    line("dictionary fragments: ", count_fragments(compression_.dictionary().fragments));
    line("uncompressed chunks: ", t.jz.inline_chunks);
    line("uncompressed chunk bytes: ", t.jz.inline_chunk_bytes);
    line("dictionary chunks: ", t.jz.dictionary_chunks);
    for (const auto& [offset, use] : t.jz.fragments) {
      out += "\n";
      line("fragment ", offset);
      line("size bytes:  ", use.bytes.size());
      line("occurrences: ", use.occurrences);
      out += "contents:    " +
             json::utf8_lossy(std::string_view(reinterpret_cast<const char*>(use.bytes.data()),
                                               use.bytes.size())) +
             "\n";
    }
    return out;
  }

 private:
  const bytes::Compression& compression_;
  ScanTotals totals_;
  Bytes stored_;
  Bytes decoded_;
  bytes::SnappyReadBuffers snappy_buffers_;
};

void write_report(std::FILE* out, const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), out);
  std::fflush(out);
}

Result<void, UtilityError> inspect_ingest_buf(const std::filesystem::path& path, std::FILE* out) {
  auto shared = open_ingest_buf_file(path);
  if (!shared) return fail(command_failed("open ingest buf", shared.error()));
  auto reader = bytes::IngestBufReader::open(*shared, nullptr, false);
  if (!reader) return fail(command_failed("read ingest buf", reader.error()));
  auto compression = bytes::Compression::from_file_meta(reader->state().current());
  if (!compression) return fail(command_failed("get compression scheme", compression.error()));
  RecordScan scan(*compression);
  IngestBufRecords records = IngestBufRecords::from_reader(*reader, false);
  for (;;) {
    auto record = records.next();
    if (!record) return fail(command_failed("read ingest buf", record.error()));
    if (!*record) break;
    OSKEL_TRY(scan.add(bytes::ChunkedPayload::whole((*record)->payload)));
  }
  write_report(out, scan.report());
  return {};
}

Result<void, UtilityError> inspect_stable_span(const std::filesystem::path& path, std::FILE* out) {
  auto probe = probe_file(path);
  if (!probe) return fail(command_failed("get stable span size", probe.error()));
  bytes::StoreMetrics::get().stable_span_open.add();
  auto reader =
      open_stable_span_file(path, probe->stat.size, bytes::HitSelection::all_pages(), false);
  if (!reader) return fail(command_failed("read ingest buf", reader.error()));
  auto compression = bytes::Compression::from_file_meta(reader->meta());
  if (!compression) return fail(command_failed("get compression scheme", compression.error()));
  RecordScan scan(*compression);
  for (;;) {
    auto record = reader->next_in_place();
    if (!record) return fail(command_failed("read record", record.error()));
    if (!*record) break;
    OSKEL_TRY(scan.add((*record)->payload()));
  }
  write_report(out, scan.report());
  return {};
}

}  // namespace

Result<void, UtilityError> inspect_command(std::string path_text, std::FILE* out) {
  using K = bytes::FileIdentifierKind;
  const std::filesystem::path path(path_text);
  K kind;
  {
    auto file = platform::File::open(path, platform::OpenMode::kRead);
    if (!file) return fail(command_failed("opening file to inspect", file.error()));
    auto read = read_file_kind(*file);
    if (!read) return fail(command_failed("reading file to inspect", read.error()));
    kind = *read;
  }
  switch (kind) {
    case K::IngestBuf:
    case K::IngestBufWithMeta: return inspect_ingest_buf(path, out);
    case K::StableSpan:
    case K::StableSpanWithMeta: return inspect_stable_span(path, out);
    default:
      return fail(command_failed(
          "reading file to inspect",
          StoreFileError<kInspectDomain>::finding("only ingest buffers can be inspected")));
  }
}

}  // namespace oskel::tl
