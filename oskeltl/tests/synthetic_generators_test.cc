// The synthetic document generators: the parts' cycling and hashing, the seed counter's steps,
// and the documents of both templates (their varying members and the ingest check).

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_member_texts.h"
#include "oskel/json/validate.h"
#include "oskel/tl/command/generate_command.h"
#include "oskel/tl/generators/generators.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::tl {
namespace {

std::string write_once(GeneratorPart& part) {
  std::string out;
  EXPECT_TRUE(part.write(out));
  return out;
}

std::vector<std::string> documents(GeneratorPart& generator, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(write_once(generator));
  return out;
}

// The members of a document, each name with its value's text, in document order (the
// document is compact, so a member's value starts after the first `":` of its text).
std::vector<std::pair<std::string, std::string>> members(const std::string& document) {
  EXPECT_TRUE(value::parse_json_bytes(document)) << document;
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& m : testing::top_level_members(document)) {
    const std::size_t colon = m.find("\":");
    if (m.size() < 2 || m.front() != '"' || colon == std::string::npos) {
      ADD_FAILURE() << m;
      continue;
    }
    out.emplace_back(m.substr(1, colon - 1), m.substr(colon + 2));
  }
  return out;
}

std::string member(const std::string& document, std::string_view name) {
  for (auto& [n, v] : members(document)) {
    if (n == name) return v;
  }
  ADD_FAILURE() << "no " << name << " in " << document;
  return {};
}

TEST(SyntheticGenerators, HexIdsHashConsecutiveValuesWithMurmur3) {
  // MurmurHash3 x86_32 with seed 0 of the little-endian u64 values 0 and 1.
  HexIdPart sixteen(16, 0, 1000, 0);
  EXPECT_EQ(write_once(sixteen), "63852afc53075d44");
  // The next id starts one value later, not two.
  EXPECT_EQ(write_once(sixteen).substr(0, 8), "53075d44");

  HexIdPart six(6, 0, 1000, 0);
  EXPECT_EQ(write_once(six), "63852a");

  UuidPart uuid(0, 1000, 0);
  const std::string text = write_once(uuid);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_TRUE(text.starts_with("63852afc-5307-5d44-")) << text;
  EXPECT_EQ(text[23], '-');

  // The counter wraps at the modulus: with modulus 2 the third id is the first again.
  HexIdPart two(8, 0, 2, 7);
  const std::string first = write_once(two);
  EXPECT_NE(write_once(two), first);
  EXPECT_EQ(write_once(two), first);
  // Another seed gives another block.
  HexIdPart seeded(8, 0, 2, 8);
  EXPECT_NE(write_once(seeded), first);
}

TEST(SyntheticGenerators, RangesChoicesAndRepeatsCycle) {
  RangePart one(5, 6, 5);
  EXPECT_EQ(write_once(one) + write_once(one) + write_once(one), "555");

  RangePart range(3, 6, 4);
  std::string seen;
  for (int i = 0; i < 6; ++i) seen += write_once(range);
  EXPECT_EQ(seen, "453453");

  std::vector<GeneratorPartPtr> parts;
  parts.push_back(std::make_unique<LiteralPart>("a"));
  parts.push_back(std::make_unique<LiteralPart>("b"));
  parts.push_back(std::make_unique<LiteralPart>("c"));
  ChoicePart choice(std::move(parts), 2);
  seen.clear();
  for (int i = 0; i < 4; ++i) seen += write_once(choice);
  EXPECT_EQ(seen, "cabc");

  RepeatPart repeat(std::make_unique<RangePart>(0, 10, 0), 3);
  seen.clear();
  for (int i = 0; i < 7; ++i) seen += write_once(repeat);
  EXPECT_EQ(seen, "0001112");
  RepeatPart once(std::make_unique<RangePart>(0, 10, 0), 1);
  seen.clear();
  for (int i = 0; i < 3; ++i) seen += write_once(once);
  EXPECT_EQ(seen, "012");

  EXPECT_EQ(write_once(*quoted_part(std::make_unique<LiteralPart>("x"))), "\"x\"");
  EXPECT_EQ(write_once(*named_value("label", std::make_unique<LiteralPart>("ab"),
                                    std::make_unique<LiteralPart>("1"), false)),
            "\"labelab\":1,");
  EXPECT_EQ(write_once(*metric_declaration(std::make_unique<LiteralPart>("ab"), true)),
            "\"metricab\":{\"kind\":\"Sum\"}");
}

TEST(SyntheticGenerators, EachBuildAdvancesTheSeedCounter) {
  std::uint64_t events = 0;
  for (int i = 0; i < 3; ++i) build_generator(events, "stream");
  EXPECT_EQ(events, 371'627'736u);
  EXPECT_EQ(events, 24 * kGeneratorSeedStep);
  std::uint64_t metrics = 0;
  for (int i = 0; i < 3; ++i) build_generator(metrics, "series");
  EXPECT_EQ(metrics, 48 * kGeneratorSeedStep);
  // Only the exact name chooses metric samples.
  std::uint64_t other = 0;
  build_generator(other, "Series");
  EXPECT_EQ(other, 8 * kGeneratorSeedStep);
}

TEST(SyntheticGenerators, EventDocumentsVaryAsTheirPartsCycle) {
  std::uint64_t seed = 0;
  GeneratorPartPtr generator = build_generator(seed, "stream");
  const std::vector<std::string> docs = documents(*generator, 600);

  const std::vector<std::string> order = {"@mt", "@m",  "@i",  "@l",   "@tr",  "@sp",
                                          "@st", "@ps", "@ra", "Site", "http", "net"};
  std::set<std::string> spans;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string& d = docs[i];
    ASSERT_TRUE(json::validate_ingested_json_object(d)) << d;
    std::vector<std::string> names;
    for (auto& [n, v] : members(d)) names.push_back(n);
    ASSERT_EQ(names, order) << d;
    // @i starts at 183 + (D mod 519) = 307 and runs up to 701, then back to 183.
    const std::uint64_t expected_i = 183 + (124 + i) % 519;
    EXPECT_EQ(member(d, "@i"), std::to_string(expected_i)) << i;
    EXPECT_EQ(member(d, "@sp"), member(d, "@ps")) << d;
    EXPECT_EQ(member(d, "@sp").size(), 18u);
    EXPECT_EQ(member(d, "@tr").size(), 34u);
    EXPECT_EQ(member(d, "@st").size(), 18u);
    spans.insert(member(d, "@sp"));
  }
  EXPECT_EQ(member(docs[0], "@i"), "307");
  EXPECT_EQ(member(docs[394], "@i"), "701");
  EXPECT_EQ(member(docs[395], "@i"), "183");
  EXPECT_EQ(spans.size(), 20u);

  // The trace id changes exactly every fifth event.
  std::size_t changes = 0;
  std::size_t first_change = 0;
  for (std::size_t i = 1; i < docs.size(); ++i) {
    if (member(docs[i], "@tr") != member(docs[i - 1], "@tr")) {
      if (changes++ == 0) first_change = i;
      EXPECT_EQ((i - first_change) % 5, 0u) << i;
    }
  }
  EXPECT_EQ(first_change, 5u);
  EXPECT_EQ(changes, docs.size() / 5 - 1 + (docs.size() % 5 != 0));

  // The same build gives the same documents.
  std::uint64_t again = 0;
  GeneratorPartPtr twin = build_generator(again, "stream");
  EXPECT_EQ(documents(*twin, 600), docs);
  // The next build starts elsewhere.
  GeneratorPartPtr next = build_generator(again, "stream");
  EXPECT_NE(write_once(*next), docs[0]);
}

TEST(SyntheticGenerators, MetricSamplesDeclareExactlyTheMetricsTheyCarry) {
  std::uint64_t seed = 0;
  GeneratorPartPtr generator = build_generator(seed, "series");
  std::set<std::string> first_metric_names;
  std::set<std::string> instances;
  for (const std::string& d : documents(*generator, 400)) {
    ASSERT_TRUE(json::validate_ingested_json_object(d)) << d;
    const auto ms = members(d);
    ASSERT_EQ(ms.size(), 12u) << d;
    EXPECT_EQ(ms[0].first, "@ra");
    EXPECT_EQ(ms[1].first, "@d");
    std::vector<std::string> declarations;
    for (const auto& [name, kind] : members(ms[1].second)) {
      declarations.push_back(name);
      EXPECT_EQ(kind, "{\"kind\":\"Sum\"}");
    }
    ASSERT_EQ(declarations.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(ms[2 + k].first, declarations[k]) << d;
      EXPECT_TRUE(declarations[k].starts_with("metric")) << d;
      EXPECT_EQ(declarations[k].size(), 12u);
    }
    for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(ms[8 + j].first.starts_with("label")) << d;
    EXPECT_EQ(ms[9 + 2].second, "\"x\"");
    EXPECT_EQ(ms[2 + 3].second, "0");
    EXPECT_EQ(ms[2 + 4].second, "0");
    EXPECT_EQ(ms[2 + 5].second, "1");
    first_metric_names.insert(declarations[0]);
    instances.insert(members(ms[0].second).front().second);
  }
  // The first metric's name cycles through two names; the instance ids come from pools of
  // 2, 3, 100 and 300 ids.
  EXPECT_EQ(first_metric_names.size(), 2u);
  EXPECT_GT(instances.size(), 5u);
  EXPECT_LE(instances.size(), 405u);
}

// 64-bit FNV-1a over the documents in turn, each followed by a zero byte.
struct DocumentDigest {
  std::uint64_t hash = 14695981039346656037ull;
  std::uint64_t bytes = 0;
  void add(std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    hash *= 1099511628211ull;
    bytes += text.size();
  }
};

// The document sequences `generate` writes stay byte for byte what they were when the store
// contents of earlier runs were made: a digest over the first 150,001 documents of each template
// (past every cycle of the event template's parts, and the metric template's pools of 300).
TEST(SyntheticGenerators, GeneratedSequencesKeepTheirBytes) {
  struct Case {
    std::string_view object;
    std::uint64_t hash;
    std::uint64_t bytes;
    std::string_view first;
  };
  const Case cases[] = {
      {"stream", 14189234797058233387ull, 100'238'169,
       R"({"@mt":"api/orders/{{OrderId}}","@m":"api/orders/{OrderId}","@i":261,"@l":"Warning)"
       R"(","@tr":"4c055bbb16c9caa39fdff6382e2edecf","@sp":"edcc8cc99604c6f0","@st":63836289)"
       R"(6555438100,"@ps":"edcc8cc99604c6f0","@ra":{"service":{"instance":{"id":"4f1c2b7e-9)"
       R"(a3d-4e8b-b6c1-2d5f8a0e7c39"},"name":"storefront","version":"2.4.1"},"telemetry":{")"
       R"(sdk":{"language":"dotnet","name":"opentelemetry","version":"1.7.0"}}},"Site":"Prod)"
       R"(uction","http":{"flavor":"1.1","method":"GET","route":"api/orders/{OrderId}","sche)"
       R"(me":"https","status_code":500,"target":"/api/orders/QX-2718","url":"https://shop.e)"
       R"(xample.com/api/orders/QX-2718?view=summary&page=2"},"net":{"host":{"name":"shop.ex)"
       R"(ample.com"}}})"},
      {"series", 10613027569679576530ull, 93'268'706,
       R"({"@ra":{"service":{"instance":{"id":"1869655a-1392-a09d-72d5-6ae324a577cf"},"name")"
       R"(:"storefront","version":"2.4.1"},"telemetry":{"sdk":{"language":"dotnet","name":"o)"
       R"(pentelemetry","version":"1.7.0"}}},"@d":{"metric51cf94":{"kind":"Sum"},"metric72ba)"
       R"(e0":{"kind":"Sum"},"metric5d56ec":{"kind":"Sum"},"metricda49ff":{"kind":"Sum"},"me)"
       R"(tric09acc3":{"kind":"Sum"},"metric547920":{"kind":"Sum"}},"metric51cf94":8,"metric)"
       R"(72bae0":42,"metric5d56ec":4666595031,"metricda49ff":0,"metric09acc3":0,"metric5479)"
       R"(20":1,"labelf7353e":"7fd76f7770216b21","label2acc97":"171b57fb2d5e024abb86750ecbec)"
       R"(e77c","labeleef991":495503648,"labela4a4ce":"x"})"},
  };
  for (const Case& c : cases) {
    GeneratedDocuments documents(c.object);
    DocumentDigest digest;
    std::string text;
    for (int i = 0; i < 150'001; ++i) {
      text.clear();
      ASSERT_TRUE(documents.next(text));
      if (i == 0) {
        EXPECT_EQ(text, c.first) << c.object;
      }
      digest.add(text);
    }
    EXPECT_EQ(digest.hash, c.hash) << c.object;
    EXPECT_EQ(digest.bytes, c.bytes) << c.object;
  }
}

}  // namespace
}  // namespace oskel::tl
