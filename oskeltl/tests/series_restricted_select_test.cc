// Restricted selects over the metric series through `oskeltl exec`: generated samples coalesced
// into column spans answer conditions on labels, timestamps and metric values with the samples
// a loop over the records (read beforehand from ingest buffers, record by record) selects; the
// spans restrict their rows on their columns ("compute restriction on …") before projecting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/value/json/read_complete.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using namespace testing;

std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

UtilityRun exec(const TempDir& t, const std::string& statement) {
  return run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, t.path());
}

// One sample as the test sees it: its timestamp, its JSON text, the instance id and its flat
// members (labels and metric values, numbers as their digits, strings without quotes).
struct Sample {
  std::uint64_t timestamp = 0;
  std::string id;  // decimal digits
  std::string text;
  std::string instance;
  std::map<std::string, std::string> members;
  std::map<std::string, bool> quoted;
};

Sample sample_of(std::uint64_t timestamp, std::string id, std::string text) {
  Sample s;
  s.timestamp = timestamp;
  s.id = std::move(id);
  s.text = std::move(text);
  static const std::regex instance(R"re("instance":\{"id":"([^"]*)"\})re");
  static const std::regex member(R"re("((?:label|metric)[0-9a-f]{6})":("([^"]*)"|([0-9]+)))re");
  std::smatch m;
  if (std::regex_search(s.text, m, instance)) s.instance = m[1];
  // Only top-level members carry these names: the declarations under "@d" are objects.
  for (auto it = std::sregex_iterator(s.text.begin(), s.text.end(), member);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& e = *it;
    const bool q = e[3].matched;
    s.members[e[1]] = q ? e[3].str() : e[4].str();
    s.quoted[e[1]] = q;
  }
  return s;
}

// Rows "timestamp, id, json-string" of `select timestamp(id()), id(), tojson(this()) …`.
std::vector<Sample> samples_of(const UtilityRun& run) {
  std::vector<Sample> out;
  for (const std::string& line : output_lines(run.out)) {
    const std::size_t comma = line.find(", ");
    const std::size_t second = comma == std::string::npos ? comma : line.find(", ", comma + 2);
    EXPECT_NE(second, std::string::npos) << line;
    if (second == std::string::npos) continue;
    auto text = value::parse_json_bytes(line.substr(second + 2));
    EXPECT_TRUE(text && text->is_string()) << line;
    if (!text || !text->is_string()) continue;
    out.push_back(sample_of(std::stoull(line.substr(0, comma)),
                            line.substr(comma + 2, second - comma - 2),
                            std::string(text->as_str())));
  }
  return out;
}

std::vector<std::string> sorted_texts(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const Sample& s : samples) out.push_back(std::to_string(s.timestamp) + " " + s.text);
  std::sort(out.begin(), out.end());
  return out;
}

// Digits of non-negative integers compared as numbers.
int compare_digits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string> number_member(const Sample& s, const std::string& name) {
  auto at = s.members.find(name);
  if (at == s.members.end() || s.quoted.at(name)) return std::nullopt;
  return at->second;
}
std::optional<std::string> string_member(const Sample& s, const std::string& name) {
  auto at = s.members.find(name);
  if (at == s.members.end() || !s.quoted.at(name)) return std::nullopt;
  return at->second;
}

struct Case {
  std::string condition;
  std::function<bool(const Sample&)> keeps;
};

TEST(SeriesRestrictedSelect, ConditionsOverColumnSpansSelectTheRowsOfALoopOverTheRecords) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const std::string rows_query = "select timestamp(id()), id(), tojson(this()) from series";
  auto generate = [&](const std::string& from, const std::string& to, const std::string& count) {
    const UtilityRun run = run_utility(
        {"generate", "s.oskel", "-o", "series", "-s", from, "-e", to, "-c", count}, {}, t.path());
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // Two generated parts, each read from ingest buffers before it is coalesced into a span.
  generate("2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z", "400");
  const std::vector<Sample> first = samples_of(exec(t, rows_query));
  ASSERT_EQ(first.size(), 400u);
  ASSERT_EQ(exec(t, "exec sp_force_coalesce_all()").status, 0);
  generate("2024-01-02T00:00:00Z", "2024-01-02T01:00:00Z", "300");
  std::vector<Sample> all = samples_of(exec(t, rows_query));
  ASSERT_EQ(all.size(), 700u);

  // Conditions built from the samples themselves: the first sample's instance, a label only
  // some samples carry, a numeric label, a metric value and timestamps inside both parts.
  std::vector<std::uint64_t> times;
  for (const Sample& s : all) times.push_back(s.timestamp);
  std::sort(times.begin(), times.end());
  const std::uint64_t t1 = times[times.size() / 4];
  const std::uint64_t t2 = times[3 * times.size() / 4];
  const Sample& s0 = all.front();
  std::string text_label, x_label, number_label, metric;
  for (const auto& [name, v] : s0.members) {
    if (name.starts_with("label") && s0.quoted.at(name) && v != "x") text_label = name;
    if (name.starts_with("label") && s0.quoted.at(name) && v == "x") x_label = name;
    if (name.starts_with("label") && !s0.quoted.at(name)) number_label = name;
    if (name.starts_with("metric") && compare_digits(v, "100") < 0 && metric.empty()) metric = name;
  }
  ASSERT_FALSE(text_label.empty() || x_label.empty() || number_label.empty() || metric.empty());
  const std::string text_value = s0.members.at(text_label);
  const std::string number_value = s0.members.at(number_label);
  const std::string metric_value = s0.members.at(metric);
  const std::string instance = s0.instance;
  std::string upper_instance = instance;
  for (char& ch : upper_instance)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::string> ids;
  for (const Sample& s : all) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return compare_digits(a, b) < 0; });
  const std::string middle_id = ids[ids.size() / 2];

  const std::vector<Case> cases = {
      {"@ra.service.instance.id = '" + instance + "'",
       [&](const Sample& s) { return s.instance == instance; }},
      {"timestamp(id()) >= " + std::to_string(t1) + " and timestamp(id()) < " + std::to_string(t2),
       [&](const Sample& s) { return s.timestamp >= t1 && s.timestamp < t2; }},
      {text_label + " = '" + text_value + "' or timestamp(id()) < " + std::to_string(t1),
       [&](const Sample& s) {
         return string_member(s, text_label) == text_value || s.timestamp < t1;
       }},
      {number_label + " > " + number_value,
       [&](const Sample& s) {
         auto n = number_member(s, number_label);
         return n && compare_digits(*n, number_value) > 0;
       }},
      {metric + " <= " + metric_value + " and " + x_label + " = 'x'",
       [&](const Sample& s) {
         auto n = number_member(s, metric);
         return n && compare_digits(*n, metric_value) <= 0 && string_member(s, x_label) == "x";
       }},
      {"not (@ra.service.instance.id = '" + instance + "') and timestamp(id()) > " +
           std::to_string(t2),
       [&](const Sample& s) { return s.instance != instance && s.timestamp > t2; }},
      {"eq_ci(@ra.service.instance.id, '" + upper_instance + "')",
       [&](const Sample& s) { return s.instance == instance; }},
      {"id() >= " + middle_id + " and " + x_label + " = 'x'",
       [&](const Sample& s) {
         return compare_digits(s.id, middle_id) >= 0 && string_member(s, x_label) == "x";
       }},
      {"id() < " + middle_id + " or " + number_label + " > " + number_value,
       [&](const Sample& s) {
         auto n = number_member(s, number_label);
         return compare_digits(s.id, middle_id) < 0 || (n && compare_digits(*n, number_value) > 0);
       }},
      {"nosuch = 1", [](const Sample&) { return false; }},
      {"nosuch = 1 or timestamp(id()) = " + std::to_string(t2),
       [&](const Sample& s) { return s.timestamp == t2; }},
  };

  auto check_all = [&](const std::string& state) {
    for (const Case& c : cases) {
      std::vector<Sample> expected;
      for (const Sample& s : all)
        if (c.keeps(s)) expected.push_back(s);
      const UtilityRun rows = exec(t, rows_query + " where " + c.condition);
      ASSERT_EQ(rows.status, 0) << c.condition << ": " << rows.err;
      EXPECT_EQ(sorted_texts(samples_of(rows)), sorted_texts(expected))
          << state << ": " << c.condition;
      const UtilityRun counted = exec(t, "select count(*) from series where " + c.condition);
      ASSERT_EQ(counted.status, 0) << c.condition << ": " << counted.err;
      EXPECT_EQ(output_lines(counted.out),
                std::vector<std::string>{std::to_string(expected.size())})
          << state << ": " << c.condition;
    }
  };

  // The first part in a span, the second in buffers; then both in spans.
  {
    // Partitions may answer in any order: the first part is the samples of its own day.
    std::uint64_t last = 0;
    for (const Sample& s : first) last = std::max(last, s.timestamp);
    std::vector<Sample> first_again;
    for (const Sample& s : all)
      if (s.timestamp <= last) first_again.push_back(s);
    const std::vector<std::string> spanned = sorted_texts(first_again);
    const std::vector<std::string> buffered = sorted_texts(first);
    std::vector<std::string> only_spanned, only_buffered;
    std::set_difference(spanned.begin(), spanned.end(), buffered.begin(), buffered.end(),
                        std::back_inserter(only_spanned));
    std::set_difference(buffered.begin(), buffered.end(), spanned.begin(), spanned.end(),
                        std::back_inserter(only_buffered));
    EXPECT_EQ(only_spanned, only_buffered);
  }
  check_all("span and buffers");
  ASSERT_EQ(exec(t, "exec sp_force_coalesce_all()").status, 0);
  check_all("two spans");

  // The rows come from the spans' own restriction, not from a filter over projected records.
  const UtilityRun analyzed =
      exec(t, "explain analyze " + rows_query + " where " + cases.front().condition);
  ASSERT_EQ(analyzed.status, 0) << analyzed.err;
  std::size_t restrictions = 0;
  for (std::size_t at = analyzed.out.find("compute restriction on"); at != std::string::npos;
       at = analyzed.out.find("compute restriction on", at + 1))
    ++restrictions;
  EXPECT_GE(restrictions, 1u);
}

}  // namespace
}  // namespace oskel::tl
