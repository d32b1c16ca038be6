// A store made by `ingest` from several MiB of generated events, queried by `exec`: the one
// coalesced span is stored well below the size of its lines, and its partitioned reads answer
// the counts the test takes over the lines themselves and, with orders and limits, what the
// serial read (`for immediate`) answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

struct Generated {
  std::string lines;
  std::uint64_t events = 0;
  std::uint64_t server_errors = 0;  // StatusCode >= 500
  std::uint64_t errors = 0;         // @l = "Error"
};

// Events of a web service over two hours, `@t` ascending: a level, a message template, a status
// code, an elapsed time and a request id of random hex that no dictionary shortens.
Generated generate(std::uint64_t count) {
  Generated g;
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto next = [&s] {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  static const char* const kLevels[] = {"Information", "Debug", "Warning", "Error"};
  static const char* const kPaths[] = {"/api/orders", "/api/customers", "/health", "/api/search"};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t ms = i * 7'200'000 / count;
    char t[64];
    std::snprintf(t, sizeof t, "2026-01-01T%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(ms / 3'600'000),
                  static_cast<unsigned long long>(ms / 60'000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    const std::uint64_t r = next();
    const char* level = kLevels[r % 4];
    const int status = (r >> 8) % 20 == 0 ? 500 + static_cast<int>((r >> 16) % 4) : 200;
    char id[40];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(next()),
                  static_cast<unsigned long long>(next()));
    g.lines += std::string(R"({"@t":")") + t + R"(","@mt":"HTTP {Path} responded {StatusCode}",)" +
               R"("@l":")" + level + R"(","Path":")" + kPaths[(r >> 24) % 4] +
               R"(","StatusCode":)" + std::to_string(status) + R"(,"Elapsed":)" +
               std::to_string((r >> 32) % 5000) + R"(,"RequestId":")" + id + "\"}\n";
    ++g.events;
    if (status >= 500) ++g.server_errors;
    if (level == std::string("Error")) ++g.errors;
  }
  return g;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(LargeSpanQueries, PartitionedReadsOfOneIngestedSpanAnswerTheLinesCounts) {
  TempDir dir;
  const Generated g = generate(24000);
  std::ofstream(dir.path() / "events.clef", std::ios::binary) << g.lines;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir.path()).status, 0);
  const auto ingested = run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, dir.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;

  std::uint64_t spans = 0;
  std::uint64_t stored = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".span") {
      ++spans;
      stored += e.file_size();
    }
  }
  EXPECT_EQ(spans, 1u);
  // The repeated members are stored once, in the span's dictionary.
  EXPECT_LT(stored, g.lines.size() * 9 / 10) << stored << " of " << g.lines.size();

  const auto exec = [&](const std::string& query) {
    const auto ran = run_utility({"exec", "s.oskel", "--plain", "-q", query}, {}, dir.path());
    EXPECT_EQ(ran.status, 0) << query << "\n" << ran.err;
    return lines_of(ran.out);
  };
  const auto one = [](std::uint64_t n) { return std::vector<std::string>{std::to_string(n)}; };
  for (const std::string& form : {std::string(), std::string(" for immediate")}) {
    SCOPED_TRACE(form.empty() ? "partitioned" : "serial");
    EXPECT_EQ(exec("select count(*) from stream" + form), one(g.events));
    EXPECT_EQ(exec("select count(*) from stream where StatusCode >= 500" + form),
              one(g.server_errors));
    EXPECT_EQ(exec("select count(*) from stream where @l = 'Error'" + form), one(g.errors));
  }
  const std::vector<std::string> ids = exec("select id() from stream for immediate");
  ASSERT_EQ(ids.size(), g.events);
  const std::vector<std::string> ordered = {
      "select RequestId from stream order by id() limit 5",
      "select RequestId from stream order by id() desc limit 5",
      "select RequestId, StatusCode from stream where StatusCode >= 500 order by id() limit 20",
      "select count(*) from stream where id() >= " + ids[3001] + " and id() < " + ids[17003],
  };
  for (const std::string& q : ordered) {
    SCOPED_TRACE(q);
    const std::vector<std::string> partitioned = exec(q);
    EXPECT_FALSE(partitioned.empty());
    EXPECT_EQ(partitioned, exec(q + " for immediate"));
  }
  EXPECT_EQ(exec(ordered.back()), one(14002));
  // A limit without an order takes any rows, but as many.
  EXPECT_EQ(exec("select RequestId from stream limit 9").size(), 9u);
}

}  // namespace
}  // namespace oskel::tl
