#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;



MetadataId id_of(std::uint8_t b) {
  MetadataId id{};
  id.fill(b);
  return id;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MetadataFiles, NamesSuccessiveFilesOfTheSet) {
  MetadataFiles files("/data/store", "events", "metadata", 7);
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.7.metadata"));
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.8.metadata"));
  MetadataFiles copy = files;  // copies share the counter
  EXPECT_EQ(copy.next_path(), fs::path("/data/store/events.9.metadata"));
  EXPECT_EQ(files.next_path(), fs::path("/data/store/events.10.metadata"));
}

TEST(Metadata, LoadsValuesAndTracksPendingChanges) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  const auto opens = StoreMetrics::get().kernel_metadata_store_open.get();
  {
    auto md = Metadata::open(first, files);
    ASSERT_TRUE(md) << md.error().full_message();
    EXPECT_EQ(StoreMetrics::get().kernel_metadata_store_open.get(), opens + 1);
    md->batch().put_bytes("stblsp3-", id_of(1), bytes("span one"));
    md->batch().put_bytes("stblsp3-", id_of(2), bytes("span two"));
    md->batch().put_version(MetadataId{}, 0x0102030405060708ull);
    EXPECT_TRUE(md->has_stable_span_record(id_of(1)));  // pending put
    ASSERT_TRUE(md->commit_batch());
    EXPECT_EQ(md->values().size(), 3u);
    // A record deleted in the pending batch is absent although `values` still holds it.
    md->batch().remove(MetadataBatch::record_key("stblsp3-", id_of(2)));
    EXPECT_FALSE(md->has_stable_span_record(id_of(2)));
    EXPECT_TRUE(md->values().contains(MetadataBatch::record_key("stblsp3-", id_of(2))));
    EXPECT_FALSE(md->has_stable_span_record(id_of(3)));
    ASSERT_TRUE(md->commit_batch());
    EXPECT_FALSE(md->has_stable_span_record(id_of(2)));
  }
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->has_stable_span_record(id_of(1)));
  EXPECT_FALSE(md->has_stable_span_record(id_of(2)));
  const auto& version = md->values().at(MetadataBatch::record_key("metaver-", MetadataId{}));
  EXPECT_EQ(version, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

  auto missing = Metadata::open(dir / "none", files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kMetadataDomain, static_cast<int>(MetadataError::Kind::Open)));
  EXPECT_EQ(missing.error().message(), "failed to open a metadata store");
}

TEST(Metadata, CheckpointsEvery533Commits) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  for (int i = 0; i < 532; ++i) {
    md->batch().put_bytes("counter-", id_of(static_cast<std::uint8_t>(i % 7)),
                          bytes(std::to_string(i)));
    ASSERT_TRUE(md->commit_batch());
  }
  EXPECT_EQ(md->commits_since_checkpoint(), 532u);
  EXPECT_EQ(*md->path(), first);
  md->batch().put_bytes("counter-", id_of(0), bytes("last"));
  ASSERT_TRUE(md->commit_batch());
  EXPECT_EQ(md->commits_since_checkpoint(), 0u);
  EXPECT_EQ(*md->path(), dir / "s.1.metadata");
  EXPECT_FALSE(fs::exists(first));
  auto again = Metadata::open(dir / "s.1.metadata", files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->values(), md->values());
}

TEST(Metadata, FailedCheckpointPoisonsAndNeverLeavesAnIncompleteFile) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  ASSERT_TRUE(KeyValueStore::create(first));
  std::map<StoreKey, Bytes> values;
  {
    auto md = Metadata::open(first, files);
    ASSERT_TRUE(md);
    for (int i = 0; i < 20; ++i) {
      md->batch().put_bytes("record--", id_of(static_cast<std::uint8_t>(i)), Bytes(3000, 'x'));
      ASSERT_TRUE(md->commit_batch());
    }
    values = md->values();
    {
      platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO, dir.path.string());
      auto r = md->checkpoint();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kMetadataDomain, static_cast<int>(MetadataError::Kind::Checkpoint)));
    }
    auto p = md->path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "attempt to use a poisoned metadata store");
    EXPECT_FALSE(md->checkpoint());
  }
  // No file of the set holds a partial checkpoint: only the old file is there, complete.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"s.0.metadata"});
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->values(), values);
}

TEST(Metadata, CheckpointWithoutPathSourceOnlyCounts) {
  TempDir dir;
  ASSERT_TRUE(KeyValueStore::create(dir / "m"));
  auto md = Metadata::open(dir / "m", std::nullopt);
  ASSERT_TRUE(md);
  const auto before = StoreMetrics::get().kernel_metadata_store_checkpoint.get();
  ASSERT_TRUE(md->checkpoint());
  EXPECT_EQ(StoreMetrics::get().kernel_metadata_store_checkpoint.get(), before + 1);
  EXPECT_EQ(*md->path(), dir / "m");
}

TEST(Metadata, CutOffFileOpensPoisonedUntilACheckpoint) {
  TempDir dir;
  MetadataFiles files(dir.path, "s");
  const fs::path first = files.next_path();
  {
    auto store = KeyValueStore::create(first);
    ASSERT_TRUE(store);
    auto txn = store->begin();
    ASSERT_TRUE(txn->put("stblsp3-aaaaaaaaaaaaaaaa", "v"));
    ASSERT_TRUE(txn->partial_complete());
    txn->full_complete();
  }
  {
    std::ofstream out(first, std::ios::binary | std::ios::app);
    out << "\x02\x05\x00";  // the start of a record that never finished
  }
  auto md = Metadata::open(first, files);
  ASSERT_TRUE(md) << md.error().full_message();
  EXPECT_TRUE(md->store().poisoned());
  EXPECT_EQ(md->values().size(), 1u);
  md->batch().put_bytes("record--", id_of(1), bytes("x"));
  auto refused = md->commit_batch();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains(kKeyValueStoreDomain,
                                       static_cast<int>(KeyValueStoreErrorKind::kPoisoned)));
  ASSERT_TRUE(md->checkpoint());
  ASSERT_TRUE(md->commit_batch());
  EXPECT_EQ(md->values().size(), 2u);
}

TEST(Metadata, ListsTheStoreDirectoryByName) {
  TempDir dir;
  for (auto name : {"b.span", "a.tick", "c.metadata"}) std::ofstream(dir / name) << "x";
  auto listed = list_store_directory(dir.path);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& [name, entry] : *listed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.tick", "b.span", "c.metadata"}));
  auto missing = list_store_directory(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find((dir / "nope").string()), std::string::npos);
}

TEST(StoreParams, ConvertsNumbersAndTexts) {
  using E = StoreParamConversionError;
  const StoreParamNumber two32 = StoreParamNumber{1} << 32;
  const StoreParamNumber two64 = StoreParamNumber{1} << 64;
  struct Case {
    StoreParamValue value;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    E error32, error64;
  };
  const Case cases[] = {
      {std::string("42"), 42, 42, {}, {}},
      {std::string("+42"), 42, 42, {}, {}},
      {std::string("0042"), 42, 42, {}, {}},
      {std::string("-1"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("+"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("-"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("4 2"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string("++4"), {}, {}, E::kInvalidDigit, E::kInvalidDigit},
      {std::string(""), {}, {}, E::kEmpty, E::kEmpty},
      {std::string("4294967296"), {}, 4294967296ull, E::kOutOfRange, {}},
      {std::string("340282366920938463463374607431768211456"), {}, {}, E::kTooLarge, E::kTooLarge},
      {std::string("340282366920938463463374607431768211455"), {}, {}, E::kOutOfRange, E::kOutOfRange},
      {StoreParamNumber{7}, 7, 7, {}, {}},
      {two32, {}, 4294967296ull, E::kOutOfRange, {}},
      {two64, {}, {}, E::kOutOfRange, E::kOutOfRange},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    auto a = parse_u32_value(c.value);
    auto b = parse_u64_value(c.value);
    if (c.u32) {
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, *c.u32);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.error32);
    }
    if (c.u64) {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, *c.u64);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), c.error64);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
