// The writer's cache from object name to the object's write operations: resolved once per name,
// never refreshed, names compared exactly, failures leaving the cache alone.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/oskel/query/store_writer.h"

namespace oskel::query {
namespace {

using runtime::testing::TestObject;

struct FakeWrites final : runtime::WriteJsonRecordsOperations {
  explicit FakeWrites(std::string owner) : owner(std::move(owner)) {}
  Result<std::array<std::uint8_t, 16>> write_validating(runtime::WriteTransaction&,
                                                        std::string_view, u128) override {
    return std::array<std::uint8_t, 16>{};
  }
  Result<std::array<std::uint8_t, 16>> write_prevalidated(runtime::WriteTransaction&,
                                                          std::string_view, u128) override {
    return std::array<std::uint8_t, 16>{};
  }
  Result<void> remove(runtime::WriteTransaction&, u128) override { return {}; }
  std::string owner;
};

// An object named `name` that offers "update" when `writable`.
std::shared_ptr<TestObject> object(std::string name, bool writable = true) {
  auto provide = [name, writable](runtime::CapabilityRequest& r) {
    if (!writable) return;
    r.provide<runtime::WriteJsonRecordsCapability>([name] {
      return std::unique_ptr<runtime::WriteJsonRecordsOperations>(
          std::make_unique<FakeWrites>(name));
    });
  };
  return std::make_shared<TestObject>(name, provide);
}

std::string owner(const StoreWriter::Target& t) {
  return static_cast<FakeWrites&>(t.operations).owner;
}

TEST(StoreWriter, ResolvesANameOnceAndKeepsItsFirstObject) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  auto first = object("stream");
  const runtime::ObjectId id = ns->register_object(first).value();
  ASSERT_TRUE(ns->register_object(object("Stream")));
  StoreWriter writer(ns);

  auto a = writer.writer_for("stream");
  ASSERT_TRUE(a);
  auto b = writer.writer_for("stream");
  ASSERT_TRUE(b);
  EXPECT_EQ(&a->operations, &b->operations);
  EXPECT_EQ(&a->enlistments, &writer.enlistments());
  EXPECT_EQ(first->provides.load(), 1);  // the second write was a cache hit

  // Names are matched exactly: another key and another object.
  auto upper = writer.writer_for("Stream");
  ASSERT_TRUE(upper);
  EXPECT_EQ(owner(*upper), "Stream");
  EXPECT_NE(&upper->operations, &a->operations);
  EXPECT_EQ(writer.cached_names(), 2u);

  // The name is bound to another object: this writer keeps the first, a new writer finds the new.
  ASSERT_TRUE(ns->unregister(id));
  auto replacement = object("stream");
  ASSERT_TRUE(ns->register_object(replacement));
  auto kept = writer.writer_for("stream");
  ASSERT_TRUE(kept);
  EXPECT_EQ(&kept->operations, &a->operations);
  EXPECT_EQ(replacement->provides.load(), 0);
  StoreWriter fresh(ns);
  auto found = fresh.writer_for("stream");
  ASSERT_TRUE(found);
  EXPECT_EQ(replacement->provides.load(), 1);
}

TEST(StoreWriter, FailuresLeaveTheCacheEmpty) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  ASSERT_TRUE(ns->register_object(object("sys_metrics", false)));
  StoreWriter writer(ns);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", "nothing is not registered"},
      {"nothing", "nothing is not registered"},  // and again: nothing was cached
      {"sys_metrics",
       "the object does not provide the "
       "oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability capability"},
  };
  for (const Case& c : cases) {
    auto target = writer.writer_for(c.name);
    ASSERT_FALSE(target) << c.name;
    EXPECT_EQ(target.error().message(), c.message);
    EXPECT_EQ(writer.cached_names(), 0u);
  }
  ns->close();
  auto closed = writer.writer_for("sys_metrics");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "attempt to use a closed namespace");
}

}  // namespace
}  // namespace oskel::query
