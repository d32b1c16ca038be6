// The cost of building the next kernel model value: copy the published model and add one ingest
// buffer or one stable span, on models of 1,000 to 100,000 files. The structurally shared model
// copies only the changed path; the reference side is the whole-collection copy of an ordered
// std::map, which is what copying a touched collection costs without sharing. Also: snapping
// lookups per second on 10,000 stable spans, against a walk of the spans in order.
//
//   taskset -c 2 build/release/bench/kernel_model_bench

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/model/kernel_model.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;

constexpr u128 kTick = 10;

IngestBufModel tick_buf(std::uint64_t id, u128 start) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(id);
  b.path = "/var/lib/oskel/store/" + std::to_string(id) + ".0123456789abcdef.tick";
  b.tick_range = {start, kTick};
  return b;
}

StableSpanModel stable(std::uint64_t id, u128 start, u128 end) {
  StableSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = "/var/lib/oskel/store/" + std::to_string(id) + ".0123456789abcdef.span";
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  s.file_size = 4096;
  return s;
}

// Half the files are stable spans (below), half ingest buffers (above).
const KernelModel& model_of(std::size_t files) {
  static std::map<std::size_t, KernelModel> built;
  auto it = built.find(files);
  if (it != built.end()) return it->second;
  KernelModel m{StreamModel(TickInterval(kTick)), SeriesModel(TickInterval(kTick)), DocsModel()};
  const std::size_t half = files / 2;
  for (std::size_t i = 0; i < half; ++i)
    m.stream.add_stable_span(stable(i + 1, i * kTick, (i + 1) * kTick));
  for (std::size_t i = 0; i < files - half; ++i)
    m.stream.add_ingest_buf(tick_buf(half + i + 1, (half + i) * kTick));
  return built.emplace(files, std::move(m)).first->second;
}

void BM_CopyAndAddIngestBuf(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  const KernelModel& base = model_of(files);
  std::uint64_t n = 0;
  for (auto _ : state) {
    KernelModel next = base;
    next.stream.add_ingest_buf(tick_buf(10'000'000 + n, (files + n % 1000) * kTick));
    benchmark::DoNotOptimize(next);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_CopyAndAddStableSpan(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  const KernelModel& base = model_of(files);
  // Above every file of the model, so the span overlaps none.
  const u128 above = 2 * (files + 1000) * kTick;
  std::uint64_t n = 0;
  for (auto _ : state) {
    KernelModel next = base;
    const u128 at = above + (n % 1000) * kTick;
    next.stream.add_stable_span(stable(10'000'000 + n, at, at + kTick));
    benchmark::DoNotOptimize(next);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// The reference: a touched collection copied whole, then the insert.
void BM_StdMapCopyAndAddStableSpan(benchmark::State& state) {
  const std::size_t files = static_cast<std::size_t>(state.range(0));
  std::map<StableSpanLogicalRange, StableSpanModel> base;
  for (std::size_t i = 0; i < files; ++i) {
    StableSpanModel s = stable(i + 1, i * kTick, (i + 1) * kTick);
    base.emplace(s.logical_range, s);
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto next = base;
    const u128 at = (files + 1000 + n % 1000) * kTick;
    StableSpanModel s = stable(10'000'000 + n, at, at + kTick);
    next.emplace(s.logical_range, std::move(s));
    benchmark::DoNotOptimize(next);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

constexpr std::size_t kSnapSpans = 10'000;

const StreamModel& snap_model() {
  static const StreamModel m = [] {
    StreamModel s{TickInterval(kTick)};
    // Spans of 3 ticks with a one-tick gap.
    for (std::size_t i = 0; i < kSnapSpans; ++i) {
      s.add_stable_span(stable(i + 1, i * 4 * kTick, (i * 4 + 3) * kTick));
    }
    return s;
  }();
  return m;
}

std::vector<std::pair<u128, u128>> snap_probes() {
  std::mt19937_64 rng(5);
  std::vector<std::pair<u128, u128>> out(4096);
  const std::uint64_t extent = kSnapSpans * 4 * kTick;
  for (auto& [a, b] : out) {
    a = rng() % extent;
    b = a + rng() % (40 * kTick);
  }
  return out;
}

void BM_SnapRange(benchmark::State& state) {
  const StreamModel& m = snap_model();
  const auto probes = snap_probes();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = probes[i++ % probes.size()];
    auto r = m.snap_range({false, KeyBound::included(a)}, {true, KeyBound::excluded(b)});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The reference: the containing span found by walking the spans in order, as a plain ordered
// collection without subtree bounds would; the grid arithmetic is the same.
void BM_SnapRangeByWalk(benchmark::State& state) {
  const StreamModel& m = snap_model();
  const auto probes = snap_probes();
  auto containing = [&](u128 p, bool from_back) {
    const StableSpanModel* hit = nullptr;
    for (const auto& [range, span] : m.spans().by_range()) {
      if (range.start <= p && p < range.end) {
        hit = &span;
        if (!from_back) break;
      }
      if (range.start > p) break;
    }
    return hit;
  };
  auto snap = [&](bool start_mode, u128 p, u128 b, bool upward) {
    u128 lower = b - b % kTick;
    u128 upper = lower + kTick;
    if (const StableSpanModel* s = containing(p, !start_mode)) {
      lower = std::min(lower, s->logical_range.start);
      upper = std::max(upper, s->logical_range.end);
    }
    if (start_mode && p == lower) return p;
    if (!start_mode && p + 1 == upper) return upper;
    return upward ? upper : lower;
  };
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = probes[i++ % probes.size()];
    const u128 s = snap(true, a, a, false);
    const u128 e = snap(false, b - 1, b - 1, true);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_CopyAndAddIngestBuf)->Arg(1'000)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_CopyAndAddStableSpan)->Arg(1'000)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_StdMapCopyAndAddStableSpan)->Arg(1'000)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_SnapRange);
BENCHMARK(BM_SnapRangeByWalk);

BENCHMARK_MAIN();
