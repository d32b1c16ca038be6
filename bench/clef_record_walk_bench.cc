// The two steps that bound a one-member query over stored CLEF records, apart from the store:
// decoding each record's dictionary-coded bytes, and walking each decoded record for the members a
// query names (`@l` alone; `Elapsed` and `Path`). Records are the generator's events, coded with a
// dictionary trained on all of them. Each step is timed over every record, the best of
// ROUNDS passes; MB/s are decoded bytes in 10^6 bytes per second. Run it pinned to one core and
// alternate it with a build of other code to compare the two.
//
//   clef_record_walk_bench [EVENTS=200000] [ROUNDS=15]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "clef_events.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/value/json/columnar.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Step>
double best_seconds(int rounds, Step&& step) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    step();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::vector<std::string> lines;
  oskel::clef_events::Generator g(count);
  std::string line;
  std::uint64_t text_bytes = 0;
  while (!g.done()) {
    g.next(line);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    text_bytes += line.size();
    lines.push_back(line);
  }
  // Trained as a coalesced file's dictionary is: on every record, taking up to a tenth of the
  // text, so that its fragments spread as a store's do.
  oskel::bytes::DictionaryTrainer trainer;
  for (const std::string& l : lines) trainer.observe_text(bytes_of(l));
  Bytes blob;
  if (!oskel::bytes::write_dictionary(trainer, text_bytes / 10, text_bytes, blob)) return 1;
  auto dict = oskel::bytes::load_dictionary(blob);
  if (!dict) return 1;
  std::vector<Bytes> stored(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!oskel::bytes::jz_encode(*dict, bytes_of(lines[i]), stored[i])) return 1;
  }

  // Decoding, as a record read does it: the header, then the value into a reused buffer.
  Bytes out;
  std::uint64_t decoded = 0;
  const double decode = best_seconds(rounds, [&] {
    decoded = 0;
    for (const Bytes& s : stored) {
      out.clear();
      auto h = oskel::bytes::JzHeader::read(s, *dict);
      if (!h) std::abort();
      out.reserve(h->decompressed_len);
      oskel::bytes::JzDecoder d(std::move(*h));
      if (!d.read_value(out)) std::abort();
      decoded += out.size();
    }
  });
  if (decoded != text_bytes) return 1;

  auto walk = [&](std::vector<std::string_view> names) {
    oskel::value::JsonColumnAccessorTrie trie;
    for (std::size_t i = 0; i < names.size(); ++i)
      oskel::value::JsonColumnAccessors::include_name(trie, names[i], i);
    auto accessors = oskel::value::JsonColumnAccessors::compile(trie);
    oskel::json::JsonScanner scanner;
    std::vector<oskel::value::Value> slots(names.size());
    std::uint64_t found = 0;
    const double secs = best_seconds(rounds, [&] {
      found = 0;
      for (const std::string& l : lines) {
        for (auto& v : slots) v = oskel::value::Value::absent();
        const auto scanned = accessors.scan(l, scanner);
        accessors.read_column(0, scanned, slots);
        for (const auto& v : slots) found += v.is_absent() ? 0 : 1;
      }
    });
    return std::make_pair(secs, found);
  };
  const auto [level, levels] = walk({"@l"});
  const auto [top, tops] = walk({"Elapsed", "Path"});
  const double mb = static_cast<double>(text_bytes) / 1e6;
  std::printf("records %llu, %.1f MB decoded, %zu-byte dictionary, best of %d\n",
              static_cast<unsigned long long>(count), mb, blob.size(), rounds);
  std::printf("  jz1 decode          %8.2f ms %8.1f MB/s\n", decode * 1e3, mb / decode);
  std::printf("  walk @l             %8.2f ms %8.1f MB/s (%llu found)\n", level * 1e3, mb / level,
              static_cast<unsigned long long>(levels));
  std::printf("  walk Elapsed, Path  %8.2f ms %8.1f MB/s (%llu found)\n", top * 1e3, mb / top,
              static_cast<unsigned long long>(tops));
  return 0;
}
