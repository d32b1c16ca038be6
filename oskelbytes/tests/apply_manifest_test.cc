/*
 * Checks that ApplyManifest wraps a manifest's own JSON in an object with one member, using a stub
 * whose text and outcome the test picks.
 */
#include "oskel/bytes/store/replication/follower/apply_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace oskel::bytes {
namespace {

// A manifest writer that appends a fixed text and then, optionally, fails.
struct FakeManifest {
  std::string text;
  bool fail = false;
  Result<void> serialize_json(std::string& out) const {
    out += text;
    // Fails after appending, so the output already holds partial text.
    if (fail) return oskel::fail(Error::generic("manifest writer failed"));
    return {};
  }
};

TEST(ApplyManifestTest, WritesTheOneMemberCompactly) {
  const ApplyManifest<FakeManifest> record{{R"({"is_full_sync":false,"version":"x"})"}};
  // Starting with text shows that serialize_json appends and does not overwrite.
  std::string out = "prefix:";
  ASSERT_TRUE(record.serialize_json(out).has_value());
  EXPECT_EQ(out, R"(prefix:{"manifest":{"is_full_sync":false,"version":"x"}})");
}

TEST(ApplyManifestTest, WriterFailureStopsBeforeTheClosingBrace) {
  const ApplyManifest<FakeManifest> record{{R"({"is_full_sync":tr)", true}};
  std::string out;
  auto r = record.serialize_json(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "manifest writer failed");
  // Nothing is rolled back on failure, so callers must discard the output.
  EXPECT_EQ(out, R"({"manifest":{"is_full_sync":tr)");
}

}  // namespace
}  // namespace oskel::bytes
