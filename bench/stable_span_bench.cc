// Throughput of stable span scans, each beside its peer on the same bytes in the same run:
//   - the uncompressed frame scan (every event's frames decoded and its payload checked by its
//     CRC-32C in place, as the store's decode step does) beside memcpy of the whole span file;
//     MB/s of span file bytes for both;
//   - the scan of Snappy payloads decoded by the Snappy framing reader beside raw libsnappy
//     decompression of the same payloads' blocks; MB/s of decoded bytes for both;
//   - the verification of the span file's layout in memory, by the chained walk and by the
//     serial walk it must answer alike; MB/s of span file bytes, beside the memcpy.
// Run pinned, with repetitions and interleaving, e.g.
//   taskset -c 3 stable_span_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <snappy.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/persistent/stable_span/stable_span_verify.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel::bytes;
using Bytes = std::vector<std::uint8_t>;
using oskel::u128;

// Structured log events of 200 to 600 bytes whose members repeat and whose values vary.
std::vector<std::string> log_events(std::size_t count) {
  std::mt19937 rng(7);
  const char* templates[] = {
      "Request {RequestPath} completed in {Elapsed} ms", "User {UserId} logged in from {Address}",
      "Cache miss for {Key}, loading from store", "Processed {Count} items, {Failed} failed"};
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
    static const char* words[] = {
        "invoice", "customer", "payment", "retry",   "timeout", "accepted", "rejected", "queue",
        "batch",   "ledger",   "account", "settled", "pending", "refund",   "currency", "amount"};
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

struct Corpus {
  std::filesystem::path dir;
  BuiltStableSpan plain;
  BuiltStableSpan snappy;
  std::uint64_t decoded_bytes = 0;
  // The raw Snappy blocks (or stored chunks) of every payload, back to back, with their kinds.
  Bytes blocks;
  struct Block {
    std::size_t offset, len;
    bool compressed;
  };
  std::vector<Block> block_list;

  Corpus() {
    char tmpl[] = "/tmp/oskel-span-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const auto events = log_events(90'000);
    plain = build(events, Compression::uncompressed(), "plain");
    snappy = build(events, Compression::snappy(), "snappy");
    for (const auto& e : events) decoded_bytes += e.size();
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  BuiltStableSpan build(const std::vector<std::string>& events, const Compression& c,
                        const std::string& name) {
    auto b = StableSpanBuilder::create(dir / (name + ".tmp"), {});
    Bytes encoded;
    u128 ts = 1;
    for (const auto& e : events) {
      encoded.clear();
      (void)encode_record_payload(c, bytes_of(e), encoded);
      if (c.kind() == Compression::Kind::Snappy) collect_blocks(encoded);
      (void)b->append(StableSpanEvent{encoded, ts++});
    }
    return **b->finish(dir / (name + ".span"));
  }

  void collect_blocks(const Bytes& framed) {
    std::size_t at = 0;
    while (at + 8 <= framed.size()) {
      const std::uint8_t type = framed[at];
      const std::size_t len = framed[at + 1] | (framed[at + 2] << 8) | (framed[at + 3] << 16);
      block_list.push_back({blocks.size(), len - 4, type == 0});
      blocks.insert(blocks.end(), framed.begin() + at + 8, framed.begin() + at + 4 + len);
      at += 4 + len;
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// One mapping per span, made once and faulted in, as the stream's region reads share theirs;
// every scan opens a reader over it.
const oskel::platform::SharedMappedRegion& mapping_of(const BuiltStableSpan& b) {
  static std::vector<std::pair<std::filesystem::path, oskel::platform::SharedMappedRegion>> maps;
  for (const auto& [p, m] : maps)
    if (p == b.path) return m;
  auto m =
      std::move(*oskel::platform::MappedRegion::map_file_prefix(b.path, b.length)).into_shared();
  volatile std::uint8_t sink = 0;
  for (std::uint64_t i = 0; i < m->size(); i += 4096)
    sink = sink + static_cast<std::uint8_t>(m->data()[i]);
  maps.emplace_back(b.path, std::move(m));
  return maps.back().second;
}

StableSpanReader open_reader(const BuiltStableSpan& b) {
  auto r = StableSpanReader::open_mapped(
      mapping_of(b), StableSpanHandle{b.path, b.length, b.range_start, b.range_end}, b.range_start,
      b.range_end, HitSelection::all_pages(), false);
  return std::move(*r);
}

// Bytes per second as Google Benchmark counts them, and MB/s of 10^6 bytes.
void set_rate(benchmark::State& state, std::uint64_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration) / 1e6,
                         benchmark::Counter::kIsRate);
}

// The frames alone: every event's payload located, none of its bytes read (how much of the
// scan is framing).
void BM_SpanFrameWalk(benchmark::State& state) {
  Corpus& c = corpus();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    StableSpanReader r = open_reader(c.plain);
    for (;;) {
      auto rec = r.next_in_place();
      if (!rec || !*rec) break;
      sum += (*rec)->payload_len();
    }
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state, c.plain.length);
}
BENCHMARK(BM_SpanFrameWalk)->Unit(benchmark::kMillisecond);

// The scan as the store runs it: every event's frames decoded, and its payload handed to the
// store's decode step, which checks the leading CRC-32C of the bytes in the mapping and passes
// them on in place (an event cut across pages is gathered first, as the store does).
void BM_SpanFrameScan(benchmark::State& state) {
  Corpus& c = corpus();
  PayloadDecodeScratch scratch;
  const Compression plain = Compression::uncompressed();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    StableSpanReader r = open_reader(c.plain);
    for (;;) {
      auto rec = r.next_in_place();
      if (!rec || !*rec) break;
      auto ok = decode_for_consumer(scratch, plain, (*rec)->payload(),
                                    [&](std::string_view text) -> oskel::Result<void> {
                                      sum += text.size();
                                      return {};
                                    });
      if (!ok) {
        state.SkipWithError("decode failed");
        return;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  if (sum != state.iterations() * c.decoded_bytes) state.SkipWithError("short decode");
  set_rate(state, c.plain.length);
}
BENCHMARK(BM_SpanFrameScan)->Unit(benchmark::kMillisecond);

// The same frames with every payload copied out of the mapping one event at a time (what a
// consumer that keeps the bytes pays).
void BM_SpanFrameScanCopyOut(benchmark::State& state) {
  Corpus& c = corpus();
  Bytes out(c.plain.length);
  for (auto _ : state) {
    StableSpanReader r = open_reader(c.plain);
    std::size_t at = 0;
    for (;;) {
      auto rec = r.next_in_place();
      if (!rec || !*rec) break;
      if ((*rec)->single) {
        std::memcpy(out.data() + at, (*rec)->bytes.data() + (*rec)->single->start,
                    (*rec)->single->size());
        at += (*rec)->single->size();
      } else {
        for (const ChunkRange& ch : (*rec)->chunks) {
          std::memcpy(out.data() + at, (*rec)->bytes.data() + ch.start, ch.size());
          at += ch.size();
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, c.plain.length);
}
BENCHMARK(BM_SpanFrameScanCopyOut)->Unit(benchmark::kMillisecond);

void BM_SpanMemcpy(benchmark::State& state) {
  Corpus& c = corpus();
  const auto& m = mapping_of(c.plain);  // the same mapped file bytes
  const std::span<const std::uint8_t> src(reinterpret_cast<const std::uint8_t*>(m->data()),
                                          m->size());
  Bytes out(src.size());
  for (auto _ : state) {
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, src.size());
}
BENCHMARK(BM_SpanMemcpy)->Unit(benchmark::kMillisecond);

// Every frame, padding and back reference of the mapped span followed and its timestamps held to
// the span's range, as the utility's check verifies a span; argument 1 the chained walk, 0 the
// serial one.
void BM_SpanVerify(benchmark::State& state) {
  Corpus& c = corpus();
  const auto& m = mapping_of(c.plain);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m->data()),
                                            m->size());
  const SpanTimestampRange range{c.plain.range_start, c.plain.range_end};
  const SpanWalk how = state.range(0) != 0 ? SpanWalk::kChained : SpanWalk::kSerial;
  for (auto _ : state) {
    const auto found = verify_stable_span(bytes, range, how);
    if (found) {
      state.SkipWithError("the verification found damage");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
  set_rate(state, c.plain.length);
}
BENCHMARK(BM_SpanVerify)->ArgName("chained")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SpanSnappyScan(benchmark::State& state) {
  Corpus& c = corpus();
  Bytes out;
  out.reserve(1 << 16);
  SnappyReadBuffers buffers;
  std::uint64_t decoded = 0;
  for (auto _ : state) {
    StableSpanReader r = open_reader(c.snappy);
    for (;;) {
      auto rec = r.next_in_place();
      if (!rec || !*rec) break;
      out.clear();
      auto n = snappy_frame_decode((*rec)->payload(), out, &buffers);
      if (!n) {
        state.SkipWithError("decode failed");
        return;
      }
      decoded += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  if (decoded != state.iterations() * c.decoded_bytes) state.SkipWithError("short decode");
  set_rate(state, c.decoded_bytes);
}
BENCHMARK(BM_SpanSnappyScan)->Unit(benchmark::kMillisecond);

void BM_RawSnappyUncompressPayloads(benchmark::State& state) {
  Corpus& c = corpus();
  Bytes out(1 << 16);
  std::uint64_t decoded = 0;
  for (auto _ : state) {
    for (const auto& b : c.block_list) {
      const char* src = reinterpret_cast<const char*>(c.blocks.data() + b.offset);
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
  }
  if (decoded != state.iterations() * c.decoded_bytes) state.SkipWithError("short decode");
  set_rate(state, c.decoded_bytes);
}
BENCHMARK(BM_RawSnappyUncompressPayloads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
