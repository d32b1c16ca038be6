/*
 * Checks how a store's files are named inside its directory, how generation numbers are read from
 * text, and how files are renamed out of the way or to generation zero. The naming tests only
 * compare paths, while the last one creates and renames real files in a temporary directory.
 */
#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <fstream>

#include "oskel/bytes/store/open/store_files.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

TEST(StoreFiles, NamesTheStoreFiles) {
  StoreFiles files{"/data/store", "events"};
  EXPECT_EQ(files.prefix(), "events.");
  EXPECT_EQ(files.path_for("3.metadata"), fs::path("/data/store/events.3.metadata"));
  // Unlike path_for, join does not add the "events." prefix.
  EXPECT_EQ(files.join("a.span"), fs::path("/data/store/a.span"));
  EXPECT_EQ(files.metadata_backup_path(0), fs::path("/data/store/events.0.metadata.bak"));
  MetadataFiles set = files.metadata_file_set();
  // Each call advances the set, so these two lines depend on their order: the first yields
  // generation 1, the second 2.
  EXPECT_EQ(set.next_path(), fs::path("/data/store/events.1.metadata"));
  EXPECT_EQ(set.next_path(), fs::path("/data/store/events.2.metadata"));
}

TEST(StoreFiles, NamesFreshTemporaryFiles) {
  StoreFiles files{"/data/store", "events"};
  const fs::path a = files.tmp_path();
  const fs::path b = files.tmp_path();
  EXPECT_NE(a, b);
  for (const fs::path& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), fs::path("/data/store"));
    const std::string name = p.filename().string();
    // 7 + 32 + 4 = 43 characters. Stopping here on a mismatch keeps the substr below in range.
    ASSERT_EQ(name.size(), std::string("events.").size() + 32 + std::string(".tmp").size()) << name;
    EXPECT_TRUE(name.starts_with("events.")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    const std::string digits = name.substr(7, 32);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

// One leading plus sign and leading zeros are accepted. The largest 64-bit value parses, and one
// more is refused instead of wrapping to 0.
TEST(StoreFiles, ParsesGenerationNumbers) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", ~std::uint64_t{0}},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7x", std::nullopt},
      {"++7", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(StoreDirectory::parse_generation(text), want) << text;
}

TEST(StoreFiles, MovesAsideAndToGenerationZero) {
  TempDir dir;
  StoreFiles files{dir.path, "s"};
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before it is renamed.
  std::ofstream(dir / "s.4.metadata") << "four";
  std::ofstream(dir / "s.4.metadata.0.junk") << "older junk";  // kept: the next counter is used
  auto junk = StoreFiles::move_to_junk(dir / "s.4.metadata");
  ASSERT_TRUE(junk);
  EXPECT_EQ(*junk, dir / "s.4.metadata.1.junk");
  EXPECT_TRUE(fs::exists(dir / "s.4.metadata.0.junk"));
  EXPECT_FALSE(fs::exists(dir / "s.4.metadata"));
  std::ofstream(dir / "q.span") << "q";
  // Counters belong to the file's name: q.span starts at 0 although s.4.metadata has reached 1.
  EXPECT_EQ(*StoreFiles::move_aside(dir / "q.span", "quarantine"), dir / "q.span.0.quarantine");
  // A name that is not UTF-8: the counter and the word alone.
  const fs::path bad = dir / std::string("\xff\xfe.span");
  std::ofstream(bad) << "b";
  EXPECT_EQ(*StoreFiles::move_aside(bad, "junk"), dir / "0.junk");
  // A source that does not exist gives a failed result.
  EXPECT_FALSE(StoreFiles::move_to_junk(dir / "missing"));

  std::ofstream(dir / "s.9.metadata") << "nine";
  EXPECT_EQ(*files.make_generation_zero(dir / "s.9.metadata"), dir / "s.0.metadata");
  // A file already at generation zero is accepted and keeps its path; the next line checks that it
  // was not removed.
  EXPECT_EQ(*files.make_generation_zero(dir / "s.0.metadata"), dir / "s.0.metadata");
  EXPECT_TRUE(fs::exists(dir / "s.0.metadata"));
}

}  // namespace
}  // namespace oskel::bytes
