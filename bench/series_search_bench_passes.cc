// The record scan of the dimension search in short passes, for comparing two builds of the
// engine on a shared machine: each pass scans the same 50,000 metric series records once, the
// figures take turns pass by pass, each pass is timed on the thread's CPU clock (time the thread
// spends switched out does not count) and the best pass of each figure is kept:
//
//   defs blocks / defs bytes   the structural scan with the "@d" definitions collected by the key
//                              observer, on the block path and on the byte path;
//   scan blocks                the structural scan alone on the block path (no observer), for
//                              what the observer adds to it;
//   feed blocks / feed bytes   the whole `feed_record` (the scan, the definitions applied and the
//                              leaf paths walked) on each path;
//   simdjson                   a well-known vectorised JSON library's on-demand reader visiting
//                              every member name of the same records.
//
//   taskset -c 3 build/release/bench/series_search_bench_passes [passes] [records] [only]
//
// `only`: run just the figures whose names hold that text (the ratio then needs the peer among
// them), for a profile of one.
//
// MB/s are of 10^6 bytes of the records' JSON text. Run two builds alternately, a few times each,
// to compare them.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "oskel/columns/read/search/dimension_search_buffer.h"
#include "oskel/value/json/columnar.h"

#include "series_search_bench_records.h"

namespace {

using namespace oskel;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t sink = 0;

void defs(const ::bench::SeriesRecords& c, json::JsonScanPath path) {
  value::JsonColumnAccessors none;
  json::JsonScanner scanner;
  columns::DefinitionCollector collector;
  for (const std::string& r : c.records) {
    collector.clear();
    const json::ScannedJsonText scanned = none.scan_observed(r, scanner, collector, path);
    sink += scanned.tape->nodes.size() + collector.entries().size();
  }
}

void scan_only(const ::bench::SeriesRecords& c, json::JsonScanPath path) {
  json::JsonScanner scanner;
  json::JsonScanNoHooks none;
  for (const std::string& r : c.records) {
    const json::ScannedJsonText scanned = json::scan_json_object_with(r, scanner, none, path);
    sink += scanned.tape->nodes.size();
  }
}

void feed(const ::bench::SeriesRecords& c, json::JsonScanPath path) {
  columns::DimensionSearchBuffer buffer;
  for (const std::string& r : c.records) buffer.feed_record(r, path);
  const std::vector<std::string> found = buffer.dimension_accessors();
  if (found.size() != 4) {
    std::fprintf(stderr, "series_search_bench_passes: %zu dimensions, not 4\n", found.size());
    std::exit(1);
  }
  sink += found.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000;
  const ::bench::SeriesRecords c = ::bench::make_series_records(count);

  struct Figure {
    const char* name;
    std::function<void()> run;
    double best = std::numeric_limits<double>::infinity();
  };
  std::vector<Figure> figures;
  figures.push_back({"defs blocks", [&] { defs(c, json::JsonScanPath::Blocks); }});
  figures.push_back({"defs bytes", [&] { defs(c, json::JsonScanPath::Bytes); }});
  figures.push_back({"scan blocks", [&] { scan_only(c, json::JsonScanPath::Blocks); }});
  figures.push_back({"feed blocks", [&] { feed(c, json::JsonScanPath::Blocks); }});
  figures.push_back({"feed bytes", [&] { feed(c, json::JsonScanPath::Bytes); }});
#ifdef OSKEL_BENCH_HAVE_SIMDJSON
  std::vector<simdjson::padded_string> padded;
  padded.reserve(c.records.size());
  for (const std::string& r : c.records) padded.emplace_back(r);
  simdjson::ondemand::parser parser;
  figures.push_back(
      {"simdjson", [&] { sink += ::bench::visit_member_names(parser, padded); }});
#endif
  if (argc > 3) {
    const std::string only = argv[3];
    std::erase_if(figures, [&](const Figure& f) {
      return std::string(f.name).find(only) == std::string::npos;
    });
    if (figures.empty()) return 1;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (Figure& f : figures) {
      const double start = thread_seconds();
      f.run();
      f.best = std::min(f.best, thread_seconds() - start);
    }
  }
  const double peer = figures.back().best;
  std::printf("%zu records, %.1f MB, best of %d passes (thread CPU time)\n", c.records.size(),
              static_cast<double>(c.bytes) / 1e6, passes);
  for (const Figure& f : figures) {
    std::printf("%-12s %9.1f MB/s  %.2fx\n", f.name, static_cast<double>(c.bytes) / 1e6 / f.best,
                peer / f.best);
  }
  return sink == 0 ? 1 : 0;
}
