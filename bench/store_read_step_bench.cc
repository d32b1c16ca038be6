// The per-consumer read step of a document scan over Snappy-framed payloads (advance, codec from
// the file's meta, decode into the reused buffers, pre-filter, consumer), beside raw libsnappy
// decoding the very same payloads: each framed chunk's block uncompressed with
// `snappy::RawUncompress` into one reused buffer, without the chunk checksums the read step
// verifies. Both read one contiguous corpus and report MB/s of decoded text (10^6 bytes) and the
// heap allocations per record of the measured loop.
//
// Run pinned and interleaved, e.g.
//   taskset -c 2 store_read_step_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <snappy.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/store/docs/document_step.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;

constexpr std::uint64_t kRecords = 200'000;

// A structured log event of 200 to 300 bytes, every tenth one a few kilobytes (several chunks).
std::string event_text(std::uint64_t i) {
  static const char* paths[] = {"/api/items", "/api/orders", "/health", "/api/users/search",
                                "/login"};
  static const char* levels[] = {"Information", "Warning", "Debug", "Error"};
  std::string s = "{\"@t\":\"2026-12-18T05:";
  s += std::to_string(10 + i % 50) + ":" + std::to_string(10 + (i / 7) % 50) + "." +
       std::to_string(100 + i % 900) +
       "Z\",\"@mt\":\"HTTP {Method} {Path} responded {StatusCode} in ";
  s += "{Elapsed:0.000} ms\",\"@l\":\"" + std::string(levels[i % 4]) +
       "\",\"Method\":\"GET\",\"Path\":\"";
  s += std::string(paths[i % 5]) + "/" + std::to_string(i * 7919 % 100000) + "\",\"StatusCode\":";
  s += std::to_string(i % 13 == 0 ? 500 : 200) +
       ",\"Elapsed\":" + std::to_string((i * 31) % 9000 / 7.0);
  s += ",\"RequestId\":\"0HM" + std::to_string(i * 2654435761u % 1000000007) + "\"";
  if (i % 10 == 0) {
    for (int k = 0; k < 40; ++k)
      s += ",\"Header" + std::to_string(k) + "\":\"" + std::to_string(i * k) + "\"";
  }
  return s + ",\"Application\":\"Shop\"}";
}

struct Corpus {
  std::vector<std::uint8_t> bytes;                           // every payload, one after another
  std::vector<std::pair<std::size_t, std::size_t>> records;  // [start, end) in `bytes`
  std::uint64_t text_bytes = 0;

  Corpus() {
    std::vector<std::uint8_t> encoded;
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      const std::string text = event_text(i);
      encoded.clear();
      if (!encode_record_payload(Compression::snappy(),
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                 encoded)) {
        std::abort();
      }
      records.emplace_back(bytes.size(), bytes.size() + encoded.size());
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
      text_bytes += text.size();
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// A collection reader over the corpus; the file has no meta record, so it is read as Snappy.
struct CorpusCursor {
  const Corpus* c;
  std::size_t next = 0;
  std::optional<DocumentEntry> advance() {
    if (next == c->records.size()) return std::nullopt;
    const auto [start, end] = c->records[next];
    const u128 id = next++;
    return DocumentEntry{id, std::span<const std::uint8_t>(c->bytes).subspan(start, end - start)};
  }
  std::span<const std::uint8_t> file_meta() const { return {}; }
};

void report(benchmark::State& state, const Corpus& c, std::uint64_t allocations) {
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.records.size()));
  state.counters["text_MB_per_s"] = benchmark::Counter(
      runs * static_cast<double>(c.text_bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["allocs_per_record"] =
      static_cast<double>(allocations) / (runs * static_cast<double>(c.records.size()));
}

void BM_DocumentReadStepSnappy(benchmark::State& state) {
  Corpus& c = corpus();
  DocumentDecoding decoding;
  std::uint64_t bytes = 0;
  auto consumer = [&](const DecodedRecord& r) -> Result<void> {
    bytes += r.payload ? r.payload->size() : 0;
    return {};
  };
  {  // the buffers grow once, outside the measurement
    CorpusCursor warm{&c};
    while (document_next_record(warm, decoding, PassAll{}, consumer).value() ==
           ReadStep::HandedOn) {}
  }
  const std::uint64_t before = tls_allocations;
  for (auto _ : state) {
    CorpusCursor cursor{&c};
    bytes = 0;
    while (true) {
      auto r = document_next_record(cursor, decoding, PassAll{}, consumer);
      if (!r) std::abort();
      if (*r == ReadStep::Exhausted) break;
    }
    if (bytes != c.text_bytes) std::abort();
  }
  report(state, c, tls_allocations - before);
}
BENCHMARK(BM_DocumentReadStepSnappy)->Unit(benchmark::kMillisecond);

// The chunk's masked CRC-32C of its decoded bytes, as the read step checks it.
void check(std::span<const std::uint8_t> p, std::size_t at, const char* decoded, std::size_t n) {
  const std::uint32_t stored =
      p[at + 4] | (p[at + 5] << 8) | (p[at + 6] << 16) | (std::uint32_t{p[at + 7]} << 24);
  const std::uint32_t crc =
      crc32c(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(decoded), n));
  if (snappy_mask_crc(crc) != stored) std::abort();
}

// The framing walked by hand and each block handed to libsnappy (no checksum checks).
template <bool kCheck>
std::size_t raw_decode(std::span<const std::uint8_t> p, std::vector<char>& out) {
  std::size_t len = 0;
  std::size_t at = 0;
  while (at + 4 <= p.size()) {
    const std::uint8_t type = p[at];
    const std::size_t n = p[at + 1] | (p[at + 2] << 8) | (std::size_t{p[at + 3]} << 16);
    const char* data = reinterpret_cast<const char*>(p.data() + at + 8);
    const std::size_t data_len = n - 4;
    if (type == 0) {
      std::size_t decoded = 0;
      if (!snappy::GetUncompressedLength(data, data_len, &decoded)) std::abort();
      if (out.size() < len + decoded) out.resize(2 * (len + decoded));
      if (!snappy::RawUncompress(data, data_len, out.data() + len)) std::abort();
      if constexpr (kCheck) check(p, at, out.data() + len, decoded);
      len += decoded;
    } else {
      if (out.size() < len + data_len) out.resize(2 * (len + data_len));
      std::memcpy(out.data() + len, data, data_len);
      if constexpr (kCheck) check(p, at, out.data() + len, data_len);
      len += data_len;
    }
    at += 4 + n;
  }
  return len;
}

template <bool kCheck>
void raw_snappy(benchmark::State& state) {
  Corpus& c = corpus();
  std::vector<char> out(1 << 16);
  const std::span<const std::uint8_t> all(c.bytes);
  const std::uint64_t before = tls_allocations;
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const auto& [start, end] : c.records) {
      bytes += raw_decode<kCheck>(all.subspan(start, end - start), out);
      benchmark::DoNotOptimize(out.data());
    }
    if (bytes != c.text_bytes) std::abort();
  }
  report(state, c, tls_allocations - before);
}

// The peer: libsnappy alone.
void BM_RawSnappySamePayloads(benchmark::State& state) { raw_snappy<false>(state); }
BENCHMARK(BM_RawSnappySamePayloads)->Unit(benchmark::kMillisecond);

// For reading the gap: libsnappy plus the chunk checksums the read step verifies.
void BM_RawSnappySamePayloadsChecked(benchmark::State& state) { raw_snappy<true>(state); }
BENCHMARK(BM_RawSnappySamePayloadsChecked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
