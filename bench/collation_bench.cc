// Text comparison inside sorts, in compares per second: the engine's text order (the root
// collation with its ASCII shortcut, ties broken by bytes) beside the library's own
// ucol_strcollUTF8 with the same root collator, sorting the same texts.
//
// Before measuring, a long check: the shortcut must give the library's answer on millions of
// generated ASCII pairs (punctuation, digits, case, ignorable controls, shared prefixes), and
// sorting the ASCII corpus with the text order must give the library's order with ties broken by
// bytes. The program stops with an error when either check fails.

#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ascii_corpus.h"
#include "oskel/icu/collation.h"
#include "oskel/value/value/value.h"

namespace {

using oskel::value::compare_text_collated;

// Sort keys as queries meet them: identifiers with shared prefixes, names in mixed case, codes
// with digits and punctuation, some repeated values.
std::vector<std::string> make_ascii_texts(size_t n) {
  std::mt19937_64 rng(11);
  static const char* kStems[] = {"user",     "User",     "order",    "Order-",  "item_",
                                 "customer", "Customer", "invoice#", "product", "region",
                                 "eu-west-", "us-east-", "status",   "Status",  "name",
                                 "o'brien",  "co-op"};
  static const char* kWords[] = {"alpha", "Beta",  "gamma", "DELTA", "epsilon", "zeta",
                                 "Eta",   "theta", "iota",  "Kappa", "lambda",  "mu"};
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    switch (rng() % 4) {
      case 0: t = std::string(kStems[rng() % 17]) + std::to_string(rng() % 100000); break;
      case 1: t = std::string(kWords[rng() % 12]) + " " + kWords[rng() % 12]; break;
      case 2:
        t = std::string(kStems[rng() % 17]) + kWords[rng() % 12] + "." +
            std::to_string(rng() % 100);
        break;
      default: t = std::to_string(rng() % 1000) + "-" + kWords[rng() % 12]; break;
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// The same with accented and non-Latin words in about a third of the texts (the library path).
std::vector<std::string> make_mixed_texts(size_t n) {
  std::vector<std::string> texts = make_ascii_texts(n);
  static const char* kWords[] = {"\xC3\xA9t\xC3\xA9",
                                 "M\xC3\xBCller",
                                 "stra\xC3\x9F"
                                 "e",
                                 "\xCE\xB1\xCE\xB2\xCE\xB3",
                                 "\xD0\xBC\xD0\xB8\xD1\x80",
                                 "na\xC3\xAFve",
                                 "\xC3\x85ngstr\xC3\xB6m"};
  std::mt19937_64 rng(12);
  for (auto& t : texts) {
    if (rng() % 3 == 0) t.insert(rng() % (t.size() + 1), kWords[rng() % 7]);
  }
  return texts;
}

UCollator* library_collator() {
  static UCollator* c = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* coll = ucol_open("und", &status);
    if (U_FAILURE(status)) std::abort();
    return coll;
  }();
  return c;
}

bool library_less(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  return ucol_strcollUTF8(library_collator(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                          static_cast<int32_t>(b.size()), &status) == UCOL_LESS;
}

template <class Less>
void sort_benchmark(benchmark::State& state, const std::vector<std::string>& texts, Less less) {
  std::vector<std::string_view> base(texts.begin(), texts.end());
  std::vector<std::string_view> work;
  uint64_t compares = 0;
  for (auto _ : state) {
    work = base;
    std::sort(work.begin(), work.end(), [&](std::string_view a, std::string_view b) {
      ++compares;
      return less(a, b);
    });
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["compares/s"] =
      benchmark::Counter(static_cast<double>(compares), benchmark::Counter::kIsRate);
}

const std::vector<std::string>& ascii_texts() {
  static const std::vector<std::string> t = make_ascii_texts(50000);
  return t;
}
const std::vector<std::string>& mixed_texts() {
  static const std::vector<std::string> t = make_mixed_texts(50000);
  return t;
}

void BM_SortAscii_TextOrder(benchmark::State& state) {
  sort_benchmark(state, ascii_texts(), [](std::string_view a, std::string_view b) {
    return compare_text_collated(a, b) < 0;
  });
}
void BM_SortAscii_IcuStrcollUtf8(benchmark::State& state) {
  sort_benchmark(state, ascii_texts(), library_less);
}
void BM_SortMixed_TextOrder(benchmark::State& state) {
  sort_benchmark(state, mixed_texts(), [](std::string_view a, std::string_view b) {
    return compare_text_collated(a, b) < 0;
  });
}
void BM_SortMixed_IcuStrcollUtf8(benchmark::State& state) {
  sort_benchmark(state, mixed_texts(), library_less);
}
// The floor: plain byte order, which no collation can beat.
void BM_SortAscii_ByteOrderFloor(benchmark::State& state) {
  sort_benchmark(state, ascii_texts(),
                 [](std::string_view a, std::string_view b) { return a < b; });
}
BENCHMARK(BM_SortAscii_ByteOrderFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAscii_TextOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAscii_IcuStrcollUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMixed_TextOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMixed_IcuStrcollUtf8)->Unit(benchmark::kMillisecond);

bool long_check(size_t pairs) {
  std::mt19937_64 rng(77);
  oskel::icu::AsciiCorpus corpus(rng);
  size_t mismatches = 0, library_ties = 0;
  for (size_t i = 0; i < pairs; ++i) {
    auto [a, b] = corpus.pair();
    int lib = oskel::icu::library_collated_compare(a, b);
    if (lib == 0 && a != b) ++library_ties;
    if (oskel::icu::collated_compare(a, b) != lib) {
      if (++mismatches <= 5) std::fprintf(stderr, "mismatch: '%s' vs '%s'\n", a.c_str(), b.c_str());
    }
  }
  // The text order sorts like the library with byte tie-breaks.
  std::vector<std::string> ours = ascii_texts(), theirs = ascii_texts();
  std::sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
    return compare_text_collated(a, b) < 0;
  });
  std::sort(theirs.begin(), theirs.end(), [](const std::string& a, const std::string& b) {
    int c = oskel::icu::library_collated_compare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  bool same_sort = ours == theirs;
  std::fprintf(stderr,
               "ASCII shortcut check: %zu pairs, %zu mismatches (%zu pairs the library ranks "
               "equal with different bytes); sorted corpus %s\n",
               pairs, mismatches, library_ties, same_sort ? "identical" : "DIFFERENT");
  return mismatches == 0 && same_sort;
}

}  // namespace

int main(int argc, char** argv) {
  size_t pairs = 5000000;
  if (const char* env = std::getenv("COLLATION_CHECK_PAIRS"))
    pairs = std::strtoull(env, nullptr, 10);
  if (!long_check(pairs)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
