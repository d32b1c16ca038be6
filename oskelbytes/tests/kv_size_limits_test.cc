#include <gtest/gtest.h>

#include "kv_test_support.h"
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"

// Lengths at the edge of the format and damaged files fed to the whole replay (not only the
// record parser): an error value or a state that some prefix of the committed history had.

namespace oskel::bytes {
namespace {

using namespace kvtest;

// An address range of `size` readable bytes that costs no memory until touched.
struct Reserved {
  void* base = MAP_FAILED;
  std::size_t size = 0;
  explicit Reserved(std::size_t n) : size(n) {
    base = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Reserved() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(base), size};
  }
};

// The format has 32 bits for every length: a longer key or value is refused before anything is
// appended, and the transaction stays usable.
TEST(KeyValueLimits, KeysAndValuesBeyondU32AreRefusedBeforeTheFile) {
  Reserved huge((std::size_t{1} << 32) + 1);
  ASSERT_NE(huge.base, MAP_FAILED);
  const auto too_long = huge.bytes();
  const auto small = as_u8("k");
  TempDir dir;
  auto store = KeyValueStore::create(dir / "a.kv");
  ASSERT_TRUE(store);
  auto txn = store->begin();
  ASSERT_TRUE(txn);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"value", [&] { return txn->put(small, too_long); }},
      {"key of a put", [&] { return txn->put(too_long, small); }},
      {"key of a delete", [&] { return txn->delete_key(too_long); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(KeyValueStoreError::is(r.error(), KeyValueStoreErrorKind::kBuffer));
    EXPECT_EQ(r.error().message(), "failed to buffer an incoming value");
  }
  ASSERT_TRUE(txn->put("kept", "v"));
  ASSERT_TRUE(txn->partial_complete());
  txn->full_complete();
  EXPECT_EQ(store->end(), 8u + 17 + 4 + 1 + 1);  // the one put and its marker, nothing else
  store = fail(Error::generic("closed"));
  auto reopened = KeyValueStore::open(dir / "a.kv");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(contents(*reopened), (State{{"kept", "v"}}));
}

struct Story {
  B file;
  std::vector<State> prefixes;         // the state after each commit, the empty one first
  std::uint64_t last_start = 0;        // where the final transaction begins
  std::vector<std::uint64_t> lengths;  // offsets of every u32 length field
};

Story write_story(const fs::path& p) {
  const std::vector<std::vector<Op>> txns = {
      {{"alpha", "1"}, {"beta", "2"}},
      {{"alpha", std::nullopt}, {"gamma", "33"}},
      {{"beta", "2b"}, {"delta", std::string(20, 'd')}},
      {{"gamma", std::nullopt}, {"eps", "5"}},
  };
  Story s;
  auto store = KeyValueStore::create(p, {{0xC055C055u, {2}}});
  EXPECT_TRUE(store);
  State state;
  s.prefixes.push_back(state);
  for (const auto& t : txns) {
    s.last_start = store->end();
    auto txn = store->begin();
    EXPECT_TRUE(txn);
    for (const auto& [k, v] : t) {
      if (v) {
        EXPECT_TRUE(txn->put(k, *v));
        state[k] = *v;
      } else {
        EXPECT_TRUE(txn->delete_key(k));
        state.erase(k);
      }
    }
    EXPECT_TRUE(txn->partial_complete());
    txn->full_complete();
    s.prefixes.push_back(state);
  }
  s.file = read_file(p);
  s.lengths.push_back(9);  // the meta frame's length
  auto header = parse_key_value_file_header(s.file);
  EXPECT_TRUE(header);
  for (std::uint64_t pos = header->body_start; pos < s.file.size();) {
    auto op = KeyValueOperation::parse(s.file, pos);
    EXPECT_TRUE(op);
    if (op->kind != KeyValueOperation::Kind::kCommit) s.lengths.push_back(op->key.start - 8);
    if (op->kind == KeyValueOperation::Kind::kPut) s.lengths.push_back(op->value.start - 8);
    pos = op->next;
  }
  return s;
}

// Replays a damaged copy. Damage before the final transaction never loses a committed
// transaction silently: the replay fails or gives the whole history. Damage inside the final
// transaction may drop that transaction (as the tail of an unfinished commit), nothing more.
void expect_sound_replay(const fs::path& p, const Story& s, const B& damaged,
                         std::uint64_t first_changed) {
  write_file(p, damaged);
  auto r = KeyValueStore::replay(p);
  if (!r) {
    const Error& e = r.error();
    EXPECT_TRUE(KeyValueStoreError::is(e, KeyValueStoreErrorKind::kInvalidFrame) ||
                KeyValueStoreError::is(e, KeyValueStoreErrorKind::kInvalidFileHeader) ||
                KeyValueStoreError::is(e, KeyValueStoreErrorKind::kEncoding))
        << e.full_message();
    return;
  }
  const KeyValueSnapshot& snap = *r->snapshot;
  ASSERT_LE(snap.applied, damaged.size());
  State got;
  for (const auto& [k, loc] : snap.entries) {
    ASSERT_FALSE(loc.in_memory());
    ASSERT_LE(loc.range.start, loc.range.end);
    ASSERT_LE(loc.range.end, snap.applied);
    got[std::string(k.as_view())] =
        std::string(damaged.begin() + static_cast<std::ptrdiff_t>(loc.range.start),
                    damaged.begin() + static_cast<std::ptrdiff_t>(loc.range.end));
  }
  if (first_changed < s.last_start) {
    EXPECT_EQ(got, s.prefixes.back());
  } else {
    EXPECT_TRUE(got == s.prefixes.back() || got == s.prefixes[s.prefixes.size() - 2]);
  }
}

TEST(KeyValueLimits, EverySingleByteChangeReplaysSoundly) {
  TempDir dir;
  Story s = write_story(dir / "story.kv");
  std::mt19937 rng(11);
  for (std::uint64_t i = 0; i < s.file.size(); ++i) {
    for (std::uint8_t x : {0x01, 0x10, 0x80, 0xFF, static_cast<int>(rng() & 0xFF) | 1}) {
      SCOPED_TRACE("offset " + std::to_string(i) + " xor " + std::to_string(x));
      B copy = s.file;
      copy[i] ^= x;
      expect_sound_replay(dir / "damaged.kv", s, copy, i);
    }
  }
}

// Every length field set to values near 2^32, where offset arithmetic in 32 bits would wrap.
TEST(KeyValueLimits, LengthsNearU32MaxReplaySoundly) {
  TempDir dir;
  Story s = write_story(dir / "story.kv");
  for (std::uint64_t at : s.lengths) {
    for (std::uint32_t len : {0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFF7u, 0x80000000u, 0x7FFFFFFFu}) {
      SCOPED_TRACE("length at " + std::to_string(at) + " = " + std::to_string(len));
      B copy = s.file;
      for (int b = 0; b < 4; ++b) copy[at + b] = static_cast<std::uint8_t>(len >> (8 * b));
      expect_sound_replay(dir / "damaged.kv", s, copy, at);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
