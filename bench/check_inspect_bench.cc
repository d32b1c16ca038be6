// Throughput of the utility's `check` and `inspect` scans, each beside its peer on the same bytes
// in the same run:
//   - `check`'s frame-by-frame walk of the stable spans the metadata lists (`verify_stable_spans`)
//     beside reading the same span files into a buffer (open, read to the end, close) while they
//     sit in the page cache; MB/s of span file bytes for both;
//   - `check`'s whole-file scan of the stream ingest buffers (`check_ingest_buffers`) beside
//     reading the same `.tick` files the same way; MB/s of buffer file bytes for both;
//   - `inspect` of one Snappy `.span` file (every record read and decoded, the summary printed to
//     /dev/null) beside raw libsnappy decompression of the same payloads' blocks; MB/s of decoded
//     bytes for both; and, as the floor of that ratio, the same raw decompression with each
//     chunk's checksum verified (what any reader of the payloads must add) beside it.
// The store is made by the engine itself: a store directory opened once, span files from the
// stable span builder, buffers from the ingest buffer writer, and their records committed to the
// store's metadata. The pairs are registered alternately, ours first, and each pair once more as
// one benchmark whose every iteration runs ours and then the peer: on a loaded machine the two
// then meet the same moments, and the ratio they report ("ratio", ours over the peer's MB/s over
// all iterations, and "best ratio", of the quickest iteration of each) holds far steadier than
// the ratio of two runs taken seconds apart. Run pinned, e.g.
//   taskset -c 3 build/release/bench/check_inspect_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <snappy.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/hex.h"
#include "oskel/tl/data/inspect_command.h"
#include "oskel/tl/operation/file_set.h"
#include "oskel/tl/operation/stable_span_verify.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFiles = 4;                // spans and buffers each
constexpr std::size_t kEventsPerFile = 20'000;   // about 7 MB of file per span or buffer
constexpr std::size_t kSnappyEvents = 100'000;   // the inspected span: about 34 MB decoded
constexpr std::size_t kRecordsPerBlock = 2'000;  // ingest buffer blocks of about 0.9 MB

// Structured log events of 200 to 600 bytes whose members repeat and whose values vary.
std::vector<std::string> log_events(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  const char* templates[] = {
      "Request {RequestPath} completed in {Elapsed} ms", "User {UserId} logged in from {Address}",
      "Cache miss for {Key}, loading from store", "Processed {Count} items, {Failed} failed"};
  static const char* words[] = {"invoice",  "customer", "payment",  "retry",  "timeout", "accepted",
                                "rejected", "queue",    "batch",    "ledger", "account", "settled",
                                "pending",  "refund",   "currency", "amount"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string d = "{\"@t\":\"2024-03-0" + std::to_string(1 + rng() % 9) +
                    "T12:" + std::to_string(10 + rng() % 50) + ":" +
                    std::to_string(10 + rng() % 50) + "." + std::to_string(rng() % 10000000) +
                    "Z\",\"@mt\":\"" + templates[rng() % 4] +
                    "\",\"RequestPath\":\"/api/v1/invoices/" + std::to_string(rng() % 100000) +
                    "\",\"Elapsed\":" + std::to_string(rng() % 5000) + ",\"MachineName\":\"WEB-0" +
                    std::to_string(rng() % 4) + "\",\"ThreadId\":" + std::to_string(rng() % 64);
    const std::size_t extra = rng() % 40;
    d += ",\"Detail\":\"";
    for (std::size_t k = 0; k < extra; ++k) {
      d += words[rng() % 16];
      d += ' ';
    }
    d += "\"}";
    out.push_back(std::move(d));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "check_inspect_bench: %s\n", what);
  std::abort();
}

struct BenchStore {
  fs::path dir;
  StoreFiles files;
  std::vector<fs::path> span_paths;
  std::vector<fs::path> buf_paths;
  std::uint64_t span_bytes = 0;
  std::uint64_t buf_bytes = 0;

  fs::path snappy_span;
  std::uint64_t snappy_decoded = 0;
  // The raw Snappy blocks (or stored chunks) of every payload of the Snappy span, back to back.
  Bytes blocks;
  struct Block {
    std::size_t offset, len;
    bool compressed;
    std::uint32_t masked_crc;  // as stored in the chunk's header
  };
  std::vector<Block> block_list;

  BenchStore() {
    const char* base = std::getenv("OSKEL_BENCH_DIR");
    std::string tmpl =
        ((base ? fs::path(base) : fs::temp_directory_path()) / "oskel-check-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
    files = StoreFiles{dir, "s"};
    if (!Store::open(dir / "s.oskel", kOpenStandalone, StoreParams{})) die("store open failed");

    auto list = StoreDirectory::list(files);
    if (!list || list->empty()) die("no metadata");
    auto md = Metadata::open(list->front().path, std::nullopt);
    if (!md) die("metadata open failed");
    auto batch = md->begin_batch();
    if (!batch) die("metadata batch failed");

    const Compression plain = Compression::uncompressed();
    Bytes encoded;
    u128 ts = 1;
    for (std::size_t f = 0; f < kFiles; ++f) {
      const auto events = log_events(kEventsPerFile, 11 + static_cast<unsigned>(f));
      // A stable span of the stream.
      const fs::path tmp = dir / ("s.span" + std::to_string(f) + ".tmp");
      auto b = StableSpanBuilder::create(tmp, {});
      if (!b) die("span create failed");
      const u128 first = ts;
      for (const auto& e : events) {
        encoded.clear();
        (void)encode_record_payload(plain, bytes_of(e), encoded);
        if (!b->append(StableSpanEvent{encoded, ts++})) die("span append failed");
      }
      auto built = b->finish(StableSpan::file_name(files, first, ts));
      if (!built || !*built) die("span finish failed");
      StreamSpanMetadata r;
      r.logical_range_start = r.physical_range_start = (*built)->range_start;
      r.logical_range_end = r.physical_range_end = (*built)->range_end;
      r.file_name = (*built)->path.filename().string();
      r.file_size = (*built)->length;
      r.physical_count = events.size();
      batch->put_stable_span(
          MetadataKey::record(metadata_prefix::kStreamSpan, FileId::from_u128(2 * f + 1)), r);
      span_paths.push_back((*built)->path);
      span_bytes += (*built)->length;

      // A stream ingest buffer of the same events, later in time. Its meta names the payloads'
      // compression, as the store's tick writer records its choice: a buffer without one is
      // read as Snappy, and the check would find every plain payload damaged.
      const std::string hex = hex_padded(f, 16);
      const fs::path buf_path = dir / ("s." + hex + ".0123456789abcdef0123456789abcdef.tick");
      FileMetaValues buf_meta;
      if (!CompressionChoice::uncompressed().write_meta(buf_meta)) die("buffer meta failed");
      auto buf = IngestBuf::create(buf_path, buf_meta);
      if (!buf) die("buffer create failed");
      for (std::size_t i = 0; i < events.size();) {
        auto block = buf->begin_write();
        if (!block) die("buffer begin failed");
        for (std::size_t k = 0; k < kRecordsPerBlock && i < events.size(); ++k, ++i) {
          auto& out = block->reserve_header();
          const std::size_t before = out.size();
          (void)encode_record_payload(plain, bytes_of(events[i]), out);
          const std::uint64_t len = out.size() - before;
          const u128 t = ts + u128{1'000'000'000};
          if (!block->add(static_cast<std::uint64_t>(t + i), 0, len)) die("buffer add failed");
        }
        if (!block->commit_all()) die("buffer commit failed");
      }
      StreamBufMetadata r2;
      r2.tick_start = ts;
      r2.file_name = buf_path.filename().string();
      r2.write_head = fs::file_size(buf_path);
      batch->put_buf_record(
          MetadataKey::record(metadata_prefix::kStreamBuf, FileId::from_u128(2 * f + 2)), r2);
      buf_paths.push_back(buf_path);
      buf_bytes += fs::file_size(buf_path);
    }
    if (!std::move(*batch).commit()) die("metadata commit failed");

    build_snappy_span();
  }

  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A span outside the store whose file meta names Snappy, its payloads encoded as the store
  // encodes them.
  void build_snappy_span() {
    const auto events = log_events(kSnappyEvents, 7);
    FileMetaValues meta;
    if (!CompressionChoice::snappy().write_meta(meta)) die("meta failed");
    const Compression compression = Compression::snappy();
    auto b = StableSpanBuilder::create(dir / "snappy.tmp", meta);
    if (!b) die("snappy span create failed");
    Bytes encoded;
    u128 ts = 1;
    for (const auto& e : events) {
      encoded.clear();
      (void)encode_record_payload(compression, bytes_of(e), encoded);
      collect_blocks(encoded);
      if (!b->append(StableSpanEvent{encoded, ts++})) die("snappy span append failed");
      snappy_decoded += e.size();
    }
    auto built = b->finish(dir / "snappy.span");
    if (!built || !*built) die("snappy span finish failed");
    snappy_span = (*built)->path;
  }

  // The Snappy framing of one payload: chunks of type 0 (compressed) or 1 (stored), each a
  // 4-byte header and a 4-byte checksum before its data.
  void collect_blocks(const Bytes& framed) {
    std::size_t at = 0;
    while (at + 8 <= framed.size()) {
      const std::uint8_t type = framed[at];
      const std::size_t len = framed[at + 1] | (framed[at + 2] << 8) | (framed[at + 3] << 16);
      const std::uint32_t masked = framed[at + 4] | (framed[at + 5] << 8) |
                                   (framed[at + 6] << 16) |
                                   (static_cast<std::uint32_t>(framed[at + 7]) << 24);
      block_list.push_back({blocks.size(), len - 4, type == 0, masked});
      blocks.insert(blocks.end(), framed.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    framed.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
      at += 4 + len;
    }
  }
};

BenchStore& store() {
  static BenchStore s;
  return s;
}

// Bytes per second as Google Benchmark counts them, and MB/s of 10^6 bytes; the label gives the
// MB one iteration covers.
void set_rate(benchmark::State& state, std::uint64_t bytes_per_iteration) {
  char label[32];
  std::snprintf(label, sizeof label, "%.1f MB", static_cast<double>(bytes_per_iteration) / 1e6);
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration) / 1e6,
                         benchmark::Counter::kIsRate);
}

// The peer: every file opened, read to its end into one buffer, closed.
std::uint64_t read_files(const std::vector<fs::path>& paths, Bytes& buffer) {
  std::uint64_t total = 0;
  for (const fs::path& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t at = 0;
    for (;;) {
      if (at == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t n = ::read(fd, buffer.data() + at, buffer.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    total += at;
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  return total;
}

void warm(const std::vector<fs::path>& paths) {
  Bytes buffer(1 << 24);
  (void)read_files(paths, buffer);
}

// One pass of each side: true when it ran and found what it should.
bool walk_spans(BenchStore& s) {
  auto lines = tl::verify_stable_spans(s.files);
  benchmark::DoNotOptimize(lines);
  return lines && lines->empty();
}

bool scan_buffers(BenchStore& s) {
  auto lines = tl::check_ingest_buffers(s.files);
  benchmark::DoNotOptimize(lines);
  return lines && lines->empty();
}

bool inspect_snappy(BenchStore& s, std::FILE* sink) {
  return bool(tl::inspect_command(s.snappy_span.string(), sink));
}

// Raw decompression of every block of the Snappy span's payloads into `out`; the bytes decoded.
std::uint64_t raw_snappy(const BenchStore& s, Bytes& out) {
  std::uint64_t decoded = 0;
  for (const auto& b : s.block_list) {
    const char* src = reinterpret_cast<const char*>(s.blocks.data() + b.offset);
    if (b.compressed) {
      std::size_t n = 0;
      snappy::GetUncompressedLength(src, b.len, &n);
      snappy::RawUncompress(src, b.len, reinterpret_cast<char*>(out.data()));
      decoded += n;
    } else {
      std::memcpy(out.data(), src, b.len);
      decoded += b.len;
    }
    benchmark::DoNotOptimize(out.data());
  }
  return decoded;
}

// The least any reader that verifies what it decodes must do: the raw decompression above and
// the masked CRC-32C of each chunk's decoded bytes compared with the stored one, with the blocks
// already in memory (no file, no record walk). Beside the raw decompression it shows how much of
// `inspect`'s budget the checksum alone takes.
std::uint64_t raw_snappy_verified(const BenchStore& s, Bytes& out) {
  std::uint64_t decoded = 0;
  for (const auto& b : s.block_list) {
    const char* src = reinterpret_cast<const char*>(s.blocks.data() + b.offset);
    std::size_t n = b.len;
    if (b.compressed) {
      snappy::GetUncompressedLength(src, b.len, &n);
      snappy::RawUncompress(src, b.len, reinterpret_cast<char*>(out.data()));
    } else {
      std::memcpy(out.data(), src, b.len);
    }
    if (snappy_mask_crc(crc32c(std::span<const std::uint8_t>(out.data(), n))) != b.masked_crc) {
      return 0;
    }
    decoded += n;
    benchmark::DoNotOptimize(out.data());
  }
  return decoded;
}

// Ours and the peer in turn in every iteration, over `bytes` each; the iteration's time is the
// pair's. Counters: the MB/s of each over all iterations, their ratio, and the ratio of the
// quickest iteration of each.
template <class Ours, class Peer>
void run_alternating(benchmark::State& state, std::uint64_t bytes, Ours ours, Peer peer) {
  using Clock = std::chrono::steady_clock;
  double ours_total = 0, peer_total = 0;
  double ours_best = std::numeric_limits<double>::infinity(), peer_best = ours_best;
  for (auto _ : state) {
    const auto a = Clock::now();
    const bool ours_ok = ours();
    const auto b = Clock::now();
    const bool peer_ok = peer();
    const auto c = Clock::now();
    if (!ours_ok || !peer_ok) {
      state.SkipWithError(ours_ok ? "the peer failed" : "ours failed or found damage");
      return;
    }
    const double t_ours = std::chrono::duration<double>(b - a).count();
    const double t_peer = std::chrono::duration<double>(c - b).count();
    ours_total += t_ours;
    peer_total += t_peer;
    ours_best = std::min(ours_best, t_ours);
    peer_best = std::min(peer_best, t_peer);
    state.SetIterationTime(t_ours + t_peer);
  }
  const double mb = static_cast<double>(state.iterations() * bytes) / 1e6;
  state.counters["MB/s"] = mb / ours_total;
  state.counters["peer MB/s"] = mb / peer_total;
  state.counters["ratio"] = peer_total / ours_total;
  state.counters["best ratio"] = peer_best / ours_best;
  char label[32];
  std::snprintf(label, sizeof label, "%.1f MB", static_cast<double>(bytes) / 1e6);
  state.SetLabel(label);
}

void BM_CheckStableSpanWalk(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.span_paths);
  for (auto _ : state) {
    if (!walk_spans(s)) {
      state.SkipWithError("the walk failed or found damage");
      return;
    }
  }
  set_rate(state, s.span_bytes);
}
BENCHMARK(BM_CheckStableSpanWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadStableSpanFiles(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.span_paths);
  Bytes buffer(1 << 24);
  for (auto _ : state) {
    if (read_files(s.span_paths, buffer) != s.span_bytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  set_rate(state, s.span_bytes);
}
BENCHMARK(BM_ReadStableSpanFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckIngestBufferScan(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.buf_paths);
  for (auto _ : state) {
    if (!scan_buffers(s)) {
      state.SkipWithError("the scan failed or found damage");
      return;
    }
  }
  set_rate(state, s.buf_bytes);
}
BENCHMARK(BM_CheckIngestBufferScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadIngestBufferFiles(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.buf_paths);
  Bytes buffer(1 << 24);
  for (auto _ : state) {
    if (read_files(s.buf_paths, buffer) != s.buf_bytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  set_rate(state, s.buf_bytes);
}
BENCHMARK(BM_ReadIngestBufferFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectSnappySpan(benchmark::State& state) {
  BenchStore& s = store();
  warm({s.snappy_span});
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    if (!inspect_snappy(s, sink)) {
      state.SkipWithError("inspect failed");
      break;
    }
  }
  std::fclose(sink);
  set_rate(state, s.snappy_decoded);
}
BENCHMARK(BM_InspectSnappySpan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSnappyUncompressPayloads(benchmark::State& state) {
  BenchStore& s = store();
  Bytes out(1 << 16);
  std::uint64_t decoded = 0;
  for (auto _ : state) decoded += raw_snappy(s, out);
  if (decoded != state.iterations() * s.snappy_decoded) state.SkipWithError("short decode");
  set_rate(state, s.snappy_decoded);
}
BENCHMARK(BM_RawSnappyUncompressPayloads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckStableSpanWalkBesideRead(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.span_paths);
  Bytes buffer(1 << 24);
  run_alternating(
      state, s.span_bytes, [&] { return walk_spans(s); },
      [&] { return read_files(s.span_paths, buffer) == s.span_bytes; });
}
BENCHMARK(BM_CheckStableSpanWalkBesideRead)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CheckIngestBufferScanBesideRead(benchmark::State& state) {
  BenchStore& s = store();
  warm(s.buf_paths);
  Bytes buffer(1 << 24);
  run_alternating(
      state, s.buf_bytes, [&] { return scan_buffers(s); },
      [&] { return read_files(s.buf_paths, buffer) == s.buf_bytes; });
}
BENCHMARK(BM_CheckIngestBufferScanBesideRead)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_InspectSnappySpanBesideRawSnappy(benchmark::State& state) {
  BenchStore& s = store();
  warm({s.snappy_span});
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  Bytes out(1 << 16);
  run_alternating(
      state, s.snappy_decoded, [&] { return inspect_snappy(s, sink); },
      [&] { return raw_snappy(s, out) == s.snappy_decoded; });
  std::fclose(sink);
}
BENCHMARK(BM_InspectSnappySpanBesideRawSnappy)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_VerifiedSnappyBesideRawSnappy(benchmark::State& state) {
  BenchStore& s = store();
  Bytes out(1 << 16), peer_out(1 << 16);
  run_alternating(
      state, s.snappy_decoded, [&] { return raw_snappy_verified(s, out) == s.snappy_decoded; },
      [&] { return raw_snappy(s, peer_out) == s.snappy_decoded; });
}
BENCHMARK(BM_VerifiedSnappyBesideRawSnappy)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
