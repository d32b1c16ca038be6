#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "store_docs_test_support.h"

namespace oskel::bytes {
namespace {

using namespace docstest;
using platform::FaultOp;
using platform::ScopedFault;

enum class Phase { kCheckpoint, kMove, kCommit };

struct CrashCase {
  const char* name;
  Phase phase;
  FaultOp op;
  std::uint32_t nth;
  bool directory_filter;  // filter by the store directory instead of the phase's files
  bool may_survive;       // the failed commit's records may have reached the file whole
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The metadata counts its commits and rewrites itself every 533rd: commits that change nothing
// of the collections bring the next one (the move) to that rewrite.
void bring_metadata_to_its_rewrite(DocsStore& s) {
  for (std::uint64_t g = 1;; ++g) {
    if (s.kernel().lock()->metadata.commits_since_checkpoint() + 1 ==
        Metadata::kCheckpointThreshold)
      return;
    Operations ops;
    ops.set_cluster_generation(g);
    ASSERT_TRUE(s.kernel().execute(std::move(ops)));
  }
}

class CollectionCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(CollectionCrash, ReopenHoldsEveryCommittedDocumentAndNothingElse) {
  const CrashCase& c = GetParam();
  // Frequency 0: the first writer after a commit checkpoints.
  DocsStore s(c.phase == Phase::kCommit ? 533 : 0);
  ASSERT_TRUE(s.store().create_document_collection("c"));
  Documents committed = {{1, "{\"a\":1}"}, {make_u128(1, 0), "{\"b\":2}"}};
  ASSERT_TRUE(commit_documents(s.store(), "c", committed));
  {
    auto aborted = s.store().write_document_collection("c");
    ASSERT_TRUE(aborted) << aborted.error().to_error().full_message();
    ASSERT_TRUE(aborted->set(50, "{\"aborted\":1}"));
    aborted->abort();
  }
  if (c.phase != Phase::kCommit) {
    // One more commit than the frequency since the aborted writer's checkpoint.
    ASSERT_TRUE(commit_documents(s.store(), "c", {{3, "{}"}}));
    committed[3] = "{}";
  }
  if (c.phase == Phase::kMove && c.op == FaultOp::kRename) bring_metadata_to_its_rewrite(s);

  std::string filter;
  switch (c.phase) {
    case Phase::kCheckpoint: filter = "collection."; break;
    case Phase::kMove: filter = ".metadata"; break;
    case Phase::kCommit: filter = ".docc"; break;
  }
  if (c.directory_filter) filter = s.dir().string();
  const Documents attempted = {{10, "{\"new\":10}"}, {11, "{\"new\":11}"}};
  bool failed = false;
  const auto fired = platform::fired_fault_count(c.op);
  {
    ScopedFault fault(c.op, c.nth, EIO, filter);
    auto writer = s.store().write_document_collection("c");
    if (!writer) {
      failed = true;
      EXPECT_NE(c.phase, Phase::kCommit) << writer.error().to_error().full_message();
    } else {
      for (const auto& [id, text] : attempted) ASSERT_TRUE(writer->set(id, text));
      if (writer->commit()) {
        committed.insert(attempted.begin(), attempted.end());
      } else {
        failed = true;
      }
    }
  }
  EXPECT_EQ(platform::fired_fault_count(c.op), fired + 1) << "the fault never hit";
  EXPECT_TRUE(failed);

  s.reopen();
  const auto entry = s.entry("c");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(fs::exists(entry->path)) << "the listed file went to junk";
  Documents now = read_all(s.store(), "c");
  if (c.may_survive && now.size() > committed.size()) {
    // The failed commit reached the file whole: all of it, never a part.
    Documents with = committed;
    with.insert(attempted.begin(), attempted.end());
    EXPECT_EQ(now, with);
  } else {
    EXPECT_EQ(now, committed);
  }
  // The reopened store writes again.
  ASSERT_TRUE(commit_documents(s.store(), "c", {{20, "{\"after\":1}"}}));
  now[20] = "{\"after\":1}";
  EXPECT_EQ(read_all(s.store(), "c"), now);
  s.reopen();
  EXPECT_EQ(read_all(s.store(), "c"), now);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CollectionCrash,
    testing::Values(
        CrashCase{"CheckpointWrite", Phase::kCheckpoint, FaultOp::kWrite, 1, false, false},
        CrashCase{"CheckpointSync", Phase::kCheckpoint, FaultOp::kSync, 1, false, false},
        CrashCase{"CheckpointRename", Phase::kCheckpoint, FaultOp::kRename, 1, false, false},
        CrashCase{"CheckpointDirectorySync", Phase::kCheckpoint, FaultOp::kSync, 2, true, false},
        CrashCase{"MoveWrite", Phase::kMove, FaultOp::kWrite, 1, false, false},
        CrashCase{"MoveSync", Phase::kMove, FaultOp::kSync, 1, false, false},
        CrashCase{"MoveMetadataRewriteRename", Phase::kMove, FaultOp::kRename, 1, false, false},
        CrashCase{"CommitWrite", Phase::kCommit, FaultOp::kWrite, 1, false, false},
        CrashCase{"CommitSync", Phase::kCommit, FaultOp::kSync, 1, false, true}),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oskel::bytes
