// kiv_structuredmessage over CLEF-like events whose templates hold 0 to 8 holes, in templates per
// second and MB/s of template text (10^6 bytes), with the heap allocations per template counted
// by this program's own operator new. Beside it, on the same templates in the same run: the
// tokenizing alone done with RE2 the plain way (a text-run pattern, a hole pattern and the
// anchored hole grammar, each matched at the current position), which builds nothing; it shows
// what the template scan itself costs against a regex-driven one.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "oskel/value/functions/message_template.h"
#include "oskel/value/json/read_complete.h"
#include "alloc_count.h"

namespace {

using namespace oskel::value;

constexpr const char* kWords[] = {"Request", "completed", "for",  "user",  "in",
                                  "order",   "cache",     "hit",  "retry", "worker",
                                  "queue",   "started",   "from", "with"};
struct HoleForm {
  const char* prefix;
  const char* name;
  const char* suffix;  // alignment and format, closing brace excluded
};
constexpr HoleForm kHoles[] = {
    {"", "RequestPath", ""}, {"", "StatusCode", ""}, {"", "Elapsed", ":0.000"},
    {"@", "UserId", ""},     {"$", "Order", ""},     {"", "Count", ",5"},
    {"", "Address", ""},     {"", "ThreadId", ""},   {"", "Elapsed", ":0.0"}};

struct Corpus {
  std::vector<std::string> texts;  // the JSON of each event (the values borrow them)
  std::vector<Value> events;
  uint64_t template_bytes = 0;
};

// 512 events whose templates hold `holes` holes among 4 to 12 words, with one literal "{{...}}"
// in every fourth, properties for most holes (texts, numbers, a big integer) and one rendering
// per format-bearing hole.
const Corpus& corpus(int holes) {
  static Corpus cache[9];
  Corpus& c = cache[holes];
  if (!c.events.empty()) return c;
  std::mt19937_64 rng(9 + holes);
  c.texts.reserve(512);
  for (int e = 0; e < 512; ++e) {
    std::string mt;
    std::string props;
    std::string renderings;
    const int words = 4 + static_cast<int>(rng() % 9);
    int placed = 0;
    for (int w = 0; w < words || placed < holes; ++w) {
      if (!mt.empty()) mt += ' ';
      if (placed < holes && (w >= words || rng() % 2 == 0)) {
        const HoleForm& form = kHoles[(e + placed) % 9];
        const std::string name = form.name + std::to_string(placed);
        mt += std::string("{") + form.prefix + name + form.suffix + "}";
        if (std::string_view(form.suffix).find(':') != std::string_view::npos) {
          renderings += std::string(renderings.empty() ? "" : ",") + "\"12.345\"";
        }
        if (rng() % 8 != 0) {
          switch (rng() % 4) {
            case 0:
              props += ",\"" + name + "\":\"/api/v1/items/" + std::to_string(rng() % 999) + "\"";
              break;
            case 1: props += ",\"" + name + "\":" + std::to_string(rng() % 600); break;
            case 2: props += ",\"" + name + "\":12.345"; break;
            default: props += ",\"" + name + "\":9007199254740993"; break;
          }
        }
        ++placed;
      } else {
        mt += kWords[rng() % 14];
      }
    }
    if (e % 4 == 0) mt += " {{literal}}";
    c.template_bytes += mt.size();
    std::string json = "{\"@t\":\"2024-05-17T12:34:56.789Z\",\"@mt\":\"" + mt + "\"";
    if (!renderings.empty()) json += ",\"@r\":[" + renderings + "]";
    json += props + "}";
    c.texts.push_back(std::move(json));
  }
  for (const std::string& t : c.texts) {
    auto v = parse_json_bytes(t);
    if (!v) std::abort();
    c.events.push_back(std::move(*v));
  }
  return c;
}

void BM_KivStructuredMessage(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  uint64_t templates = 0, allocations = 0, fragments = 0;
  for (auto _ : state) {
    const uint64_t before = tls_allocations;
    for (const Value& event : c.events) {
      Value out = fn_kiv_structuredmessage(event.view());
      fragments += out.as_elements().size();
      benchmark::DoNotOptimize(out);
    }
    allocations += tls_allocations - before;
    templates += c.events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(templates));
  state.SetBytesProcessed(static_cast<int64_t>(c.template_bytes * (templates / c.events.size())));
  state.counters["allocs/template"] =
      static_cast<double>(allocations) / static_cast<double>(templates);
  state.counters["fragments/template"] =
      static_cast<double>(fragments) / static_cast<double>(templates);
}

// Tokenizing only, with the three patterns matched one after another at the current position.
void BM_Re2PatternTokenizing(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  static const re2::RE2 text_run("[^{}]+");
  static const re2::RE2 token(R"(\{[^}]*\}?)");
  static const re2::RE2 hole(
      R"(\{[@$]?(?P<name>[\p{L}\p{M}\p{Nd}\p{Pc}_]+)(,-?\p{Nd}+)?(:(?P<format>[^\]]*))?\})");
  std::vector<std::string_view> templates;
  for (const Value& e : c.events) {
    for (const auto& m : e.as_members()) {
      if (m.name.as_str() == "@mt") templates.push_back(m.value.as_str());
    }
  }
  uint64_t count = 0, sink = 0;
  for (auto _ : state) {
    for (std::string_view t : templates) {
      const re2::StringPiece subject(t.data(), t.size());
      size_t p = 0;
      re2::StringPiece g[5];
      while (p < t.size()) {
        if (t[p] == '}') {
          p += (p + 1 < t.size() && t[p + 1] == '}') ? 2 : 1;
          ++sink;
        } else if (t[p] == '{' && p + 1 < t.size() && t[p + 1] == '{') {
          p += 2;
          ++sink;
        } else if (t[p] == '{') {
          if (!token.Match(subject, p, t.size(), re2::RE2::ANCHOR_START, g, 1)) std::abort();
          const re2::StringPiece raw = g[0];
          sink += hole.Match(raw, 0, raw.size(), re2::RE2::ANCHOR_BOTH, g, 5) ? 2 : 1;
          p += raw.size();
        } else {
          if (!text_run.Match(subject, p, t.size(), re2::RE2::ANCHOR_START, g, 1)) std::abort();
          p += g[0].size();
          ++sink;
        }
      }
    }
    count += templates.size();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(count));
  state.SetBytesProcessed(static_cast<int64_t>(c.template_bytes * (count / templates.size())));
}

void Holes(benchmark::internal::Benchmark* b) {
  for (int h : {0, 1, 2, 4, 8}) b->Arg(h);
}

BENCHMARK(BM_KivStructuredMessage)->Apply(Holes);
BENCHMARK(BM_Re2PatternTokenizing)->Apply(Holes);

}  // namespace

BENCHMARK_MAIN();
