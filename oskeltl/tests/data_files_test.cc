// Opening single data files without their store: probes, stable spans and identifiers.

#include <gtest/gtest.h>

#include <fstream>

#include "oskel/tl/data/data_files.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::TempDir;

TEST(DataFiles, ProbeNamesTheMissingPath) {
  TempDir t;
  const auto path = t.path() / "none.span";
  auto probe = probe_file(path);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "I/O error at path: " + path.string());
  EXPECT_TRUE(probe.error().has_cause());
  std::ofstream(t.path() / "four") << "abcd";
  auto found = probe_file(t.path() / "four");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stat.size, 4u);
  EXPECT_EQ(found->path, t.path() / "four");
}

TEST(DataFiles, ShortOrUnknownIdentifiersFail) {
  TempDir t;
  std::ofstream(t.path() / "short") << "abc";
  std::ofstream(t.path() / "unknown") << "abcdefgh";
  for (const char* name : {"short", "unknown"}) {
    auto file = platform::File::open(t.path() / name, platform::OpenMode::kRead);
    ASSERT_TRUE(file);
    EXPECT_FALSE(read_file_kind(*file)) << name;
  }
  auto span =
      open_stable_span_file(t.path() / "unknown", 8, bytes::HitSelection::all_pages(), false);
  EXPECT_FALSE(span);
}

}  // namespace
}  // namespace oskel::tl
