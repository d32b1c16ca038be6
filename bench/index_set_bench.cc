// Index sets. Page-set AND and OR (the combination of lookup answers) are measured beside memcpy
// of the same bytes in the same run: both input sets are read by each side (memcpy copies both
// into a buffer of their size), and bytes per second counts those input bytes for every side. Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so the
// two sides alternate. btree4 point lookups and bulk loads report keys per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "oskel/bytes/persistent/index_set/btree4.h"
#include "oskel/bytes/persistent/index_set/index_set.h"

namespace {

using namespace oskel::bytes;

// Two page sets of `bytes` bytes each with about a third of the pages set.
std::pair<BitVector, BitVector> page_sets(std::size_t bytes) {
  std::mt19937_64 rng(1);
  const std::size_t words = bytes / 4;
  std::vector<std::uint32_t> a(words), b(words);
  for (std::size_t i = 0; i < words; ++i) {
    a[i] = static_cast<std::uint32_t>(rng() & rng());
    b[i] = static_cast<std::uint32_t>(rng() | rng());
  }
  return {BitVector(std::move(a), words * 32), BitVector(std::move(b), words * 32)};
}

void BM_PageSetMemcpy(benchmark::State& state) {
  const auto [a, b] = page_sets(static_cast<std::size_t>(state.range(0)));
  const std::size_t words = a.storage().size();
  std::vector<std::uint32_t> out(2 * words);
  for (auto _ : state) {
    std::memcpy(out.data(), a.storage().data(), words * 4);
    std::memcpy(out.data() + words, b.storage().data(), words * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

// The word loops into a reused buffer.
void BM_PageSetAndWords(benchmark::State& state) {
  const auto [a, b] = page_sets(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> out(a.storage().size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(and_page_words(a.storage(), b.storage(), out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

void BM_PageSetOrWords(benchmark::State& state) {
  const auto [a, b] = page_sets(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> out(a.storage().size());
  for (auto _ : state) {
    or_page_words(a.storage(), b.storage(), out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

// The whole combination as a reader runs it: a new shared page set per answer.
void BM_PageSetAndSelections(benchmark::State& state) {
  auto [a, b] = page_sets(static_cast<std::size_t>(state.range(0)));
  const HitSelection x = HitSelection::pages(std::move(a)), y = HitSelection::pages(std::move(b));
  for (auto _ : state) benchmark::DoNotOptimize(and_selections(x, y));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

void BM_PageSetOrSelections(benchmark::State& state) {
  auto [a, b] = page_sets(static_cast<std::size_t>(state.range(0)));
  const HitSelection x = HitSelection::pages(std::move(a)), y = HitSelection::pages(std::move(b));
  for (auto _ : state) benchmark::DoNotOptimize(or_selections(x, y));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}

// 16 KiB (a 512 MiB span) and 1 MiB (a 32 GiB span) of page bits.
#define PAGE_SET_SIZES Arg(16 << 10)->Arg(1 << 20)
BENCHMARK(BM_PageSetMemcpy)->PAGE_SET_SIZES;
BENCHMARK(BM_PageSetAndWords)->PAGE_SET_SIZES;
BENCHMARK(BM_PageSetOrWords)->PAGE_SET_SIZES;
BENCHMARK(BM_PageSetAndSelections)->PAGE_SET_SIZES;
BENCHMARK(BM_PageSetOrSelections)->PAGE_SET_SIZES;

std::vector<std::pair<std::uint32_t, std::uint32_t>> btree_pairs(std::size_t keys) {
  std::mt19937_64 rng(2);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(keys * 2);
  for (std::size_t i = 0; i < keys; ++i) {
    const std::uint32_t key = static_cast<std::uint32_t>(i * 2654435761u);
    pairs.emplace_back(key, static_cast<std::uint32_t>(rng() % 100000));
    pairs.emplace_back(key, static_cast<std::uint32_t>(rng() % 100000));
  }
  std::shuffle(pairs.begin(), pairs.end(), rng);
  return pairs;
}

// Marking every pair and finishing the body (sort, tree layout, postings).
void BM_BTree4BulkLoad(benchmark::State& state) {
  const auto pairs = btree_pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BTree4IndexBuilder b;
    for (auto [k, p] : pairs) b.insert(k, p);
    benchmark::DoNotOptimize(b.finish(36));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_BTree4BulkLoad)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Point lookups of present keys in a body of `range(0)` keys, each answering a page set of a
// 100,000-page span.
void BM_BTree4PointLookup(benchmark::State& state) {
  const std::size_t keys = static_cast<std::size_t>(state.range(0));
  const auto pairs = btree_pairs(keys);
  BTree4IndexBuilder b;
  for (auto [k, p] : pairs) b.insert(k, p);
  const auto body = *b.finish(36);
  std::mt19937_64 rng(3);
  std::vector<std::array<std::uint8_t, 4>> terms(4096);
  for (auto& t : terms) {
    const std::uint32_t key = static_cast<std::uint32_t>((rng() % keys) * 2654435761u);
    std::memcpy(t.data(), &key, 4);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = btree4_lookup(100000ull * 4096, terms[i++ & 4095], body, 36);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BTree4PointLookup)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
