// What the salvage of a damaged key-value store file reads back: every key whose last committed
// change is sound keeps its value, a key whose last change is damaged is lost (never an older
// value), transactions after the damage still apply, and no cut or flipped byte stops the walk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_test_support.h"
#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/salvage.h"
#include "oskel/bytes/persistent/key_value_store/store.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

State salvaged(const KeyValueSalvage& s) {
  State out;
  for (const auto& [k, v] : s.entries) out[std::string(k.as_view())] = std::string(v.begin(), v.end());
  return out;
}

// Three transactions: a..d, then b changed and c deleted, then e.
B three_transactions(TempDir& dir) {
  {
    auto store = KeyValueStore::create(dir / "s.kv");
    EXPECT_TRUE(store);
    commit(*store, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
    commit(*store, {{"b", "22"}, {"c", std::nullopt}});
    commit(*store, {{"e", "5"}});
  }
  return read_file(dir / "s.kv");
}

// The put records' value ranges, in file order.
std::vector<ByteRange> values_of(const B& file) {
  std::vector<ByteRange> out;
  auto header = parse_key_value_file_header(file);
  EXPECT_TRUE(header);
  for (std::uint64_t pos = header ? header->body_start : file.size(); pos < file.size();) {
    auto op = KeyValueOperation::parse(file, pos);
    if (!op) break;
    if (op->kind == KeyValueOperation::Kind::kPut) out.push_back(op->value);
    pos = op->next;
  }
  return out;
}

TEST(KeyValueSalvage, SoundChangesStayAndADamagedLastChangeIsLost) {
  TempDir dir;
  const B file = three_transactions(dir);
  const State all = {{"a", "1"}, {"b", "22"}, {"d", "4"}, {"e", "5"}};
  {
    const KeyValueSalvage s = salvage_key_value_bytes(file);
    EXPECT_EQ(salvaged(s), all);
    EXPECT_TRUE(s.damaged.empty());
  }
  const std::vector<ByteRange> values = values_of(file);
  ASSERT_EQ(values.size(), 6u);
  // b's second value fails its checksum: b is lost, not given its first value.
  B damaged = file;
  damaged[values[4].start] ^= 1;
  KeyValueSalvage s = salvage_key_value_bytes(damaged);
  EXPECT_EQ(salvaged(s), (State{{"a", "1"}, {"d", "4"}, {"e", "5"}}));
  EXPECT_EQ(s.lost.size(), 1u);
  EXPECT_EQ(s.damaged.size(), 1u);
  // The length of d's value broken: the first transaction's other records stay, the later
  // transactions apply after it.
  damaged = file;
  damaged[values[3].start - 8] = 0xFF;
  s = salvage_key_value_bytes(damaged);
  EXPECT_EQ(salvaged(s), (State{{"a", "1"}, {"b", "22"}, {"e", "5"}}));
  EXPECT_FALSE(s.damaged.empty());
}

TEST(KeyValueSalvage, EveryCutAndFlippedByteIsAnAnswer) {
  TempDir dir;
  const B file = three_transactions(dir);
  const State all = {{"a", "1"}, {"b", "22"}, {"d", "4"}, {"e", "5"}};
  for (std::size_t n = 0; n <= file.size(); ++n) {
    const B cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& [k, v] : salvaged(salvage_key_value_bytes(cut))) {
      // A cut loses whole transactions from the end, so what stays held that value once.
      EXPECT_TRUE(v == "1" || v == "2" || v == "22" || v == "3" || v == "4" || v == "5") << k;
    }
  }
  for (std::size_t at = 0; at < file.size(); ++at) {
    B b = file;
    b[at] ^= 0x41;
    const State s = salvaged(salvage_key_value_bytes(b));
    // Whatever a flip does, no key gets a value it never had.
    for (const auto& [k, v] : s) {
      if (all.contains(k) && all.at(k) == v) continue;
      EXPECT_TRUE((k == "b" && v == "2") || (k == "c" && v == "3")) << at << ": " << k << "=" << v;
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
