// The metric series through the library's exports alone: a host writes samples into `series`
// in many transactions over several hours, and its reductions and rows answer the same before
// coalescing, with the older samples coalesced into column spans and the last 900 seconds left in
// ingest buffers, and after every tick is coalesced; each answer is checked against a plain loop
// over the samples.

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exports_library.h"
#include "oskel.h"

namespace oskel::c {
namespace {

using Library = ExportsLibrary;

// 100-nanosecond ticks of 2024-05-01T00:00:00Z since 0001-01-01.
constexpr std::uint64_t kStart = 0x08dc696eeb3c8000ull;
constexpr std::uint64_t kSecond = 10'000'000;
// The samples cover six hours from kStart.
constexpr std::uint64_t kSpan = 6 * 3600 * kSecond;
// What `sp_coalesce_next` leaves in ingest buffers: the samples of the last 900 seconds.
constexpr std::uint64_t kLeftInBuffers = 900 * kSecond;

// The current time in the same 100-nanosecond ticks.
std::uint64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::uint64_t kUnixEpoch = 621'355'968'000'000'000ull;
  return kUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * kSecond +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

struct Sample {
  std::uint64_t time = 0;
  std::string text;
  std::int64_t m = 0;
  std::string k;
};

// `count` samples spread over six hours: a metric `m`, a label `k` of three values, a member that
// turns from a number to a text half way, and a definition under "@d".
std::vector<Sample> generate(int count) {
  std::vector<Sample> out;
  const std::uint64_t step = kSpan / static_cast<std::uint64_t>(count);
  for (int i = 0; i < count; ++i) {
    Sample s;
    s.time = kStart + static_cast<std::uint64_t>(i) * step;
    s.m = (i * 37) % 1001 - 300;
    s.k = "host" + std::to_string(i % 3);
    const std::string v = i < count / 2 ? std::to_string(i) : "\"v" + std::to_string(i) + "\"";
    s.text =
        "{\"@d\":{\"m\":{\"kind\":\"gauge\",\"unit\":\"ms\",\"description\":\"latency\"}},"
        "\"m\":" +
        std::to_string(s.m) + ",\"k\":\"" + s.k + "\",\"v\":" + v + "}";
    out.push_back(std::move(s));
  }
  return out;
}

class SeriesExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    char dir[] = "/tmp/oskelc_series_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string path = dir_ + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 2;
    // The coalescing delay puts the high watermark of `sp_coalesce_next` 900 seconds before the
    // end of the samples (a few seconds later by the time the test takes to get there).
    limits.coalesce_time_ms = (now_ticks() - (kStart + kSpan - kLeftInBuffers)) / 10'000;
    ASSERT_EQ(lib_.store_open(Library::bytes(path), path.size(), &limits, &store_), 0u)
        << lib_.last_message();
  }
  void TearDown() override {
    if (store_ != nullptr) EXPECT_EQ(lib_.store_close(store_), 0u);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the samples in transactions of `batch`.
  void write(const std::vector<Sample>& samples, std::size_t batch) {
    for (std::size_t at = 0; at < samples.size(); at += batch) {
      OskelWriter* w = nullptr;
      ASSERT_EQ(lib_.write_begin(store_, &w), 0u) << lib_.last_message();
      for (std::size_t i = at; i < samples.size() && i < at + batch; ++i) {
        uint8_t key[16];
        const OskelId id{0, samples[i].time};
        ASSERT_EQ(lib_.write_put(w, Library::bytes("series"), 6, id,
                                 Library::bytes(samples[i].text), samples[i].text.size(), key),
                  0u)
            << lib_.last_message();
      }
      ASSERT_EQ(lib_.write_commit(w), 0u) << lib_.last_message();
      ASSERT_EQ(lib_.write_end(w), 0u);
    }
  }

  // Every row, its columns' texts joined by spaces, or the error's message.
  std::vector<std::string> run(std::string_view text) {
    OskelCancellationToken* token = nullptr;
    EXPECT_EQ(lib_.cancellationtoken_create(&token), 0u);
    OskelQuery* q = nullptr;
    OskelResult r = lib_.query_begin(store_, Library::bytes(text), text.size(), token, &q);
    EXPECT_EQ(lib_.cancellationtoken_release(token), 0u);
    if (r != 0) return {"error: " + lib_.last_message()};
    std::vector<std::string> rows;
    while (true) {
      const uint8_t* row = nullptr;
      size_t len = 0;
      r = lib_.query_next(q, &row, &len);
      if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
      if (r != 0) {
        rows.push_back("error: " + lib_.last_message());
        break;
      }
      std::string line;
      for (size_t at = 0; at < len;) {
        if (!line.empty()) line += ' ';
        if (row[at] == 1) {
          line += '-';
          at += 1;
          continue;
        }
        std::uint32_t n = 0;
        std::memcpy(&n, row + at + 1, 4);
        line.append(reinterpret_cast<const char*>(row) + at + 5, n);
        at += 5 + n;
      }
      rows.push_back(std::move(line));
    }
    lib_.query_end(q);
    return rows;
  }

  Library lib_;
  std::string dir_;
  OskelStore* store_ = nullptr;
};

// count, sum, min, max, first and last of `m` over the samples a plain loop selects.
std::string expected_reductions(const std::vector<Sample>& samples) {
  if (samples.empty()) return "0 - - - - -";
  std::int64_t sum = 0, lo = samples[0].m, hi = samples[0].m;
  for (const Sample& s : samples) {
    sum += s.m;
    lo = std::min(lo, s.m);
    hi = std::max(hi, s.m);
  }
  return std::to_string(samples.size()) + " " + std::to_string(sum) + " " + std::to_string(lo) +
         " " + std::to_string(hi) + " " + std::to_string(samples.front().m) + " " +
         std::to_string(samples.back().m);
}

TEST_F(SeriesExports, ReductionsAndRowsAnswerAlikeBeforeAndAfterCoalescing) {
  const std::vector<Sample> samples = generate(6000);
  write(samples, 1000);
  const std::string all = "select count(*), sum(m), min(m), max(m), first(m), last(m) from series";
  const std::string expected = expected_reductions(samples);

  // One range of ids: the samples of the second hour.
  const std::uint64_t from = kStart + 3600 * kSecond, to = kStart + 2 * 3600 * kSecond;
  std::vector<Sample> hour;
  for (const Sample& s : samples)
    if (s.time >= from && s.time < to) hour.push_back(s);
  // The record id of a time: the time as its high half, in decimal.
  auto id_text = [](std::uint64_t t) {
    unsigned __int128 v = static_cast<unsigned __int128>(t) << 64;
    std::string d;
    while (v != 0) {
      d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    }
    return d;
  };
  const std::string ranged =
      "select m from series where id() >= " + id_text(from) + " and id() < " + id_text(to);
  // Without an order the partitions may answer in any order: compared sorted.
  std::vector<std::string> hour_rows;
  for (const Sample& s : hour) hour_rows.push_back(std::to_string(s.m));
  std::sort(hour_rows.begin(), hour_rows.end());
  auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::map<std::string, std::vector<Sample>> by_label;
  for (const Sample& s : samples) by_label[s.k].push_back(s);

  auto check = [&](std::string_view phase) {
    EXPECT_EQ(run(all), std::vector<std::string>{expected}) << phase;
    EXPECT_EQ(sorted(run(ranged)), hour_rows) << phase;
    for (const auto& [label, list] : by_label) {
      EXPECT_EQ(run("select count(*), sum(m), min(m), max(m), first(m), last(m) from series "
                    "where k = '" +
                    label + "'"),
                std::vector<std::string>{expected_reductions(list)})
          << phase << " " << label;
    }
    // The same reductions grouped by the label, computed partition by partition.
    std::vector<std::string> grouped;
    for (const auto& [label, list] : by_label)
      grouped.push_back("\"" + label + "\" " + expected_reductions(list));
    EXPECT_EQ(sorted(run("select k, count(*), sum(m), min(m), max(m), first(m), last(m) from "
                         "series group by k")),
              grouped)
        << phase;
    EXPECT_EQ(run("select count(v) from series where v = 'v5999'"), std::vector<std::string>{"1"})
        << phase;
  };
  auto span_files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      n += e.path().extension() == ".cols";
    return n;
  };
  check("in ingest buffers");

  // One step coalesces every due tick, the next finds nothing more to do.
  int steps = 0;
  for (;; ++steps) {
    const std::vector<std::string> more = run("exec sp_coalesce_next()");
    ASSERT_EQ(more.size(), 1u) << testing::PrintToString(more);
    ASSERT_TRUE(more[0] == "true" || more[0] == "false") << more[0];
    if (more[0] == "false") break;
    ASSERT_LT(steps, 20);
  }
  EXPECT_GE(steps, 1);
  EXPECT_GE(span_files(), 1);
  // The buffers left hold the ticks of the last 900 seconds (less the few seconds the watermark
  // moved on while the test ran, rounded down to a tick), the spans all the others.
  const std::vector<std::string> buffered_ticks =
      run("select count(*) from sys_ticks where column_buffer_bytes > 0");
  const std::vector<std::string> span_ticks =
      run("select count(*) from sys_ticks where columnar_bytes > 0");
  ASSERT_EQ(buffered_ticks.size(), 1u);
  ASSERT_EQ(span_ticks.size(), 1u);
  // 900 seconds are 30 ticks of 30 seconds; a minute's drift of the watermark takes two.
  EXPECT_GE(std::stoi(buffered_ticks[0]), 28) << buffered_ticks[0];
  EXPECT_LE(std::stoi(buffered_ticks[0]), 31) << buffered_ticks[0];
  EXPECT_GE(std::stoi(span_ticks[0]), 680) << span_ticks[0];
  check("in column spans and ingest buffers");

  EXPECT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  EXPECT_GE(span_files(), 1);
  EXPECT_EQ(run("select count(*) from sys_ticks where column_buffer_bytes > 0"),
            std::vector<std::string>{"0"});
  check("in column spans");
}

// The event stream and the metric series number the records of one timestamp themselves, in the
// id's low half: an id that sets it is the host's mistake, refused as such, and the writer goes
// on with its transaction as if the put had not been made.
TEST_F(SeriesExports, AnIdWithALowHalfIsRefusedAndTheWriterAndItsTransactionStayUsable) {
  const std::string sample = "{\"m\":1,\"k\":\"a\"}";
  for (const std::string object : {"stream", "series"}) {
    SCOPED_TRACE(object);
    OskelWriter* w = nullptr;
    ASSERT_EQ(lib_.write_begin(store_, &w), 0u) << lib_.last_message();
    uint8_t key[16];
    auto put = [&](OskelId id) {
      return lib_.write_put(w, Library::bytes(object), object.size(), id, Library::bytes(sample),
                            sample.size(), key);
    };
    ASSERT_EQ(put(OskelId{0, kStart}), 0u) << lib_.last_message();
    const OskelResult refused = put(OskelId{5, kStart + kSecond});
    EXPECT_EQ(OSKEL_RESULT_KIND(refused), OSKEL_ARGUMENT_OUT_OF_RANGE) << lib_.last_message();
    const std::string message = lib_.last_message();
    EXPECT_NE(message.find("low half is 0"), std::string::npos) << message;
    EXPECT_NE(message.find("high half is the timestamp"), std::string::npos) << message;
    ASSERT_EQ(put(OskelId{0, kStart + 2 * kSecond}), 0u) << lib_.last_message();
    ASSERT_EQ(lib_.write_commit(w), 0u) << lib_.last_message();
    ASSERT_EQ(lib_.write_end(w), 0u);
    EXPECT_EQ(run("select count(*) from " + object), std::vector<std::string>{"2"});
  }
}

// Records written one a second from kStart, each with its text.
std::vector<Sample> samples_of(const std::vector<std::string>& texts) {
  std::vector<Sample> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Sample s;
    s.time = kStart + i * kSecond;
    s.text = texts[i];
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> sorted_rows(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Empty objects and arrays, at the top and nested, read back as written from ingest buffers and
// from column spans alike.
TEST_F(SeriesExports, EmptyObjectsAndArraysReadBackAlikeBeforeAndAfterCoalescing) {
  const std::vector<std::string> texts = {
      "{}", R"({"a":{}})", R"({"a":[]})", R"({"b":1})", "{}", R"({"a":{"c":{}},"b":2})",
      R"({"a":[{}],"d":[]})"};
  write(samples_of(texts), texts.size());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < texts.size(); ++i) expected.push_back(std::to_string(i) + " " + texts[i]);
  const std::string rows = "select (timestamp(id()) - " + std::to_string(kStart) + ") / " +
                           std::to_string(kSecond) + ", this() from series";
  const std::vector<std::string> counted{std::to_string(texts.size())};
  auto check = [&](std::string_view phase) {
    EXPECT_EQ(sorted_rows(run(rows)), expected) << phase;
    EXPECT_EQ(run("select count(*) from series"), counted) << phase;
    EXPECT_EQ(run("select count(this()) from series"), counted) << phase;
    EXPECT_EQ(sorted_rows(run("select tojson(this()) from series where b = 2")),
              std::vector<std::string>{R"("{\"a\":{\"c\":{}},\"b\":2}")"})
        << phase;
  };
  check("in ingest buffers");
  ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(run("select count(*) from sys_ticks where column_buffer_bytes > 0"),
            std::vector<std::string>{"0"});
  check("in column spans");
}

// An empty text is found in every text, and an empty text holds no other: a column span's
// dictionary holding the empty text answers as the buffers do.
TEST_F(SeriesExports, EmptyTextsAreSearchedAsAnyOther) {
  const std::vector<std::string> values = {"", "abc", "b", "", "xbx"};
  std::vector<std::string> texts;
  // `t` is empty in every record: a dictionary whose text has no bytes at all.
  for (const std::string& v : values) texts.push_back("{\"s\":\"" + v + "\",\"t\":\"\"}");
  write(samples_of(texts), texts.size());
  const std::vector<std::string> needles = {"", "b", "abc", "zz", "B"};
  auto expected_count = [&](const std::string& needle, bool ci) {
    int n = 0;
    for (const std::string& v : values) {
      std::string h = v, p = needle;
      if (ci) {
        for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      n += h.find(p) != std::string::npos;
    }
    return std::to_string(n);
  };
  auto check = [&](std::string_view phase) {
    for (const std::string& needle : needles) {
      for (const bool ci : {false, true}) {
        const std::string fn = ci ? "contains_ci" : "contains";
        EXPECT_EQ(run("select count(*) from series where " + fn + "(s, '" + needle + "')"),
                  std::vector<std::string>{expected_count(needle, ci)})
            << phase << " " << fn << " '" << needle << "'";
        EXPECT_EQ(run("select count(*) from series where " + fn + "('" + needle + "', s)"),
                  std::vector<std::string>{std::to_string(std::count_if(
                      values.begin(), values.end(), [&](const std::string& v) {
                        std::string h = needle, p = v;
                        if (ci) {
                          for (char& c : h)
                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                          for (char& c : p)
                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        }
                        return h.find(p) != std::string::npos;
                      }))})
            << phase << " " << fn << " '" << needle << "' as the text";
        EXPECT_EQ(run("select count(*) from series where " + fn + "(t, '" + needle + "')"),
                  std::vector<std::string>{needle.empty() ? std::to_string(values.size()) : "0"})
            << phase << " " << fn << " '" << needle << "' in empty texts";
        EXPECT_EQ(run("select count(*) from series where " + fn + "(t, s)"),
                  std::vector<std::string>{std::to_string(
                      std::count(values.begin(), values.end(), std::string()))})
            << phase << " " << fn << " of each record's text in an empty one";
      }
    }
  };
  check("in ingest buffers");
  ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  check("in column spans");
}

// Forced coalescing of a series that holds column spans and no buffer leaves later points
// writable, and they are coalesced in turn.
TEST_F(SeriesExports, RepeatedForcedCoalescingKeepsTheSeriesWritable) {
  std::vector<Sample> samples = generate(60);
  write(samples, 60);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""}) << round;
  }
  // Later points, written after three forced runs (the last two with nothing buffered).
  std::vector<Sample> later = generate(60);
  for (Sample& s : later) s.time += kSpan;
  write(later, 60);
  ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  std::vector<Sample> last = generate(6);
  for (Sample& s : last) s.time += 2 * kSpan;
  write(last, 6);
  samples.insert(samples.end(), later.begin(), later.end());
  samples.insert(samples.end(), last.begin(), last.end());
  EXPECT_EQ(run("select count(*), sum(m), min(m), max(m), first(m), last(m) from series"),
            std::vector<std::string>{expected_reductions(samples)});
}

// Numbers that fit neither a decimal nor a 128-bit integer compare by their value with every
// other number, in ingest buffers and in column spans.
TEST_F(SeriesExports, NumbersBeyondDecimalsCompareByTheirValue) {
  // In the stored form the writer takes (no exponent): -1.5e300 and 1.5e300, -1e30, 2.5e-40 and
  // 100 plus 1e-30 (too many fraction digits for a decimal), beside decimals and an integer of
  // 33 digits (128 bits, no decimal).
  const std::string e300(299, '0');
  const std::vector<std::string> numbers = {"-15" + e300,
                                            "15" + e300,
                                            "-5",
                                            "0",
                                            "7",
                                            "100.000000000000000000000000000001",
                                            "-1" + std::string(30, '0'),
                                            "0." + std::string(39, '0') + "25",
                                            "123456789012345678901234567890123"};
  std::vector<std::string> texts;
  for (const std::string& n : numbers) texts.push_back("{\"n\":" + n + "}");
  write(samples_of(texts), texts.size());
  std::vector<std::pair<long double, std::string>> by_value;
  for (const std::string& n : numbers) by_value.emplace_back(std::strtold(n.c_str(), nullptr), n);
  std::sort(by_value.begin(), by_value.end());
  std::vector<std::string> ordered;
  for (const auto& [v, n] : by_value) ordered.push_back(n);
  auto count_where = [&](auto keep) {
    return std::to_string(std::count_if(by_value.begin(), by_value.end(),
                                        [&](const auto& p) { return keep(p.first); }));
  };
  auto check = [&](std::string_view phase) {
    EXPECT_EQ(run("select n from series order by n"), ordered) << phase;
    EXPECT_EQ(run("select count(*) from series where n < 0"),
              std::vector<std::string>{count_where([](long double v) { return v < 0; })})
        << phase;
    EXPECT_EQ(run("select count(*) from series where n > 10"),
              std::vector<std::string>{count_where([](long double v) { return v > 10; })})
        << phase;
    // A bound that is itself a number text.
    EXPECT_EQ(run("select count(*) from series where n > -6 and n < 1" + std::string(30, '0') +
                  ".5"),
              std::vector<std::string>{
                  count_where([](long double v) { return v > -6 && v < 1e30L; })})
        << phase;
    EXPECT_EQ(run("select min(n), max(n) from series"),
              std::vector<std::string>{ordered.front() + " " + ordered.back()})
        << phase;
  };
  check("in ingest buffers");
  ASSERT_EQ(run("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  check("in column spans");
}

}  // namespace
}  // namespace oskel::c
