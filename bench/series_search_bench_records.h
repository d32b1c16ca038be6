#pragma once

// The metric series records of the series search benchmarks: labels, a resource branch, six
// metrics declared under "@d" and their values, from a fixed pseudo-random sequence (the first n
// records are the same whatever n is).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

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

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
// The peer's pass: every member name of every object of a value, depth first.
inline std::size_t visit_member_names(simdjson::ondemand::value v) {
  std::size_t names = 0;
  if (v.type() == simdjson::ondemand::json_type::object) {
    for (auto field : v.get_object()) {
      std::string_view key = field.unescaped_key();
      names += key.size() != 0;
      names += visit_member_names(field.value());
    }
  }
  return names;
}

// The same over every record, each parsed on demand.
inline std::size_t visit_member_names(simdjson::ondemand::parser& parser,
                                      const std::vector<simdjson::padded_string>& records) {
  std::size_t names = 0;
  for (const simdjson::padded_string& r : records) {
    simdjson::ondemand::document doc = parser.iterate(r);
    for (auto field : doc.get_object()) {
      std::string_view key = field.unescaped_key();
      names += key.size() != 0;
      names += visit_member_names(field.value());
    }
  }
  return names;
}
#endif

}  // namespace bench
