// A CLEF file ingested into a store and exported again gives back every event: the same count,
// the same "@t" instant, every other member equal as JSON (top-level order is not kept).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "oskel/tl/clef/clef_time.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using value::Value;

// One event line: its instant in ticks and the compact JSON of the rest (members in name order).
std::pair<std::uint64_t, std::string> event_key(const std::string& line) {
  auto parsed = value::parse_json_bytes(line);
  EXPECT_TRUE(parsed) << line;
  if (!parsed) return {};
  const Value& doc = *parsed;
  std::uint64_t ticks = 0;
  std::string rest = "{";
  for (const value::Member& m : doc.as_members()) {
    if (m.name.as_str() == "@t") {
      auto at = parse_clef_date_time(m.value.as_str());
      EXPECT_TRUE(at) << line;
      if (at) ticks = instant_to_ticks(*at).value_or(0);
      continue;
    }
    rest += value::write_json_string(Value::string(m.name.as_str())) + ":" +
            value::write_json_string(m.value) + ",";
  }
  rest += "}";
  return {ticks, rest};
}

std::vector<std::pair<std::uint64_t, std::string>> events_of(const std::string& text) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(event_key(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClefRoundTrip, IngestThenExportGivesBackEveryEvent) {
  testing::TempDir t;
  static constexpr const char* kOffsets[] = {"Z", "+10:00", "-05:30", "+00:00"};
  std::string file;
  // 1,200 events 97 s apart: more than a day, so ingest coalesces on the way.
  for (int i = 0; i < 1200; ++i) {
    const int seconds = i * 97;
    const int day = 2 + seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
              s = seconds % 60;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-01-%02dT%02d:%02d:%02d.%07d", day, h, m, s,
                  (i * 7919) % 10000000);
    std::string line = std::string("{\"@t\":\"") + stamp + kOffsets[i % 4] + "\"";
    line +=
        ",\"@mt\":\"User {Name} did {@Thing} \xC3\xA9\xE4\xB8\xAD\",\"@m\":\"q \\\"x\\\" \\\\ "
        "b\\nl\\u0001\"";
    line += std::string(",\"@l\":\"") + (i % 3 == 0 ? "Error" : "Information") + "\"";
    line += ",\"@i\":\"a1b2c3d4\",\"@r\":[\"1.5\"],\"@tr\":\"0af7651916cd43dd8448eb211c80319c\"";
    line +=
        ",\"@sp\":\"b7ad6b7169203331\",\"@ps\":\"00f067aa0ba902b7\",\"@st\":\"2024-01-01T00:00:"
        "00Z\"";
    line += ",\"@ra\":{\"service.name\":\"svc\"},\"@@odd\":\"escaped @ name\"";
    line +=
        ",\"Name\":\"Zo\xC3\xAB "
        "\xF0\x9F\x98\x80\",\"n\":-9223372036854775808,\"u\":18446744073709551615";
    line +=
        ",\"d\":123456.789,\"small\":0.001,\"nested\":{\"a\":[1,{\"b\":null}],\"e\":{}},\"flag\":"
        "true,\"empty\":\"\"";
    if (i % 5 == 0) line += ",\"@x\":\"System.Exception: boom\\n   at X\"";
    line += "}\n";
    file += line;
  }
  {
    std::ofstream out(t.path() / "events.clef", std::ios::binary);
    out << file;
  }
  ASSERT_EQ(testing::run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const auto ingested =
      testing::run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, t.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  const auto exported = testing::run_utility({"export", "s.oskel"}, {}, t.path());
  ASSERT_EQ(exported.status, 0) << exported.err;

  const auto in = events_of(file);
  const auto out = events_of(exported.out);
  ASSERT_EQ(in.size(), 1200u);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].first, in[i].first) << i;
    EXPECT_EQ(out[i].second, in[i].second) << i;
    if (::testing::Test::HasFailure()) break;
  }
}

// An export ingests back: instants after the year 9999 (written with a signed expanded year)
// and numbers of any magnitude, and the second export is the first one again.
TEST(ClefRoundTrip, AnExportIngestsBackWithExpandedYearsAndLargeNumbers) {
  testing::TempDir t;
  const std::string file =
      "{\"@t\":\"9999-12-31T23:59:59-23:59\",\"@mt\":\"late\"}\n"
      "{\"@t\":\"+10001-02-03T04:05:06.5Z\",\"@mt\":\"later\"}\n"
      "{\"@t\":\"2026-01-01T00:00:00Z\",\"n\":18446744073709551616,\"m\":[1e16,-2.5E-8,1e300]}\n";
  {
    std::ofstream out(t.path() / "events.clef", std::ios::binary);
    out << file;
  }
  for (const char* store : {"one.oskel", "two.oskel"}) {
    ASSERT_EQ(testing::run_utility({"init", store}, {}, t.path()).status, 0);
  }
  const auto first_in =
      testing::run_utility({"ingest", "one.oskel", "-i", "events.clef"}, {}, t.path());
  ASSERT_EQ(first_in.status, 0) << first_in.err;
  const auto first_out = testing::run_utility({"export", "one.oskel"}, {}, t.path());
  ASSERT_EQ(first_out.status, 0) << first_out.err;
  EXPECT_NE(first_out.out.find("\"@t\":\"+10000-01-01T23:58:59+00:00\""), std::string::npos)
      << first_out.out;
  EXPECT_NE(first_out.out.find("\"n\":18446744073709551616"), std::string::npos) << first_out.out;
  {
    std::ofstream out(t.path() / "exported.clef", std::ios::binary);
    out << first_out.out;
  }
  const auto second_in =
      testing::run_utility({"ingest", "two.oskel", "-i", "exported.clef"}, {}, t.path());
  ASSERT_EQ(second_in.status, 0) << second_in.err;
  const auto second_out = testing::run_utility({"export", "two.oskel"}, {}, t.path());
  ASSERT_EQ(second_out.status, 0) << second_out.err;
  EXPECT_EQ(events_of(second_out.out), events_of(first_out.out));
  EXPECT_EQ(events_of(first_out.out).size(), 3u);
  // The instants are those of the original lines.
  std::vector<std::uint64_t> original, exported;
  for (const auto& e : events_of(file)) original.push_back(e.first);
  for (const auto& e : events_of(first_out.out)) exported.push_back(e.first);
  EXPECT_EQ(exported, original);
}

// Events of one instant ingested by separate runs (each run coalesces the store at its end) are
// all kept: a later event never takes the key of one an earlier run stored.
TEST(ClefRoundTrip, EventsOfOneInstantIngestedBySeparateRunsAreAllKept) {
  testing::TempDir t;
  ASSERT_EQ(testing::run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const char* kMessages[] = {"first", "second", "third"};
  for (const char* message : kMessages) {
    {
      std::ofstream out(t.path() / "one.clef", std::ios::binary | std::ios::trunc);
      out << "{\"@t\":\"2026-06-01T00:03:31Z\",\"@mt\":\"" << message << "\"}\n";
    }
    const auto ingested =
        testing::run_utility({"ingest", "s.oskel", "-i", "one.clef"}, {}, t.path());
    ASSERT_EQ(ingested.status, 0) << ingested.err;
  }
  const auto exported = testing::run_utility({"export", "s.oskel"}, {}, t.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  for (const char* message : kMessages) {
    EXPECT_NE(exported.out.find(std::string("\"@mt\":\"") + message + "\""), std::string::npos)
        << message << " is missing from:\n"
        << exported.out;
  }
  const auto counted = testing::run_utility(
      {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "3\n");
}

}  // namespace
}  // namespace oskel::tl
