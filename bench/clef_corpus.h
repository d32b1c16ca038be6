#pragma once

// The contiguous corpus of generated CLEF lines that the JSON benchmarks share, so that every
// figure of ours and of the comparison library is measured on the same bytes.

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifndef OSKEL_BENCH_CORPUS_LINES_ENV
#define OSKEL_BENCH_CORPUS_LINES_ENV "OSKEL_BENCH_JSON_LINES"
#endif

namespace {

// CLEF event lines as an application logs them: timestamp, message template, level, a handful of
// typed properties, now and then an exception with escapes and a nested object.
//
// The lines lie one after another in one buffer (separated by a newline, as in a CLEF file), so
// that neither side pays for scattered heap lines; the buffer ends with zero padding (the
// comparison library reads past the end of its input in blocks). The variable named by
// OSKEL_BENCH_CORPUS_LINES_ENV (defined before this header is included) sets the number of lines
// (default 1,000,000).
struct Corpus {
  std::string buffer;
  std::vector<std::string_view> lines;
  size_t bytes = 0;  // bytes of JSON text (newlines not counted)
};

size_t corpus_line_count() {
  if (const char* e = std::getenv(OSKEL_BENCH_CORPUS_LINES_ENV)) {
    const long n = std::atol(e);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1000000;
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(17);
    const char* levels[] = {"Information", "Debug", "Warning", "Error"};
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    const char* paths[] = {"/api/orders", "/api/customers/search", "/health", "/api/orders/items",
                           "/login"};
    const char* users[] = {"alice", "bob", "carol.smith@example.com", "dave", "\u00c8ve"};
    const size_t count = corpus_line_count();
    std::vector<size_t> ends;
    ends.reserve(count);
    out.buffer.reserve(count * 240);
    std::string l;
    for (size_t i = 0; i < count; ++i) {
      l = "{\"@t\":\"2024-05-";
      l += std::to_string(10 + rng() % 20) + "T" + std::to_string(10 + rng() % 13) + ":" +
           std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + "." +
           std::to_string(1000000 + rng() % 9000000) + "Z\"";
      l += ",\"@mt\":\"HTTP {RequestMethod} {RequestPath} responded {StatusCode} in "
           "{Elapsed:0.0000} ms\"";
      l += ",\"@l\":\"" + std::string(levels[rng() % 4]) + "\"";
      l += ",\"RequestMethod\":\"" + std::string(methods[rng() % 4]) + "\"";
      l += ",\"RequestPath\":\"" + std::string(paths[rng() % 5]) + "/" +
           std::to_string(rng() % 100000) + "\"";
      l += ",\"StatusCode\":" + std::to_string(rng() % 2 ? 200 : 404);
      l += ",\"Elapsed\":" + std::to_string(rng() % 1000) + "." +
           std::to_string(1000 + rng() % 9000);
      l += ",\"User\":\"" + std::string(users[rng() % 5]) + "\"";
      l += ",\"SourceContext\":\"Serilog.AspNetCore.RequestLoggingMiddleware\"";
      l += ",\"RequestId\":\"0HMQ" + std::to_string(100000000 + rng() % 900000000) + ":0000000" +
           std::to_string(rng() % 10) + "\"";
      l += ",\"ConnectionId\":\"0HMQ" + std::to_string(100000000 + rng() % 900000000) + "\"";
      l += ",\"ThreadId\":" + std::to_string(rng() % 64);
      l += ",\"Application\":\"Orders\",\"MachineName\":\"web-0" + std::to_string(rng() % 9) + "\"";
      if (rng() % 8 == 0) {
        l += ",\"@x\":\"System.InvalidOperationException: Sequence contains no elements\\r\\n   at "
             "System.Linq.ThrowHelper.ThrowNoElementsException()\\r\\n   at "
             "Orders.Api.Handle(\\\"x\\\")\"";
        l += ",\"Scope\":{\"Tags\":[\"a\",\"b\",\"c\"],\"Retry\":" + std::to_string(rng() % 5) +
             ",\"Ok\":false,\"Parent\":null}";
      }
      l += "}";
      out.bytes += l.size();
      out.buffer += l;
      ends.push_back(out.buffer.size());
      out.buffer += '\n';
    }
    out.buffer.append(64, '\0');
    out.lines.reserve(count);
    size_t start = 0;
    for (size_t e : ends) {
      out.lines.emplace_back(out.buffer.data() + start, e - start);
      start = e + 1;
    }
    return out;
  }();
  return c;
}

// Bytes readable after the end of line `l` (the rest of the buffer, padding included).
size_t readable_after(const Corpus& c, std::string_view l) {
  return static_cast<size_t>(c.buffer.data() + c.buffer.size() - (l.data() + l.size()));
}

}  // namespace
