// Payload encoding as a writer does it (the Snappy/jz1 choice of the file, a reused framer and
// scratch buffer, the trainer fed under its lock) beside raw libsnappy compressing the same
// records one by one into a reused buffer. MB/s of 10^6 bytes of JSON text.

#include <benchmark/benchmark.h>

#include <snappy.h>

#include <cstdint>
#include <string>
#include <vector>

#define OSKEL_BENCH_CORPUS_LINES_ENV "OSKEL_BENCH_PAYLOAD_LINES"
#include "clef_corpus.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/payload/payload_encoder.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_EncodePayloadSnappy(benchmark::State& state, bool with_trainer) {
  const Corpus& c = corpus();
  PayloadEncoderContext ctx;
  CompressionStats stats;
  if (with_trainer) stats.trainer = make_dictionary_trainer(false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      ctx.scratch.clear();
      if (!encode_record_payload(ctx, Compression::snappy(), stats, bytes_of(line), ctx.scratch))
        std::abort();
      bytes += line.size();
    }
    benchmark::DoNotOptimize(ctx.scratch.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodePayloadJz(benchmark::State& state) {
  const Corpus& c = corpus();
  // A dictionary trained on the corpus, as a file started after the trainer had seen it.
  auto trained = make_dictionary_trainer(false);
  for (std::string_view line : c.lines) trained.trainer->trainer.observe_text(bytes_of(line));
  FileMetaValues meta;
  if (!write_trained_jz_meta(trained.trainer->trainer, 64 * 1024, 0, meta)) std::abort();
  const std::vector<std::uint8_t> meta_bytes = meta.encode();
  auto compression = Compression::from_file_meta(meta_bytes);
  if (!compression) std::abort();
  PayloadEncoderContext ctx;
  const CompressionStats stats{nullptr, trained};
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      ctx.scratch.clear();
      if (!encode_record_payload(ctx, *compression, stats, bytes_of(line), ctx.scratch))
        std::abort();
      bytes += line.size();
    }
    benchmark::DoNotOptimize(ctx.scratch.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RawSnappy(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      snappy::Compress(line.data(), line.size(), &out);
      bytes += line.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The writer's encoding feeds the feature's trainer; the second form shows the encoding alone.
BENCHMARK_CAPTURE(BM_EncodePayloadSnappy, trained, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodePayloadSnappy, untrained, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSnappy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePayloadJz)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodePayloadSnappy, untrained, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSnappy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
