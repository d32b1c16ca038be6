// A full sync of a new follower store from its leader in the same process, through the same pump
// the replication tests use (every manifest and operation written as JSON text and read back,
// file bytes passed uncompressed beside them), against `copy_file_range` of the same files into
// another directory with an `fdatasync` of each file and an `fsync` of the directory. Both sides
// write to the same disk (OSKEL_BENCH_DIR, else the temporary directory), read the leader's files
// from the page cache, and run alternately in the same process. Figures are MB/s (10^6 bytes) of
// the leader's file bytes.
//
//   taskset -c 3 build/release/bench/replication_sync_bench [MB] [rounds]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "replication_pump_support.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path base_dir() {
  const char* base = std::getenv("OSKEL_BENCH_DIR");
  return base ? fs::path(base) : fs::temp_directory_path();
}

fs::path make_dir(const char* name) {
  std::string tmpl = (base_dir() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl);
}

StoreParams params() {
  StoreParams p;
  p.tick_interval = TickInterval(make_u128(1000, 0));
  p.coalesce_gen0_dormant_secs = 0;
  p.coalesce_gen0_ingest_window_secs = 0;
  p.coalesce_gen1_ingest_window_secs = 0;
  p.coalesce_gen1_min_tick_size_percentage = 0;
  return p;
}

std::shared_ptr<Store> open_store(const fs::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, params());
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().to_error().full_message().c_str());
    std::abort();
  }
  return std::move(*store);
}

// Events of about 1 kB whose message is random base64, so the stored payloads barely compress;
// `ticks` ticks of `per_tick` events each, one commit per tick.
void ingest(Store& store, int first_tick, int ticks, int per_tick, std::mt19937_64& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (int t = first_tick; t < first_tick + ticks; ++t) {
    auto w = TickWriter::create(store.kernel_handle());
    if (!w) std::abort();
    for (int i = 0; i < per_tick; ++i) {
      const std::uint64_t time = static_cast<std::uint64_t>(t) * 1000 +
                                 static_cast<std::uint64_t>(i) * 1000 / per_tick;
      text = "{\"@t\":" + std::to_string(time) + ",\"n\":" + std::to_string(i) + ",\"m\":\"";
      for (int k = 0; k < 1000; ++k) text += kAlphabet[rng() & 63];
      text += "\"}";
      if (!(*w)->write_record(StoreFeature::Stream, text, make_u128(time, 0))) std::abort();
    }
    if (!(*w)->commit()) std::abort();
  }
}

// The data files of the leader's model, with the byte count a follower receives of each
// (ingest buffers up to their committed length).
std::vector<std::pair<fs::path, std::uint64_t>> leader_files(Kernel& kernel) {
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  auto view = kernel.read();
  if (!view) std::abort();
  auto capture = ReplicationSnapshot::capture(*view);
  if (!capture) std::abort();
  const KernelModel& m = view->model();
  for (const auto& [range, bufs] : m.stream.ticks().by_range()) {
    for (const IngestBufModel& b : bufs) {
      const auto it = capture->ingest_bufs.find(SnapshotKey{b.schema, b.file_id});
      out.emplace_back(b.path, it != capture->ingest_bufs.end() ? it->second.length
                                                                : fs::file_size(b.path));
    }
  }
  for (const auto& [range, s] : m.stream.spans().by_range()) {
    out.emplace_back(s.path, fs::file_size(s.path));
    if (s.index_set) out.emplace_back(s.index_set->path, fs::file_size(s.index_set->path));
  }
  view->complete();
  return out;
}

double full_sync_seconds(Store& leader, const fs::path& dir, std::uint64_t expect_bytes) {
  auto follower = open_store(dir, kOpenClustered);
  if (!follower->follow(leader.instance_id())) std::abort();
  pump::PumpOptions options;
  options.piece = 4 << 20;
  const auto start = Clock::now();
  pump::ExchangeResult r = pump::exchange(leader, *follower, options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.failure.empty() || !r.full_sync) {
    std::fprintf(stderr, "full sync failed: %s\n", r.failure.c_str());
    std::abort();
  }
  if (r.bytes_served != expect_bytes) {
    std::fprintf(stderr, "served %llu bytes, expected %llu\n",
                 static_cast<unsigned long long>(r.bytes_served),
                 static_cast<unsigned long long>(expect_bytes));
    std::abort();
  }
  return seconds;
}

double copy_seconds(const std::vector<std::pair<fs::path, std::uint64_t>>& files,
                    const fs::path& dir) {
  const auto start = Clock::now();
  std::size_t n = 0;
  for (const auto& [path, length] : files) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = (dir / std::to_string(n++)).string();
    const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) std::abort();
    std::uint64_t left = length;
    while (left > 0) {
      const ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
      if (got <= 0) std::abort();
      left -= static_cast<std::uint64_t>(got);
    }
    if (::fdatasync(out) != 0) std::abort();
    ::close(out);
    ::close(in);
  }
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || ::fsync(d) != 0) std::abort();
  ::close(d);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 400;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  constexpr int kPerTick = 10'000;  // about 10 MB of events per tick
  const int ticks = std::max(2, megabytes / 10);

  const fs::path leader_dir = make_dir("oskel-sync-leader");
  auto leader = open_store(leader_dir, kOpenStandalone);
  std::mt19937_64 rng(42);
  // Half the ticks coalesced into stable spans, half left as ingest buffers.
  ingest(*leader, 1, ticks / 2, kPerTick, rng);
  if (!coalesce_all_streams(leader->kernel(), {})) std::abort();
  ingest(*leader, 1 + ticks / 2, ticks - ticks / 2, kPerTick, rng);

  const auto files = leader_files(leader->kernel());
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.second;
  std::printf("leader: %zu files, %.1f MB\n", files.size(), static_cast<double>(bytes) / 1e6);

  std::vector<double> sync_rates;
  std::vector<double> copy_rates;
  // Round -1 warms both sides up (the first writes after the leader's ingest run slower) and is
  // not counted.
  for (int round = -1; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      // Alternate which side goes first from one round to the next.
      const bool sync_side = (side == 0) == (round % 2 != 1);
      const fs::path dir = make_dir(sync_side ? "oskel-sync-follower" : "oskel-sync-copy");
      const double s = sync_side ? full_sync_seconds(*leader, dir, bytes) : copy_seconds(files, dir);
      const double rate = static_cast<double>(bytes) / 1e6 / s;
      if (round >= 0) (sync_side ? sync_rates : copy_rates).push_back(rate);
      std::printf("round %d %-22s %8.1f MB/s (%.3f s)\n", round,
                  sync_side ? "full sync (pump)" : "copy_file_range+sync", rate, s);
      std::fflush(stdout);
      fs::remove_all(dir);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double sync = median(sync_rates);
  const double copy = median(copy_rates);
  std::printf("median: full sync %.1f MB/s, copy_file_range+sync %.1f MB/s, ratio %.2f (goal 0.70)\n",
              sync, copy, sync / copy);
  leader.reset();
  fs::remove_all(leader_dir);
  return 0;
}
