// Every file the store refers to is durable under its final name before anything names it: the
// finish path of each file kind (stable spans, column spans, index sets, collections, metadata
// generations) synchronises the directory after the rename or creation that gives the name, and
// a coalesced span's name is synchronised before the metadata commit that lists it. A failed
// directory synchronisation fails the finish and leaves no file under the final name.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "index_set_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/index_set/index_set_writer.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/fault.h"
#include "stable_span_test_support.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using platform::FaultOp;
using platform::SeamEvent;
using testing::Bytes;
using testing::ScratchDir;

bool is_sync_of_directory(const SeamEvent& e, const fs::path& dir) {
  std::error_code ec;
  return e.op == FaultOp::kSync && fs::is_directory(e.path, ec) && fs::equivalent(e.path, dir, ec);
}

// Whether event `i` gives `path` its name: a rename to it, or an open of it (creation in place).
bool names(const SeamEvent& e, const fs::path& path) {
  if (e.op == FaultOp::kRename) {
    const std::size_t nl = e.path.find('\n');
    return nl != std::string::npos && fs::path(e.path.substr(nl + 1)) == path;
  }
  return e.op == FaultOp::kOpen && fs::path(e.path) == path;
}

// The position of the directory sync that makes `path`'s name durable: the first sync of its
// directory after the last event that named it, before `limit`; none when there is none.
std::optional<std::size_t> durable_at(const std::vector<SeamEvent>& events, const fs::path& path,
                                      std::size_t limit) {
  std::optional<std::size_t> named;
  for (std::size_t i = 0; i < limit && i < events.size(); ++i) {
    if (names(events[i], path)) named = i;
  }
  if (!named) return std::nullopt;
  for (std::size_t i = *named + 1; i < limit && i < events.size(); ++i) {
    if (is_sync_of_directory(events[i], path.parent_path())) return i;
  }
  return std::nullopt;
}

// An index set target that notes how far the seam log had come when the commit arrived.
struct LoggingTarget : IndexSetCommitTarget {
  fs::path dir;
  const platform::ScopedSeamLog* log = nullptr;
  std::optional<std::size_t> committed_at;
  NewFile index_path(u128 start, u128 end) override {
    const IndexId id = testing::make_id(0xCD);
    return {id, dir / index_set_file_name(start, end, id)};
  }
  Result<void> commit(const IndexSetModel&) override {
    committed_at = log->events().size();
    return {};
  }
};

// Each case produces one file under its final name and answers that name.
struct Case {
  const char* kind;
  std::function<fs::path(const ScratchDir&, LoggingTarget&)> produce;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"stable span",
       [](const ScratchDir& dir, LoggingTarget&) {
         auto b = StableSpanBuilder::create(dir / "a.tmp", testing::one_meta_entry(3));
         EXPECT_TRUE(b);
         EXPECT_TRUE(b->append({Bytes(100, 7), 1}));
         auto built = b->finish(dir / "a.span");
         EXPECT_TRUE(built) << built.error().to_error().full_message();
         return dir / "a.span";
       }},
      {"column span",
       [](const ScratchDir& dir, LoggingTarget&) {
         auto b = ColumnSpanBuilder::create(dir / "b.tmp");
         EXPECT_TRUE(b);
         EXPECT_TRUE(b->write_marker_column(ColumnPath::system("statistics"), 1, 0));
         auto built = std::move(*b).finish(dir / "b.cols");
         EXPECT_TRUE(built);
         return dir / "b.cols";
       }},
      {"index set",
       [](const ScratchDir&, LoggingTarget& target) {
         IndexSetBuilder state({{testing::make_id(1), IndexKind::Bitmap}}, 4096, 0);
         EXPECT_TRUE(state.mark_hit(testing::make_id(1), 0, testing::kTrue));
         EXPECT_TRUE(StreamIndexer::commit_index_set(std::move(state), 0x10, 0x20, 0, target));
         EXPECT_TRUE(target.committed_at.has_value());
         return target.index_path(0x10, 0x20).path;
       }},
      {"collection",
       [](const ScratchDir& dir, LoggingTarget&) {
         EXPECT_TRUE(KeyValueStore::create(dir / "s.collection.c.docc"));
         return dir / "s.collection.c.docc";
       }},
      {"metadata generation",
       [](const ScratchDir& dir, LoggingTarget&) {
         auto store = KeyValueStore::create(dir / "s.1.metadata");
         EXPECT_TRUE(store);
         EXPECT_TRUE(store->checkpoint(dir / "s.2.metadata"));
         return dir / "s.2.metadata";
       }},
  };
  return all;
}

TEST(FileNamesDurable, EachFinishSyncsTheDirectoryAfterNamingTheFile) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.kind);
    ScratchDir dir;
    LoggingTarget target;
    target.dir = dir.path();
    platform::ScopedSeamLog log;
    target.log = &log;
    const fs::path made = c.produce(dir, target);
    ASSERT_TRUE(fs::exists(made));
    const std::vector<SeamEvent> events = log.events();
    const std::size_t limit = target.committed_at.value_or(events.size());
    EXPECT_TRUE(durable_at(events, made, limit).has_value())
        << "no directory sync after " << made << " was named";
  }
}

// The directory sync that makes a finished stable span's name durable is part of the finish: when
// it fails the finish fails (`Dirsync`) and neither name remains.
TEST(FileNamesDurable, AFailedDirectorySyncFailsTheSpanFinish) {
  ScratchDir dir;
  auto b = StableSpanBuilder::create(dir / "f.tmp", testing::one_meta_entry(3));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->append({Bytes(5000, 3), 1}));
  // The file's own sync passes; the sync of its directory fails.
  platform::ScopedFault fault(FaultOp::kSync, 2, EIO);
  auto r = b->finish(dir / "f.span");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StableSpanBuildError::Kind::Dirsync);
  EXPECT_EQ(r.error().message(), "error attempting synchronize directory metadata");
  EXPECT_FALSE(fs::exists(dir / "f.span"));
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
}

// Coalescing names each new span durably before the metadata commit that lists it (after a crash
// that keeps only synchronised directory entries, the metadata never lists a span that is gone).
TEST(FileNamesDurable, ACoalescedSpanIsDurableBeforeTheMetadataListsIt) {
  kerneltest::KernelDir dir;
  tickstore::OpenStore s = tickstore::OpenStore::open(dir.path);
  {
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    for (std::uint64_t t : {5, 1005, 2005}) {
      ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, "event", tickstore::at(t)));
    }
    ASSERT_TRUE((*w)->commit());
  }
  std::vector<SeamEvent> events;
  {
    platform::ScopedSeamLog log;
    ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
    events = log.events();
  }
  int spans = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].op != FaultOp::kRename) continue;
    const fs::path to = events[i].path.substr(events[i].path.find('\n') + 1);
    if (to.extension() != ".span") continue;
    ++spans;
    // The first write to the metadata after the rename is the commit that lists the span. (The
    // metadata's file may still answer the temporary name it was written under.)
    std::size_t commit = events.size();
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      if (events[j].op == FaultOp::kWrite &&
          events[j].path.find(".metadata") != std::string::npos) {
        commit = j;
        break;
      }
    }
    ASSERT_LT(commit, events.size()) << "no metadata commit after " << to;
    EXPECT_TRUE(durable_at(events, to, commit).has_value())
        << to << " is listed by the metadata before its name was synchronised";
  }
  EXPECT_GT(spans, 0);
  EXPECT_EQ(tickstore::read_stream(*s.kernel).size(), 3u);
}

}  // namespace
}  // namespace oskel::bytes
