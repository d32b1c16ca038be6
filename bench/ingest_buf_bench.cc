// Ingest buffer block write + commit (records framed in the block, one write of the block, the
// end marker, at most two syncs) beside the plain system calls on the same bytes: one `write` of
// the framed block and one `fdatasync` per block, on a file opened for appending. Both sides
// append the same blocks of the same corpus; the pairs are registered alternately, several times,
// so a loaded machine affects both alike. Run pinned: `taskset -c N ingest_buf_bench`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/std/endian.h"

namespace {

namespace fs = std::filesystem;
using oskel::bytes::IngestBuf;

fs::path temp_dir() {
  const char* base = std::getenv("OSKEL_BENCH_DIR");
  std::string tmpl =
      ((base ? fs::path(base) : fs::temp_directory_path()) / "ingestbench-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

// The corpus: pseudo-random payload bytes, read contiguously by both sides.
const std::vector<std::uint8_t>& corpus() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(1 << 22);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

struct Shape {
  int records;
  int payload;
  std::uint64_t block_bytes() const {
    return static_cast<std::uint64_t>(records) * (21 + static_cast<std::uint64_t>(payload)) + 1;
  }
};

// The framed bytes of block n (what both sides append).
std::vector<std::uint8_t> framed_block(const Shape& s, std::uint64_t n) {
  std::vector<std::uint8_t> out;
  const auto& c = corpus();
  for (int i = 0; i < s.records; ++i) {
    const std::size_t at = static_cast<std::size_t>((n * s.records + i) * s.payload) %
                           (c.size() - static_cast<std::size_t>(s.payload));
    out.push_back(0xEE);
    oskel::put_le64(out, n * 1000 + static_cast<std::uint64_t>(i) + 1);
    oskel::put_le64(out, 0);
    oskel::put_le32(out, static_cast<std::uint32_t>(s.payload));
    out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(at),
               c.begin() + static_cast<std::ptrdiff_t>(at) + s.payload);
  }
  out.push_back(0xCC);
  return out;
}

// MB/s of 10^6 bytes over wall time (the syncs are waits, not CPU time), and syncs per block.
void report(benchmark::State& state, std::uint64_t blocks, const Shape& s, std::uint64_t syncs) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(blocks * s.block_bytes()) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["syncs_per_block"] =
      blocks ? static_cast<double>(syncs) / static_cast<double>(blocks) : 0;
}

void BM_IngestBlockCommit(benchmark::State& state, Shape s) {
  const fs::path dir = temp_dir();
  auto buf = IngestBuf::create(dir / "bench.tick", {});
  if (!buf) {
    state.SkipWithError("create failed");
    return;
  }
  const auto& c = corpus();
  std::uint64_t n = 0, syncs = 0;
  for (auto _ : state) {
    auto block = buf->begin_write();
    if (!block) {
      state.SkipWithError("begin failed");
      break;
    }
    for (int i = 0; i < s.records; ++i) {
      const std::size_t at = static_cast<std::size_t>((n * s.records + i) * s.payload) %
                             (c.size() - static_cast<std::size_t>(s.payload));
      auto& out = block->reserve_header();
      out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(at),
                 c.begin() + static_cast<std::ptrdiff_t>(at) + s.payload);
      (void)block->add(n * 1000 + static_cast<std::uint64_t>(i) + 1, 0,
                       static_cast<std::uint64_t>(s.payload));
    }
    if (!block->commit_all()) {
      state.SkipWithError("commit failed");
      break;
    }
    syncs += block->syncs();
    ++n;
  }
  report(state, n, s, syncs);
  fs::remove_all(dir);
}

void BM_PlainAppendSync(benchmark::State& state, Shape s) {
  const fs::path dir = temp_dir();
  const int fd =
      ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Framing is part of the work on both sides.
    const std::vector<std::uint8_t> block = framed_block(s, n);
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t w = ::write(fd, block.data() + done, block.size() - done);
      if (w <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
    ++n;
  }
  report(state, n, s, n);
  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  (void)corpus();
  const Shape shapes[] = {{4, 64}, {16, 256}, {64, 1024}};
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const Shape& s : shapes) {
      const std::string suffix = "/" + std::to_string(s.records) + "x" + std::to_string(s.payload);
      benchmark::RegisterBenchmark(("ingest_block_commit" + suffix).c_str(), BM_IngestBlockCommit,
                                   s)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("plain_append_fdatasync" + suffix).c_str(), BM_PlainAppendSync,
                                   s)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
