#pragma once

// The metric series records of the series search benchmarks: labels, a resource branch, six
// metrics declared under "@d" and their values, from a fixed pseudo-random sequence (the first n
// records are the same whatever n is).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct SeriesRecords {
  std::vector<std::string> records;
  std::size_t bytes = 0;
};

inline SeriesRecords make_series_records(std::size_t n) {
  SeriesRecords out;
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  out.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string r = "{\"@ra\":{\"service\":{\"instance\":{\"id\":\"i" +
                    std::to_string(next() % 300) + "\"},\"name\":\"checkout\"}},\"@d\":{";
    for (int m = 0; m < 6; ++m) {
      if (m) r += ",";
      r += "\"metric_" + std::to_string(m) + "_" + std::to_string(next() % 7) +
           "\":{\"kind\":\"gauge\",\"unit\":\"ms\"}";
    }
    r += "}";
    for (int m = 0; m < 6; ++m) {
      r += ",\"metric_" + std::to_string(m) + "_" + std::to_string(next() % 7) +
           "\":" + std::to_string(next() % 100000);
    }
    r += ",\"label_host\":\"h" + std::to_string(next() % 50) + "\",\"label_zone\":\"z" +
         std::to_string(next() % 5) + "\"}";
    out.bytes += r.size();
    out.records.push_back(std::move(r));
  }
  return out;
}

}  // namespace bench
