// The metric series searches through `oskeltl exec`: generated metric samples, part of them
// coalesced into column spans, answer the dimension search with the leaf paths of the samples
// (less the metric paths their "@d" declares), computed here from the samples themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/columns/read/dimension/accessor_text.h"
#include "oskel/value/json/read_complete.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using namespace testing;

// Fills a temporary store with two batches of generated samples, coalescing after the first, and
// reads the records back as JSON text. The expected dimensions are worked out from those texts:
// leaf paths are collected, then the ones covered by a declared metric are dropped. The same store
// then answers the dimension search, and the two results are compared as sets of accessor texts,
// so row order plays no part. Each statement is its own utility run, so the steps share only the
// store on disk.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

using Path = std::vector<std::string>;

// Walks depth first with one shared `path`, pushed before and popped after each member, so the
// caller gets it back unchanged. Anything but an object counts as a leaf, arrays included, and an
// empty nested object adds nothing. For example {"a":{"b":1,"c":[2]}} gives [a,b] and [a,c].
void leaves(const value::Value& object, Path& path, bool top, std::set<Path>& out) {
  for (const value::Member& m : object.as_members()) {
    const std::string name(m.name.as_str());
    // Only the outermost "@d" is skipped; a nested member of that name is walked like any other.
    if (top && name == "@d") continue;
    path.push_back(name);
    if (m.value.is_object()) {
      leaves(m.value, path, false, out);
    } else {
      out.insert(path);
    }
    path.pop_back();
  }
}

// Always returns at least one component: "a.b" gives [a,b], "a." gives [a,""] and "" gives [""].
Path split_at_dots(const std::string& name) {
  Path out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = name.find('.', from);
    out.push_back(name.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return out;
    from = dot + 1;
  }
}

// The dimensions of the samples: every leaf path that is neither a metric path nor below one.
std::set<std::string> expected_dimensions(const std::vector<std::string>& records) {
  std::set<Path> all;
  std::set<Path> metrics;
  for (const std::string& r : records) {
    auto v = value::parse_json_bytes(r);
    EXPECT_TRUE(v) << r;
    // EXPECT_TRUE records the failure but carries on, so this keeps an unparsed record from being
    // dereferenced.
    if (!v) continue;
    Path path;
    leaves(*v, path, true, all);
    for (const value::Member& m : v->as_members()) {
      if (m.name.as_str() != "@d" || !m.value.is_object()) continue;
      for (const value::Member& d : m.value.as_members()) {
        // Metric names are dotted text while leaves are component lists; splitting makes the two
        // comparable.
        metrics.insert(split_at_dots(std::string(d.name.as_str())));
      }
    }
  }
  std::set<std::string> out;
  for (const Path& p : all) {
    bool metric = false;
    // Tries each prefix, shortest first. With metric [m,cpu], the leaf [m,cpu,p99] is dropped at n
    // = 2, while [m,cpux] stays because components are compared whole.
    for (std::size_t n = 1; n <= p.size() && !metric; ++n) {
      metric = metrics.contains(Path(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    if (!metric) out.insert(columns::path_accessor_text(p));
  }
  return out;
}

UtilityRun exec(const TempDir& t, const std::string& statement) {
  return run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, t.path());
}

TEST(SeriesSearchExec, DimensionsOfGeneratedSamplesInSpansAndBuffers) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const UtilityRun first = run_utility({"generate", "s.oskel", "-o", "series", "-s",
                                        "2024-01-01T00:00:00Z", "-e", "2024-01-01T01:00:00Z",
                                        "-c", "120"},
                                       {}, t.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // Must run between the two generate calls, so that the second batch is written after coalescing.
  ASSERT_EQ(exec(t, "exec sp_force_coalesce_all()").status, 0);
  const UtilityRun second = run_utility({"generate", "s.oskel", "-o", "series", "-s",
                                         "2024-01-02T00:00:00Z", "-e", "2024-01-02T01:00:00Z",
                                         "-c", "80"},
                                        {}, t.path());
  ASSERT_EQ(second.status, 0) << second.err;

  const UtilityRun records = exec(t, "select tojson(this()) from series");
  ASSERT_EQ(records.status, 0) << records.err;
  std::vector<std::string> texts;
  for (const std::string& line : output_lines(records.out)) {
    // Each row is the record's JSON text as a string value.
    auto s = value::parse_json_bytes(line);
    ASSERT_TRUE(s && s->is_string()) << line;
    texts.emplace_back(s->as_str());
  }
  // 120 samples from the first batch plus 80 from the second.
  ASSERT_EQ(texts.size(), 200u);
  const std::set<std::string> expected = expected_dimensions(texts);
  // Without this, two empty sets would compare equal and prove nothing.
  ASSERT_FALSE(expected.empty());

  const UtilityRun found = exec(t, "exec sp_kiv_dimension_search('series', null, 100000)");
  ASSERT_EQ(found.status, 0) << found.err;
  std::set<std::string> answered;
  for (const std::string& line : output_lines(found.out)) {
    auto s = value::parse_json_bytes(line);
    ASSERT_TRUE(s && s->is_string()) << line;
    answered.emplace(s->as_str());
  }
  EXPECT_EQ(answered, expected);

  const UtilityRun limited = exec(t, "exec sp_kiv_dimension_search('series', null, 3)");
  ASSERT_EQ(limited.status, 0) << limited.err;
  // The count alone is checked, which leaves open which dimensions a limited search picks.
  EXPECT_EQ(output_lines(limited.out).size(), std::min<std::size_t>(3, expected.size()));
}

}  // namespace
}  // namespace oskel::tl
