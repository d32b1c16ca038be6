// Writes deterministic compact CLEF events, one per line, to standard output: `@t` ascending over
// two hours from 2026-01-01T00:00:00Z, about 5% `@l` "Error" (each with `@x`), about 3% with a
// `StatusCode` of 500 or more, a message template, `Elapsed` and a nested `Request` object. The
// same arguments always give the same bytes.
//
//   clef_generate [COUNT=1000000] [SEED=1]

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

constexpr const char* kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
constexpr const char* kPaths[] = {"/api/orders", "/api/customers", "/api/products",
                                  "/health",     "/api/invoices",  "/api/search"};
constexpr const char* kHosts[] = {"api-1", "api-2", "api-3"};

void civil(std::int64_t days, int& y, unsigned& m, unsigned& d) {
  // Days since 1970-01-01 to a civil date.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe) + static_cast<int>(era) * 400 + (m <= 2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  Rng rng{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
  // 2026-01-01T00:00:00Z in 100 ns ticks since 1970, and two hours spread over the events.
  const std::int64_t start_ticks = 1'767'225'600LL * 10'000'000LL;
  const std::uint64_t span_ticks = 2ull * 3600 * 10'000'000;
  const std::uint64_t step = count > 0 ? span_ticks / count : 0;
  std::string line;
  line.reserve(1024);
  std::string out;
  out.reserve(1 << 20);
  char buf[512];
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int64_t t =
        start_ticks + static_cast<std::int64_t>(i * step + rng.below(step ? step : 1));
    const std::int64_t secs = t / 10'000'000;
    const int frac = static_cast<int>(t % 10'000'000);
    int y;
    unsigned mo, d;
    civil(secs / 86400, y, mo, d);
    const int sod = static_cast<int>(secs % 86400);

    const std::uint64_t roll = rng.below(1000);
    const bool server_error = roll < 30;               // 3%: 500 or 503, logged as errors
    const bool other_error = roll >= 30 && roll < 50;  // 2% more errors below 500
    const bool warning = roll >= 50 && roll < 120;
    const int status = server_error  ? (rng.below(2) ? 500 : 503)
                       : other_error ? 400 + static_cast<int>(rng.below(5))
                       : warning     ? 404
                                     : (rng.below(10) ? 200 : 201);
    const char* level = (server_error || other_error) ? "Error" : warning ? "Warning" : nullptr;
    const char* method = kMethods[rng.below(6)];
    const char* path = kPaths[rng.below(6)];
    const std::uint64_t id = rng.below(100000);
    const std::uint64_t elapsed_us = 200 + rng.below(server_error ? 5'000'000 : 400'000);

    line.clear();
    std::snprintf(buf, sizeof buf,
                  "{\"@t\":\"%04d-%02u-%02uT%02d:%02d:%02d.%07dZ\","
                  "\"@mt\":\"{Method} {Path} -> {StatusCode} in {Elapsed} ms\",",
                  y, mo, d, sod / 3600, sod / 60 % 60, sod % 60, frac);
    line += buf;
    // Information is the level of an event without `@l`.
    if (level != nullptr) {
      std::snprintf(buf, sizeof buf, "\"@l\":\"%s\",", level);
      line += buf;
    }
    std::snprintf(buf, sizeof buf,
                  "\"Method\":\"%s\",\"Path\":\"%s/%" PRIu64
                  "\",\"StatusCode\":%d,"
                  "\"Elapsed\":%" PRIu64 ".%03" PRIu64 ",",
                  method, path, id, status, elapsed_us / 1000, elapsed_us % 1000);
    line += buf;
    std::snprintf(buf, sizeof buf,
                  "\"Request\":{\"Host\":\"%s\",\"Client\":{\"Ip\":\"10.%u.%u.%u\"}}",
                  kHosts[rng.below(3)], static_cast<unsigned>(rng.below(256)),
                  static_cast<unsigned>(rng.below(256)), static_cast<unsigned>(rng.below(256)));
    line += buf;
    if (server_error || other_error) {
      std::snprintf(buf, sizeof buf,
                    ",\"@x\":\"System.InvalidOperationException: The request could not be "
                    "completed (%d)\"",
                    status);
      line += buf;
    }
    line += "}\n";
    out += line;
    if (out.size() >= (1 << 20) - 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
