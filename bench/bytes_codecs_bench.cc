// Throughput of the record codecs. Snappy framing is measured beside raw libsnappy block
// compression of the same data in the same run; jz1 reports its compression ratio as a counter.

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/crc32c.h"

namespace {

using oskel::bytes::ChunkedPayload;
using Bytes = std::vector<std::uint8_t>;

// The generator starts from the fixed seed 1, so each call with the same n returns the same bytes
// and the CRC paths are timed over identical input. Only the low 8 bits of each 64-bit draw are
// kept.
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  std::mt19937_64 rng(1);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// CLEF-like events: the members of a structured log repeat, the values vary.
std::vector<std::string> clef_documents(std::size_t count, unsigned seed) {
  // Each document takes its draws from this one generator, so a seed fixes the whole set within a
  // build. Adding or removing a draw anywhere in the loop changes the documents after it, and with
  // them the ratios reported further down.
  std::mt19937 rng(seed);
  const char* levels[] = {"Information", "Warning", "Error", "Debug"};
  const char* templates[] = {
      "Request {RequestPath} completed in {Elapsed} ms", "User {UserId} logged in from {Address}",
      "Cache miss for {Key}, loading from store", "Processed {Count} items, {Failed} failed"};
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < count; ++i) {
    const int t = static_cast<int>(rng() % 4);
    // Adding 10 to a draw of 0 to 49 gives 10 to 59, so minutes and seconds have two digits
    // without padding. The fraction is not padded and has one to seven digits, which makes the
    // document lengths vary.
    std::string d = "{\"@t\":\"2024-03-0" + std::to_string(1 + rng() % 9) +
                    "T12:" + std::to_string(10 + rng() % 50) + ":" +
                    std::to_string(10 + rng() % 50) + "." + std::to_string(rng() % 10000000) +
                    "Z\",\"@mt\":\"" + templates[t] + "\"";
    // Two documents in three name a level; a remainder of 0 leaves the member out, as CLEF does
    // for Information. The level is drawn only when the member is written, so the number of draws
    // differs between documents.
    if (rng() % 3) d += std::string(",\"@l\":\"") + levels[rng() % 4] + "\"";
    d += ",\"Application\":\"Billing.Api\",\"Environment\":\"Production\"";
    d += ",\"RequestPath\":\"/api/v1/invoices/" + std::to_string(rng() % 100000) + "\"";
    d += ",\"Elapsed\":" + std::to_string(rng() % 5000) + "." + std::to_string(rng() % 100);
    d += ",\"MachineName\":\"WEB-0" + std::to_string(rng() % 4) + "\"";
    d += ",\"ThreadId\":" + std::to_string(rng() % 64);
    d += ",\"SourceContext\":\"Billing.Api.Controllers.InvoiceController\"}";
    docs.push_back(std::move(d));
  }
  return docs;
}

// A view, not a copy: the string must outlive the span and stay unmodified while it is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class CrcPath { Table, Hardware, Wide };

// Each path over the same bytes: the table, the three CRC instruction streams, and the folding
// by carry-less products beside them (VPCLMULQDQ).
void BM_Crc32c(benchmark::State& state, CrcPath path) {
  // The test comes before any call into the path, since running instructions the processor lacks
  // would end the whole program. The table path needs no test. After SkipWithError the early
  // return also saves building the data.
  if ((path == CrcPath::Hardware && !oskel::bytes::crc32c_hardware_available()) ||
      (path == CrcPath::Wide && !oskel::bytes::crc32c_wide_available())) {
    state.SkipWithError("the processor lacks the instructions of this path");
    return;
  }
  const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Every iteration starts again from the all-ones register, so each does the same work. The
    // final inversion of a CRC-32C is not applied here; the value only has to reach DoNotOptimize,
    // which keeps the compiler from dropping the call.
    std::uint32_t c = path == CrcPath::Wide       ? oskel::bytes::crc32c_append_wide(0xFFFFFFFFu, data)
                      : path == CrcPath::Hardware ? oskel::bytes::crc32c_append_hardware(0xFFFFFFFFu, data)
                                                  : oskel::bytes::crc32c_append_table(0xFFFFFFFFu, data);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
// Only 16384 and 1 << 20 bytes are registered for all three paths, so compare the three at those
// sizes; 64 is absent here and 1024 is absent from the table.
BENCHMARK_CAPTURE(BM_Crc32c, wide, CrcPath::Wide)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc32c, hardware, CrcPath::Hardware)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc32c, table, CrcPath::Table)->Arg(64)->Arg(16384)->Arg(1 << 20);

// A batch of CLEF documents, one record each (records are small: framing cost shows).
struct Corpus {
  // Must stay declared before `bytes`: members are initialized in declaration order, and the
  // initializer of `bytes` walks this vector.
  std::vector<std::string> docs = clef_documents(2000, 7);
  std::size_t bytes = [this] {
    std::size_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
  }();
};
const Corpus& corpus() {
  // Built on the first call and then shared. The benchmarks call this before their timed loop, so
  // generating the documents is not measured.
  static const Corpus c;
  return c;
}

void BM_SnappyFrameEncode(benchmark::State& state) {
  const Corpus& c = corpus();
  Bytes out;
  std::size_t stored = 0;
  for (auto _ : state) {
    // Reset per pass, so that after the loop it holds the size of one pass, matching c.bytes.
    // Without the reset the ratio would shrink as the iteration count grows.
    stored = 0;
    for (const auto& d : c.docs) {
      // Clearing keeps the capacity, so once the buffer has grown to fit, later records are not
      // charged for its growth.
      out.clear();
      auto n = oskel::bytes::snappy_frame_encode(bytes_of(d), out);
      stored += *n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
  // Original size over stored size: 800 bytes stored as 400 give 2.0, and a value below 1 means
  // the records grew.
  state.counters["ratio"] = double(c.bytes) / double(stored);
}
BENCHMARK(BM_SnappyFrameEncode);

void BM_RawSnappyCompress(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  std::size_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (const auto& d : c.docs) {
      // Compress replaces the contents of the string, so no clear is needed. A raw block carries
      // no chunk header or checksum, so its ratio beside that of BM_SnappyFrameEncode shows what
      // framing adds to small records.
      snappy::Compress(d.data(), d.size(), &out);
      stored += out.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
  state.counters["ratio"] = double(c.bytes) / double(stored);
}
BENCHMARK(BM_RawSnappyCompress);

void BM_SnappyFrameDecode(benchmark::State& state) {
  const Corpus& c = corpus();
  // The records are framed ahead of the loop so that only decoding is timed. The rate counts
  // decoded bytes, not framed ones, which puts it on the same scale as the encoders.
  std::vector<Bytes> framed;
  for (const auto& d : c.docs) {
    Bytes f;
    (void)oskel::bytes::snappy_frame_encode(bytes_of(d), f);
    framed.push_back(std::move(f));
  }
  Bytes out;
  // One set of buffers serves every record of the run; declaring it inside the loop would add its
  // setup and teardown to each decode.
  oskel::bytes::SnappyReadBuffers buffers;
  for (auto _ : state) {
    for (const auto& f : framed) {
      out.clear();
      auto r = oskel::bytes::snappy_frame_decode(ChunkedPayload::whole(f), out, &buffers);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
}
BENCHMARK(BM_SnappyFrameDecode);

void BM_RawSnappyUncompress(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::string> blocks;
  for (const auto& d : c.docs) {
    std::string b;
    snappy::Compress(d.data(), d.size(), &b);
    blocks.push_back(std::move(b));
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& b : blocks) {
      snappy::Uncompress(b.data(), b.size(), &out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
}
BENCHMARK(BM_RawSnappyUncompress);

// One large payload (the whole corpus as one text): framing cost per 1024-byte chunk.
std::string large_text() {
  // The documents are joined with no separator, so the text is exactly corpus().bytes long. The
  // large benchmarks thus cover the same bytes as the per-record ones, and the difference lies in
  // how they are split.
  std::string all;
  for (const auto& d : corpus().docs) all += d;
  return all;
}

void BM_SnappyFrameEncodeLarge(benchmark::State& state) {
  const std::string text = large_text();
  Bytes out;
  for (auto _ : state) {
    // Clearing at the top of the iteration rather than the end leaves the last result in `out`,
    // whose size the ratio reads after the loop.
    out.clear();
    auto n = oskel::bytes::snappy_frame_encode(bytes_of(text), out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ratio"] = double(text.size()) / double(out.size());
}
BENCHMARK(BM_SnappyFrameEncodeLarge);

void BM_RawSnappyCompressLarge(benchmark::State& state) {
  const std::string text = large_text();
  std::string out;
  for (auto _ : state) {
    snappy::Compress(text.data(), text.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ratio"] = double(text.size()) / double(out.size());
}
BENCHMARK(BM_RawSnappyCompressLarge);

void BM_SnappyFrameDecodeLarge(benchmark::State& state) {
  const std::string text = large_text();
  Bytes framed, out;
  (void)oskel::bytes::snappy_frame_encode(bytes_of(text), framed);
  oskel::bytes::SnappyReadBuffers buffers;
  for (auto _ : state) {
    out.clear();
    auto r = oskel::bytes::snappy_frame_decode(ChunkedPayload::whole(framed), out, &buffers);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SnappyFrameDecodeLarge);

void BM_RawSnappyUncompressLarge(benchmark::State& state) {
  const std::string text = large_text();
  std::string block, out;
  snappy::Compress(text.data(), text.size(), &block);
  for (auto _ : state) {
    snappy::Uncompress(block.data(), block.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RawSnappyUncompressLarge);

// A dictionary trained on other documents of the same shape.
struct JzSetup {
  Bytes blob;
  oskel::bytes::JzDictionary dict;
  // Optional because the finder is made from the loaded dictionary, which exists only once the
  // constructor body has run that far. The members are declared in order of dependence, so they
  // are destroyed finder first and blob last.
  std::optional<oskel::bytes::JzFinder> finder;
  JzSetup() {
    oskel::bytes::DictionaryTrainer t;
    // Seed 3 here against seed 7 for the corpus: the dictionary learns the shape of the documents
    // but not the very ones it is measured on, which would flatter the ratio.
    for (const auto& d : clef_documents(20000, 3)) t.observe_text(bytes_of(d));
    (void)oskel::bytes::write_dictionary(t, 64 * 1024, 0, blob);
    dict = *oskel::bytes::load_dictionary(blob);
    finder.emplace(dict);
  }
};
const JzSetup& jz_setup() {
  // Training on 20000 documents happens once, on the first call, and both encode variants and the
  // decoder then use the same dictionary.
  static const JzSetup s;
  return s;
}

// Pieces looked up in the dictionary's hit map (MurmurHash3, then its buckets), or in the
// encoder's flat table of the same dictionary; both store the same bytes.
void BM_JzEncode(benchmark::State& state, bool table) {
  const Corpus& c = corpus();
  const JzSetup& j = jz_setup();
  Bytes out;
  std::size_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (const auto& d : c.docs) {
      out.clear();
      // The choice is fixed for a whole run, so both variants pay the same predictable branch.
      auto n = table ? oskel::bytes::jz_encode(*j.finder, bytes_of(d), out)
                     : oskel::bytes::jz_encode(j.dict, bytes_of(d), out);
      stored += *n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
  // Counts the stored records only; the size of the dictionary itself is not included.
  state.counters["ratio"] = double(c.bytes) / double(stored);
}
BENCHMARK_CAPTURE(BM_JzEncode, hit_map, false);
BENCHMARK_CAPTURE(BM_JzEncode, flat_table, true);

void BM_JzDecode(benchmark::State& state) {
  const Corpus& c = corpus();
  const JzSetup& j = jz_setup();
  // Encoded and decoded with the same dictionary, as the decoder needs the entries the encoder
  // referred to.
  std::vector<Bytes> stored;
  for (const auto& d : c.docs) {
    Bytes s;
    (void)oskel::bytes::jz_encode(j.dict, bytes_of(d), s);
    stored.push_back(std::move(s));
  }
  Bytes out;
  for (auto _ : state) {
    for (const auto& s : stored) {
      out.clear();
      auto r = oskel::bytes::jz_decode(s, j.dict, out);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
}
BENCHMARK(BM_JzDecode);

void BM_JzTrainerObserve(benchmark::State& state) {
  const Corpus& c = corpus();
  // One trainer lives through all iterations, so after the first pass it sees only documents it
  // has already observed. BM_JzTrainerObserveFile starts a new one each time and so measures
  // learning from nothing.
  oskel::bytes::DictionaryTrainer t;
  for (auto _ : state) {
    for (const auto& d : c.docs) t.observe_text(bytes_of(d));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
}
BENCHMARK(BM_JzTrainerObserve);

// Lines of a CLEF file (OSKEL_BENCH_CLEF_FILE, e.g. of bench/clef_generate), so that the
// trainer's map has the size and the misses of a real ingest's; skipped without it.
const std::vector<std::string>& file_lines() {
  // The variable and the file are read once, on the first call. An unset variable and a file that
  // cannot be opened both give an empty list, which the caller turns into a skip.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    const char* path = std::getenv("OSKEL_BENCH_CLEF_FILE");
    if (path == nullptr) return out;
    std::ifstream in(path);
    // Moving from `line` is fine because getline erases the string before filling it again.
    for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
    return out;
  }();
  return lines;
}

void BM_JzTrainerObserveFile(benchmark::State& state) {
  const auto& lines = file_lines();
  if (lines.empty()) {
    state.SkipWithError("OSKEL_BENCH_CLEF_FILE names no file of lines");
    return;
  }
  std::size_t bytes = 0;
  // Line ends are not counted, since getline drops them and the trainer never sees them.
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    // Building and destroying the trainer falls inside the timed iteration, along with the growth
    // of its map.
    oskel::bytes::DictionaryTrainer t;
    for (const auto& l : lines) t.observe_text(bytes_of(l));
    benchmark::DoNotOptimize(t.promoted());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  // What the trainer learnt, for comparing two builds run with the same random source (the map's
  // hash seed comes from it): the CRC-32C of its dictionaries with and without the expected size.
  oskel::bytes::DictionaryTrainer t;
  // The trainers of the loop are gone by now, so one more is fed the same lines, outside the
  // timing.
  for (const auto& l : lines) t.observe_text(bytes_of(l));
  // For 10,000,000 bytes of lines, `plain` is written with 1,000,000 and no expected size (0),
  // `sized` with 3,000,000 and the full 10,000,000 as the expected size.
  Bytes plain, sized;
  (void)oskel::bytes::write_dictionary(t, bytes / 10, 0, plain);
  (void)oskel::bytes::write_dictionary(t, bytes * 3 / 10, bytes, sized);
  // Counters are doubles, which hold any 32-bit value exactly, so equal checksums compare equal.
  // The console table rounds them; take the digits from the JSON output.
  state.counters["dict_crc"] = oskel::bytes::crc32c(plain.data(), plain.size());
  state.counters["sized_crc"] = oskel::bytes::crc32c(sized.data(), sized.size());
  state.counters["dict_bytes"] = double(plain.size());
  state.counters["promoted"] = double(t.promoted());
  state.counters["entries"] = double(t.entry_count());
}
BENCHMARK(BM_JzTrainerObserveFile)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
