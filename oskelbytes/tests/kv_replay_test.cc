#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// A small file with a few transactions; for each commit, the file length after it and the state.
struct History {
  B file;
  std::vector<std::pair<std::uint64_t, State>> commits;  // (end offset, state), header first
  std::vector<std::uint64_t> record_starts;              // every record boundary
};

History build(const fs::path& p, const KeyValueMeta& meta) {
  const std::vector<std::vector<Op>> txns = {
      {{"alpha", "1"}, {"beta", "2"}},
      {{"alpha", std::nullopt}, {"gamma", "33"}},
      {{"beta", "two"}, {"beta", "2b"}, {"delta", std::string(30, 'd')}},
      {{"gamma", std::nullopt}},
  };
  History h;
  auto store = KeyValueStore::create(p, meta);
  EXPECT_TRUE(store);
  State s;
  h.commits.emplace_back(store->end(), s);
  for (const auto& t : txns) {
    commit(*store, t);
    apply(s, t);
    h.commits.emplace_back(store->end(), s);
  }
  h.file = read_file(p);
  auto header = parse_key_value_file_header(h.file);
  EXPECT_TRUE(header);
  for (std::uint64_t pos = header->body_start; pos < h.file.size();) {
    h.record_starts.push_back(pos);
    pos = KeyValueOperation::parse(h.file, pos)->next;
  }
  h.record_starts.push_back(h.file.size());
  return h;
}

class KeyValueReplayCut : public testing::TestWithParam<bool> {};

// Cut the file at every byte offset: every transaction whose marker survives is present,
// nothing else applies, and a later commit never picks up the cut-off records.
TEST_P(KeyValueReplayCut, TruncationAtEveryOffset) {
  TempDir dir;
  const bool with_meta = GetParam();
  KeyValueMeta meta;
  if (with_meta) meta[0xC055C055u] = {1};
  History h = build(dir / "full.kv", meta);
  const std::uint64_t header_end = h.commits.front().first;

  for (std::uint64_t cut = 0; cut <= h.file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const fs::path p = dir / ("cut" + std::to_string(cut) + ".kv");
    write_file(p, B(h.file.begin(), h.file.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto store = KeyValueStore::open(p);
    if (cut < header_end) {
      // The header is written and synced by create before it returns: a shorter file was never
      // a store. It is refused, or (an identifier with a cut meta frame) opens empty.
      if (store) {
        EXPECT_GE(cut, 8u);
        EXPECT_TRUE(store->snapshot()->entries.empty());
      } else {
        EXPECT_TRUE(
            KeyValueStoreError::is(store.error(), KeyValueStoreErrorKind::kInvalidFileHeader) ||
            KeyValueStoreError::is(store.error(), KeyValueStoreErrorKind::kInvalidFrame))
            << store.error().full_message();
      }
      continue;
    }
    ASSERT_TRUE(store) << store.error().full_message();
    State want;
    std::uint64_t committed_end = 0;
    for (const auto& [end, state] : h.commits) {
      if (end <= cut) want = state, committed_end = end;
    }
    EXPECT_EQ(contents(*store), want);
    // The tail after the last commit is cut off the file.
    EXPECT_EQ(fs::file_size(p), committed_end);
    const bool on_boundary =
        std::find(h.record_starts.begin(), h.record_starts.end(), cut) != h.record_starts.end();
    EXPECT_EQ(store->poisoned(), !on_boundary);

    if (store->poisoned()) {
      auto refused = store->begin();
      ASSERT_FALSE(refused);
      EXPECT_TRUE(KeyValueStoreError::is(refused.error(), KeyValueStoreErrorKind::kPoisoned));
      const fs::path q = dir / ("cp" + std::to_string(cut) + ".kv");
      ASSERT_TRUE(store->checkpoint(q));
    }
    commit(*store, {{"later", "x"}});
    const fs::path current = store->path();
    store = fail(Error::generic("closed"));
    auto reopened = KeyValueStore::open(current);
    ASSERT_TRUE(reopened) << reopened.error().full_message();
    want["later"] = "x";
    EXPECT_EQ(contents(*reopened), want);
    EXPECT_FALSE(reopened->poisoned());
  }
}

INSTANTIATE_TEST_SUITE_P(Meta, KeyValueReplayCut, testing::Bool());

// The tail of an unfinished commit after a crash need not be a clean prefix.
TEST(KeyValueReplay, TornTailsAreDroppedAndEveryCommitKept) {
  TempDir dir;
  History h = build(dir / "full.kv", {});
  const State all = h.commits.back().second;
  std::mt19937 rng(42);
  B garbage(700);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());

  B put_bad_crc;
  KeyValueOperation::encode_put(put_bad_crc, as_u8("torn"), as_u8("value bytes"));
  put_bad_crc.back() ^= 0x5A;
  B good_then_bad;  // one intact record, then a damaged one, no marker
  KeyValueOperation::encode_put(good_then_bad, as_u8("half"), as_u8("done"));
  good_then_bad.insert(good_then_bad.end(), put_bad_crc.begin(), put_bad_crc.end());
  B zero_page(4096, 0);
  B zeros_then_marker(100, 0);
  zeros_then_marker.push_back(0x08);

  struct Case {
    const char* name;
    B tail;
  };
  const Case cases[] = {
      {"a zeroed page", zero_page},
      {"random bytes", garbage},
      {"a record with a bad CRC", put_bad_crc},
      {"an intact record then a damaged one", good_then_bad},
      {"zeros and a marker byte", zeros_then_marker},
      {"an unknown tag", B{0x07, 1, 2, 3}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / ("torn" + std::to_string(i++) + ".kv");
    B file = h.file;
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    write_file(p, file);
    const auto truncated_before = StoreMetrics::get().keyvalues_read_failed_truncated.get();
    auto store = KeyValueStore::open(p);
    ASSERT_TRUE(store) << store.error().full_message();
    EXPECT_EQ(contents(*store), all);
    EXPECT_TRUE(store->poisoned());
    EXPECT_EQ(StoreMetrics::get().keyvalues_read_failed_truncated.get(), truncated_before + 1);
    EXPECT_EQ(fs::file_size(p), h.file.size());
  }
}

// A damaged record that later committed transactions follow is corruption, not a torn tail.
TEST(KeyValueReplay, DamageBeforeALaterCommitFailsTheOpen) {
  TempDir dir;
  History h = build(dir / "full.kv", {});
  const std::uint64_t first = h.record_starts.front();  // put "alpha" -> "1"
  using FK = KeyValueFrameError::Kind;
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint8_t xor_mask;
    FK want;
  };
  const Case cases[] = {
      {"value byte of the first record", first + 1 + 8 + 5 + 8, 0x01, FK::kInvalidCrc},
      {"key CRC of the first record", first + 5, 0x80, FK::kInvalidCrc},
      {"tag of the first record", first, 0x05, FK::kInvalidIdent},
      {"length of the first key", first + 4, 0x40, FK::kInputTooShort},
      {"tag of the second transaction", h.commits[1].first, 0x0F, FK::kInvalidIdent},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / ("bad" + std::to_string(i++) + ".kv");
    B file = h.file;
    file[c.offset] ^= c.xor_mask;
    write_file(p, file);
    auto store = KeyValueStore::open(p);
    ASSERT_FALSE(store);
    EXPECT_TRUE(KeyValueStoreError::is(store.error(), KeyValueStoreErrorKind::kInvalidFrame))
        << store.error().full_message();
    EXPECT_EQ(store.error().message(), "a frame in the key-value store could not be read");
    const auto* frame = store.error().detail<KeyValueFrameError>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->kind, c.want);
    EXPECT_EQ(read_file(p), file);  // nothing repaired
  }
}

// A page lost in the middle of a long unfinished commit: the records after it, with no marker,
// are still a torn tail; with a marker after them the damage is corruption. Both are decided in
// one pass over the tail, however many records follow the damage.
TEST(KeyValueReplay, DamageInsideALongUnfinishedCommit) {
  TempDir dir;
  History h = build(dir / "full.kv", {});
  B tail;
  for (int i = 0; i < 400; ++i)
    KeyValueOperation::encode_put(tail, as_u8("early" + std::to_string(i)), as_u8("e"));
  tail.insert(tail.end(), 4096, 0);
  for (int i = 0; i < 60000; ++i)
    KeyValueOperation::encode_put(tail, as_u8("late" + std::to_string(i)), as_u8("v"));
  for (bool with_marker : {false, true}) {
    SCOPED_TRACE(with_marker);
    B file = h.file;
    file.insert(file.end(), tail.begin(), tail.end());
    if (with_marker) file.push_back(0x08);
    const fs::path p = dir / (with_marker ? "marked.kv" : "unmarked.kv");
    write_file(p, file);
    auto store = KeyValueStore::open(p);
    if (with_marker) {
      ASSERT_FALSE(store);
      EXPECT_TRUE(KeyValueStoreError::is(store.error(), KeyValueStoreErrorKind::kInvalidFrame));
    } else {
      ASSERT_TRUE(store) << store.error().full_message();
      EXPECT_EQ(contents(*store), h.commits.back().second);
      EXPECT_EQ(fs::file_size(p), h.file.size());
    }
  }
}

// Complete records that no commit marker follows (a commit interrupted between its two writes)
// are not applied, and are never applied together with a later transaction.
TEST(KeyValueReplay, TrailingRecordsWithoutAMarkerNeverApply) {
  TempDir dir;
  History h = build(dir / "full.kv", {});
  B file = h.file;
  KeyValueOperation::encode_put(file, as_u8("orphan"), as_u8("must not appear"));
  KeyValueOperation::encode_delete(file, as_u8("beta"));
  const fs::path p = dir / "trailing.kv";
  write_file(p, file);
  {
    auto store = KeyValueStore::open(p);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->poisoned());
    EXPECT_EQ(contents(*store), h.commits.back().second);
    commit(*store, {{"next", "1"}});
  }
  auto reopened = KeyValueStore::open(p);
  ASSERT_TRUE(reopened);
  State want = h.commits.back().second;
  want["next"] = "1";
  EXPECT_EQ(contents(*reopened), want);
  EXPECT_FALSE(reopened->snapshot()->entries.contains(StoreKey::from_bytes("orphan")));
}

TEST(KeyValueReplay, EmptyStoreFileAndReplayWithoutOpening) {
  TempDir dir;
  write_file(dir / "e.kv", B{0x97, 0x4e, 0xa1, 0x97, 0x4e, 0xa1, 0x97, 0x4e});
  auto store = KeyValueStore::open(dir / "e.kv");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->snapshot()->entries.empty());
  EXPECT_FALSE(store->poisoned());
  History h = build(dir / "full.kv", {});
  auto r = KeyValueStore::replay(dir / "full.kv");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->committed_end, h.file.size());
  EXPECT_EQ(r->snapshot->entries.size(), h.commits.back().second.size());
}

// A long log of puts and deletes over few keys (long keys sharing their first 16 bytes among
// them, and keys that are prefixes of others) replays to the last change of every key, however
// many changes precede it; a final unfinished transaction never applies. The log is longer than
// the replay's in-memory reduction step, so keys change both before and after a reduction.
TEST(KeyValueReplay, LongLogsOfFewKeysReplayToTheLastChange) {
  TempDir dir;
  const fs::path p = dir / "long.kv";
  ASSERT_TRUE(KeyValueStore::create(p));
  B file = read_file(p);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
  for (int i = 0; i < 40; ++i) keys.push_back(std::string(16, 'p') + "/" + std::to_string(i));
  keys.push_back("");
  keys.push_back(std::string(16, 'p'));
  std::mt19937 rng(7);
  State want;
  for (int t = 0; t < 50000; ++t) {
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int o = 0; o < ops; ++o) {
      const std::string& k = keys[rng() % keys.size()];
      if (rng() % 5 == 0) {
        KeyValueOperation::encode_delete(file, as_u8(k));
        want.erase(k);
      } else {
        const std::string v = std::to_string(t) + "." + std::to_string(o);
        KeyValueOperation::encode_put(file, as_u8(k), as_u8(v));
        want[k] = v;
      }
    }
    KeyValueOperation::encode_commit(file);
  }
  KeyValueOperation::encode_put(file, as_u8(keys[0]), as_u8("unfinished"));
  KeyValueOperation::encode_delete(file, as_u8(keys[1]));
  write_file(p, file);

  auto store = KeyValueStore::open(p);
  ASSERT_TRUE(store) << store.error().full_message();
  EXPECT_EQ(contents(*store), want);
  EXPECT_EQ(store->snapshot()->entries.size(), want.size());
  EXPECT_FALSE(store->poisoned());  // the unfinished tail is cut off the file
  ASSERT_TRUE(store->checkpoint(dir / "after.kv"));
  auto reopened = KeyValueStore::open(dir / "after.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), want);
}

// Random logs against a plain model: keys of every length up to 40 bytes over a few byte values
// (zero and 0xFF bytes, shared prefixes of every length, keys that are prefixes of others, 16-byte
// ids), puts, overwrites and deletes, transactions of one to many records, and a torn tail cut
// anywhere in an unfinished transaction. The replay sorts and reduces the changes in steps, so
// the logs are long enough to cross several of them.
TEST(KeyValueReplay, RandomLogsMatchAPlainModel) {
  TempDir dir;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const fs::path p = dir / ("random" + std::to_string(seed) + ".kv");
    ASSERT_TRUE(KeyValueStore::create(p));
    B file = read_file(p);
    static constexpr char kBytes[] = {'\0', '\1', 'a', 'b', '\xFF'};
    auto random_key = [&]() -> std::string {
      switch (rng() % 4) {
        case 0: {  // short keys over few byte values: many equal prefixes and prefix keys
          std::string k(rng() % 20, '\0');
          for (char& c : k) c = kBytes[rng() % 5];
          return k;
        }
        case 1: {  // long keys that share their first 16 bytes or more
          std::string k(16 + rng() % 25, 'k');
          for (std::size_t i = 14; i < k.size(); ++i) k[i] = kBytes[rng() % 5];
          return k;
        }
        case 2: return std::string(store_key_from_id(rng() % 50000).as_view());
        default: return "key-" + std::to_string(rng() % 100000);
      }
    };
    State want;
    std::vector<std::string> recent;
    const int txns = seed == 1 ? 60000 : 15000;
    for (int t = 0; t < txns; ++t) {
      const int ops = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % 40) : 1;
      for (int o = 0; o < ops; ++o) {
        // Half the changes touch a key changed before, so overwrites and deletes of live keys
        // are common.
        std::string k =
            !recent.empty() && rng() % 2 == 0 ? recent[rng() % recent.size()] : random_key();
        if (recent.size() < 4000) {
          recent.push_back(k);
        } else {
          recent[rng() % recent.size()] = k;
        }
        if (rng() % 4 == 0) {
          KeyValueOperation::encode_delete(file, as_u8(k));
          want.erase(k);
        } else {
          const std::string v(rng() % 12, static_cast<char>('A' + t % 26));
          KeyValueOperation::encode_put(file, as_u8(k), as_u8(v));
          want[k] = v;
        }
      }
      KeyValueOperation::encode_commit(file);
    }
    const std::uint64_t committed = file.size();
    // An unfinished transaction, cut at a random byte.
    B tail;
    for (int o = 0; o < 3; ++o) {
      KeyValueOperation::encode_put(tail, as_u8(random_key()), as_u8("torn"));
    }
    KeyValueOperation::encode_delete(tail, as_u8(want.empty() ? "x" : want.begin()->first));
    file.insert(file.end(), tail.begin(),
                tail.begin() + static_cast<std::ptrdiff_t>(rng() % tail.size()));
    write_file(p, file);

    auto store = KeyValueStore::open(p);
    ASSERT_TRUE(store) << store.error().full_message();
    EXPECT_EQ(store->end(), committed);
    EXPECT_EQ(store->snapshot()->entries.size(), want.size());
    EXPECT_TRUE(contents(*store) == want);

    // Then transactions through the store, on top of the replayed map (reopened: the open cut
    // the torn tail off, so the store takes transactions): snapshots taken between them keep
    // their view however many later commits change (and merge) the map, and every one of them,
    // like the reopened file, matches the model as it was.
    store = fail(Error::generic("closed"));
    store = KeyValueStore::open(p);
    ASSERT_TRUE(store) << store.error().full_message();
    ASSERT_FALSE(store->poisoned());
    EXPECT_TRUE(contents(*store) == want);
    std::vector<std::pair<std::shared_ptr<const KeyValueSnapshot>, State>> held;
    held.emplace_back(store->snapshot(), want);
    for (int t = 0; t < 30; ++t) {
      std::vector<Op> ops;
      const int n = 1 + static_cast<int>(rng() % 600);
      for (int o = 0; o < n; ++o) {
        std::string k =
            !recent.empty() && rng() % 2 == 0 ? recent[rng() % recent.size()] : random_key();
        if (rng() % 4 == 0) {
          ops.emplace_back(std::move(k), std::nullopt);
        } else {
          ops.emplace_back(std::move(k), std::string(rng() % 12, static_cast<char>('a' + t % 26)));
        }
      }
      commit(*store, ops);
      kvtest::apply(want, ops);
      if (t % 10 == 0) held.emplace_back(store->snapshot(), want);
    }
    held.emplace_back(store->snapshot(), want);
    for (const auto& [snap, state] : held) {
      auto reader = store->read(snap);
      ASSERT_TRUE(reader) << reader.error().full_message();
      EXPECT_EQ(snap->entries.size(), state.size());
      State got;
      for (const auto& [k, loc] : snap->entries) {
        auto v = reader->value_at(loc);
        got[std::string(k.as_view())] = std::string(v.begin(), v.end());
      }
      EXPECT_TRUE(got == state);
      std::size_t i = 0;
      for (const auto& [k, v] : state) {
        if (i++ % 5 != 0) continue;  // lookups of a fifth of the keys
        const auto value = reader->get(k);
        ASSERT_TRUE(value.has_value()) << k;
        EXPECT_EQ(std::string(value->begin(), value->end()), v);
      }
    }
    store = fail(Error::generic("closed"));
    auto reopened = KeyValueStore::open(p);
    ASSERT_TRUE(reopened) << reopened.error().full_message();
    EXPECT_TRUE(contents(*reopened) == want);
  }
}

}  // namespace
}  // namespace oskel::bytes
