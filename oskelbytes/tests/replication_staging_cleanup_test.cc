// Dropping a follower's staging state: every staged file is deleted unless the follower
// checkpoint keeps it; open blocks are aborted and temporary files removed first.

#include <gtest/gtest.h>

#include <cerrno>

#include "live_set_test_support.h"
#include "oskel/bytes/store/replication/follower/replication_staging.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Writes one entry per kept id, keyed by id.key(), and moves the open store into the returned
// checkpoint. Setup failures throw because gtest's ASSERT macros need a function that returns
// void.
FollowerCheckpoint checkpoint_with(const fs::path& path,
                                   const std::vector<std::pair<FileId, std::string>>& kept) {
  auto store = KeyValueStore::create(path);
  if (!store) throw std::runtime_error(store.error().full_message());
  auto tx = store->begin();
  if (!tx) throw std::runtime_error(tx.error().full_message());
  for (const auto& [id, value] : kept) (void)tx->put(id.key(), value);
  if (!tx->partial_complete()) throw std::runtime_error("commit");
  tx->full_complete();
  return FollowerCheckpoint{path, std::move(*store)};
}

// Creates the file on disk and, with with_temp, a sibling such as kept.index.tmp that stays open
// for as long as the returned record owns its handle.
StagedFile staged(const LiveDir& dir, unsigned n, std::string_view name, bool with_temp) {
  StagedFile f{dir / name, fid(n), std::nullopt};
  touch(f.path);
  if (with_temp) {
    fs::path temp = dir / (std::string(name) + ".tmp");
    touch(temp);
    auto file = platform::File::open(temp, platform::OpenMode::kReadWrite);
    if (!file) throw std::runtime_error(file.error().full_message());
    f.temp = StagingTempFile{temp, std::move(*file)};
  }
  return f;
}

TEST(ReplicationStagingCleanup, CheckpointKeepsListedFilesOnly) {
  struct Case {
    const char* name;
    bool with_checkpoint;
    // An empty value means that no entry is stored for id 1 at all.
    std::string value;  // value stored under the kept index set's id
    bool index_kept;
  };
  // Only the first row keeps the index. In the second an entry for id 1 exists, but the bytes ff
  // fe are not valid UTF-8, so the file is deleted all the same. The last row sets a value that is
  // never stored.
  const Case cases[] = {
      {"listed with text", true, "kept.index", true},
      {"listed with bytes that are not text", true, std::string("\xff\xfe", 2), false},
      {"not listed", true, "", false},
      {"no checkpoint", false, "kept.index", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveDir dir;
    {
      // The cleanup under test runs when staging is destroyed at the end of this block, so the
      // checks on the files must come after it.
      ReplicationStaging staging;
      if (c.with_checkpoint) {
        std::vector<std::pair<FileId, std::string>> kept;
        if (!c.value.empty()) kept.emplace_back(fid(1), c.value);
        // Keeps the checkpoint from being empty in the "not listed" row, which therefore tests a
        // missing id and not an empty store.
        kept.emplace_back(fid(50), "unrelated");
        staging.checkpoint = checkpoint_with(dir / "s.replication.checkpoint", kept);
      }
      // Has a temporary file too, which must go even in the row where the index itself stays.
      staging.index_sets.push_back(staged(dir, 1, "kept.index", true));
      staging.index_sets.push_back(staged(dir, 2, "other.index", false));
      staging.stable_spans.push_back(staged(dir, 3, "a.span", true));
      staging.column_spans.push_back(staged(dir, 4, "a.cols", false));
    }
    EXPECT_EQ(fs::exists(dir / "kept.index"), c.index_kept);
    EXPECT_FALSE(fs::exists(dir / "kept.index.tmp"));
    EXPECT_FALSE(fs::exists(dir / "other.index"));
    EXPECT_FALSE(fs::exists(dir / "a.span"));
    EXPECT_FALSE(fs::exists(dir / "a.span.tmp"));
    EXPECT_FALSE(fs::exists(dir / "a.cols"));
  }
}

TEST(ReplicationStagingCleanup, IngestBufferWithAnOpenBlockIsAbortedThenDeleted) {
  LiveDir dir;
  auto buf = IngestBuf::create(dir / "a.tick", FileMetaValues{});
  ASSERT_TRUE(buf);
  // Taken before buf is moved into the staging, so the write count and the closed flag can still
  // be read once the staging is gone.
  auto shared = buf->shared;
  {
    ReplicationStaging staging;
    // The open block is the one active write counted below; destroying the staging must bring the
    // count back to 0.
    auto block = buf->begin_write();
    ASSERT_TRUE(block);
    StagedIngestBuf s{dir / "a.tick", fid(1), std::move(*block),
                      std::make_shared<IngestBuf>(std::move(*buf))};
    staging.ingest_bufs.push_back(std::move(s));
    EXPECT_EQ(shared->active_writes(), 1);
  }
  EXPECT_EQ(shared->active_writes(), 0);
  EXPECT_TRUE(shared->closed());
  EXPECT_FALSE(fs::exists(dir / "a.tick"));
}

TEST(ReplicationStagingCleanup, FailedDeletionsAreIgnored) {
  LiveDir dir;
  {
    ReplicationStaging staging;
    staging.column_spans.push_back(staged(dir, 1, "a.cols", true));
    staging.column_spans.push_back(staged(dir, 2, "b.cols", false));
    // Armed inside the block, since the deletions happen at its closing brace. The removal that
    // fails is that of a.cols.tmp, whose path also contains a.cols and which is removed before the
    // file itself.
    platform::arm_fault(platform::FaultOp::kRemove, 1, EIO, "a.cols");
  }
  platform::disarm_fault(platform::FaultOp::kRemove);
  // The temporary file's deletion failed and was dropped; the rest went on.
  EXPECT_TRUE(fs::exists(dir / "a.cols.tmp"));
  EXPECT_FALSE(fs::exists(dir / "a.cols"));
  EXPECT_FALSE(fs::exists(dir / "b.cols"));
}

}  // namespace
}  // namespace oskel::bytes
