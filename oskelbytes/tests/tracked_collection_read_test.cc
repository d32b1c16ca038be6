#include <gtest/gtest.h>

#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/tracked.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

std::shared_ptr<const KeyValueSnapshot> put(KeyValueStore& store, std::string_view k,
                                            std::string_view v) {
  auto tx = store.begin();
  EXPECT_TRUE(tx.has_value());
  EXPECT_TRUE(tx->put(k, v).has_value());
  EXPECT_TRUE(tx->partial_complete().has_value());
  return tx->full_complete();
}

std::string value_of(const KeyValueReader& r, std::string_view k) {
  auto v = r.get(k);
  return v ? std::string(reinterpret_cast<const char*>(v->data()), v->size()) : "<absent>";
}

// A state token pins the collection at the state it was taken; without one the read sees the
// current committed state. The token keeps its state alive after the store moved on.
TEST(TrackedCollectionRead, ReadsAtTheTokensStateOrTheCurrentOne) {
  KernelDir dir;
  auto store = KeyValueStore::create(dir.path / "coll.kv");
  ASSERT_TRUE(store.has_value());
  auto first = put(*store, "a", "1");
  const Tracked token = Tracked::collection_state(first);
  first.reset();
  put(*store, "a", "2");
  put(*store, "b", "3");

  auto pinned = Tracked::downcast_read(*store, &token);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(value_of(*pinned, "a"), "1");
  EXPECT_EQ(value_of(*pinned, "b"), "<absent>");

  auto current = Tracked::downcast_read(*store, nullptr);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(value_of(*current, "a"), "2");
  EXPECT_EQ(value_of(*current, "b"), "3");
}

// Each consumer refuses the other kind of token.
TEST(TrackedCollectionRead, WrongTokenKindStopsTheProgram) {
  KernelDir dir;
  auto store = KeyValueStore::create(dir.path / "coll.kv");
  ASSERT_TRUE(store.has_value());
  LiveSet live;
  const IngestBufModel e = buf(1, Schema::Stream, 0, 10);
  const Tracked length = Tracked::ingest_buf_length(100);
  const Tracked state = Tracked::collection_state(store->snapshot());
  const std::string msg = "attempt to use a tracked operation for a different type";
  EXPECT_EQ(panic_message([&] { (void)Tracked::downcast_read(*store, &length); }), msg);
  EXPECT_EQ(panic_message([&] { (void)Tracked::resolve_ingest_buf(live, nullptr, e, &state); }),
            msg);
}

}  // namespace
}  // namespace oskel::bytes
