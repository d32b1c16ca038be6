// Power cuts while `init` creates a store, before anything was acknowledged: what each cut leaves
// opens as a new store, so `check` calls it sound (noting an unfinished creation) and `repair`
// finds nothing to mend, whatever part of the creation reached the disk.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check_after_cut.h"
#include "maintenance_test_store.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/command/init_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// `init` in this process with the model following its syncs; at each of `cuts` (counted from 1)
// the folder is left as a power cut just before that sync would leave it. Answers how many syncs
// there were.
std::size_t init_with_power_cuts(const fs::path& dir, const std::set<std::size_t>& cuts,
                                 const fs::path& images, std::vector<fs::path>& out) {
  PowerCutModel model(dir);
  std::mt19937_64 rng(cuts.size() + 5);
  std::FILE* sink = std::tmpfile();
  {
    platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
      model.follow_cutting(e, cuts, images, rng, out, [](const fs::path& image) { return image; });
    });
    auto made = init_command((dir / "s.oskel").string(), sink);
    EXPECT_TRUE(made) << error_chain_text(made.error());
  }
  std::fclose(sink);
  return model.syncs();
}

TEST(CheckCreationPowerCut, ACreationCutBeforeItsFirstCommitIsSoundAndOpens) {
  TempDir files;
  std::size_t total = 0;
  {
    TempDir t;
    std::vector<fs::path> none;
    total = init_with_power_cuts(t.path(), {}, files.path(), none);
  }
  ASSERT_GT(total, 0u);
  std::set<std::size_t> cuts;
  for (std::size_t s = 1; s <= total; ++s) cuts.insert(s);
  TempDir t;
  std::vector<fs::path> images;
  init_with_power_cuts(t.path(), cuts, files.path() / "images", images);
  ASSERT_EQ(images.size(), cuts.size());
  int without_metadata = 0;
  for (const fs::path& image : images) {
    SCOPED_TRACE(image.filename().string() + " of " + std::to_string(total) + " syncs");
    // A cut before the lock file's name reached the disk leaves no store at all.
    if (!fs::exists(image / "s.oskel")) continue;
    if (names_ending(image, ".metadata").empty()) ++without_metadata;
    (void)expect_check_passes_after_cut(image, "after the power cut", true);
    const UtilityRun check = run_utility({"check", "s.oskel"}, {}, image);
    EXPECT_TRUE(check.out.starts_with("No storage problems were found\n")) << check.out;
    TempDir copy;
    fs::copy(image, copy.path(), fs::copy_options::recursive);
    const UtilityRun repair = run_utility({"repair", "s.oskel"}, {}, copy.path());
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_TRUE(repair.out.starts_with("No storage problems were found\n")) << repair.out;
    // The store opens and takes events.
    const UtilityRun count =
        run_utility({"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"}, {}, image);
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "0\n");
    EXPECT_EQ(run_utility({"check", "s.oskel"}, {}, image).out, "No storage problems were found\n");
  }
  EXPECT_GT(without_metadata, 0) << "no cut left the store without its metadata";
}

}  // namespace
}  // namespace oskel::tl
