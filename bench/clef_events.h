#pragma once

// Deterministic compact CLEF events of a web service, shared by the generator program, the
// benchmarks and the tests that check query answers against a plain loop over the same events.
//
// `@t` ascends over two hours of active minutes from 2026-01-01T00:00:00Z; now and then a whole
// minute has no event (the hours stretch over those minutes). About 5% of the events carry `@l`
// "Error" (each with `@x`), 7% "Warning", and the rest no `@l` at all (Information). About 3%
// have a `StatusCode` of 500 or more. Each event has a message template, `Method`, `Path`,
// `StatusCode`, `Elapsed` (milliseconds with three decimals), a nested `Request` object and a
// `Tags` array of 0 to 3 distinct texts. The same count and seed always give the same bytes.
//
// The fields other than `@t` and `Tags` are drawn from the main stream exactly as before those
// two were added; the empty minutes and the tags come from a second stream of their own, so that
// every other member of an event stays what it was for the same seed.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace oskel::clef_events {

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

inline constexpr const char* kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
inline constexpr const char* kPaths[] = {"/api/orders", "/api/customers", "/api/products",
                                         "/health",     "/api/invoices",  "/api/search"};
inline constexpr const char* kHosts[] = {"api-1", "api-2", "api-3"};
inline constexpr const char* kTags[] = {"cache", "retry", "slow", "auth", "beta", "internal"};

// 2026-01-01T00:00:00Z in 100 ns ticks since 1970-01-01.
inline constexpr std::int64_t kStartUnixTicks = 1'767'225'600LL * 10'000'000LL;
// 100 ns ticks from 0001-01-01 to 1970-01-01 (the epoch of `timestamp(id())`).
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000LL;
inline constexpr std::int64_t kMinuteTicks = 600'000'000LL;
// Active minutes the events spread over.
inline constexpr std::uint64_t kActiveMinutes = 120;

struct Event {
  std::int64_t unix_ticks = 0;  // `@t` in 100 ns ticks since 1970-01-01
  const char* level = nullptr;  // "Error", "Warning" or none (Information)
  const char* method = nullptr;
  std::string path;  // with its id, as written
  int status = 0;
  std::uint64_t elapsed_us = 0;  // `Elapsed` is this in milliseconds with three decimals
  std::vector<std::string> tags;

  // `timestamp(id())` of the stored event: 100 ns ticks since 0001-01-01.
  std::int64_t id_ticks() const { return unix_ticks + kUnixEpochTicks; }
};

class Generator {
 public:
  explicit Generator(std::uint64_t count, std::uint64_t seed = 1)
      : count_(count),
        rng_{seed},
        extra_{seed ^ 0xD1B54A32D192ED03ull},
        step_(count > 0 ? span_ticks() / count : 0) {
    // Which wall-clock minute each active minute lands in: minute 0 always has events, and
    // after it about one minute in twelve is skipped.
    std::uint64_t wall = 0;
    while (minutes_.size() < kActiveMinutes) {
      if (wall == 0 || extra_.below(12) != 0) minutes_.push_back(wall);
      ++wall;
    }
  }

  static constexpr std::uint64_t span_ticks() {
    return kActiveMinutes * static_cast<std::uint64_t>(kMinuteTicks);
  }

  bool done() const { return i_ >= count_; }

  // The next event and its line (with the line feed) in `line`.
  Event next(std::string& line) {
    Event e;
    const std::uint64_t active = i_ * step_ + rng_.below(step_ ? step_ : 1);
    ++i_;
    const std::uint64_t minute = active / static_cast<std::uint64_t>(kMinuteTicks);
    e.unix_ticks = kStartUnixTicks + static_cast<std::int64_t>(minutes_[minute]) * kMinuteTicks +
                   static_cast<std::int64_t>(active % static_cast<std::uint64_t>(kMinuteTicks));
    const std::int64_t secs = e.unix_ticks / 10'000'000;
    const int frac = static_cast<int>(e.unix_ticks % 10'000'000);
    int y;
    unsigned mo, d;
    civil(secs / 86400, y, mo, d);
    const int sod = static_cast<int>(secs % 86400);

    const std::uint64_t roll = rng_.below(1000);
    const bool server_error = roll < 30;               // 3%: 500 or 503, logged as errors
    const bool other_error = roll >= 30 && roll < 50;  // 2% more errors below 500
    const bool warning = roll >= 50 && roll < 120;
    e.status = server_error  ? (rng_.below(2) ? 500 : 503)
               : other_error ? 400 + static_cast<int>(rng_.below(5))
               : warning     ? 404
                             : (rng_.below(10) ? 200 : 201);
    e.level = (server_error || other_error) ? "Error" : warning ? "Warning" : nullptr;
    e.method = kMethods[rng_.below(6)];
    const char* path = kPaths[rng_.below(6)];
    const std::uint64_t id = rng_.below(100000);
    e.path = std::string(path) + "/" + std::to_string(id);
    e.elapsed_us = 200 + rng_.below(server_error ? 5'000'000 : 400'000);

    char buf[512];
    line.clear();
    std::snprintf(buf, sizeof buf,
                  "{\"@t\":\"%04d-%02u-%02uT%02d:%02d:%02d.%07dZ\","
                  "\"@mt\":\"{Method} {Path} -> {StatusCode} in {Elapsed} ms\",",
                  y, mo, d, sod / 3600, sod / 60 % 60, sod % 60, frac);
    line += buf;
    if (e.level != nullptr) {
      std::snprintf(buf, sizeof buf, "\"@l\":\"%s\",", e.level);
      line += buf;
    }
    std::snprintf(buf, sizeof buf,
                  "\"Method\":\"%s\",\"Path\":\"%s\",\"StatusCode\":%d,"
                  "\"Elapsed\":%" PRIu64 ".%03" PRIu64 ",",
                  e.method, e.path.c_str(), e.status, e.elapsed_us / 1000, e.elapsed_us % 1000);
    line += buf;
    std::snprintf(buf, sizeof buf,
                  "\"Request\":{\"Host\":\"%s\",\"Client\":{\"Ip\":\"10.%u.%u.%u\"}}",
                  kHosts[rng_.below(3)], static_cast<unsigned>(rng_.below(256)),
                  static_cast<unsigned>(rng_.below(256)), static_cast<unsigned>(rng_.below(256)));
    line += buf;
    // Tags: 0 to 3 distinct texts.
    const std::uint64_t n_tags = extra_.below(4);
    line += ",\"Tags\":[";
    std::uint64_t taken = 0;
    while (e.tags.size() < n_tags) {
      const std::uint64_t t = extra_.below(std::size(kTags));
      if (taken & (1ull << t)) continue;
      taken |= 1ull << t;
      if (!e.tags.empty()) line += ',';
      line += '"';
      line += kTags[t];
      line += '"';
      e.tags.emplace_back(kTags[t]);
    }
    line += ']';
    if (server_error || other_error) {
      std::snprintf(buf, sizeof buf,
                    ",\"@x\":\"System.InvalidOperationException: The request could not be "
                    "completed (%d)\"",
                    e.status);
      line += buf;
    }
    line += "}\n";
    return e;
  }

 private:
  static void civil(std::int64_t days, int& y, unsigned& m, unsigned& d) {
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

  std::uint64_t count_;
  Rng rng_;
  Rng extra_;
  std::uint64_t step_;
  std::uint64_t i_ = 0;
  std::vector<std::uint64_t> minutes_;
};

// Every event of `count` and `seed`, and their lines one after another in `text`.
inline std::vector<Event> generate(std::uint64_t count, std::uint64_t seed, std::string& text) {
  Generator g(count, seed);
  std::vector<Event> out;
  out.reserve(count);
  std::string line;
  while (!g.done()) {
    out.push_back(g.next(line));
    text += line;
  }
  return out;
}

}  // namespace oskel::clef_events
