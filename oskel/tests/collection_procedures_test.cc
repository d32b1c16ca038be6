// Document collections from queries: creating one (once, never under a fixed object's name),
// storing a value in one, and the collection objects that read, write and delete by name.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "collection_world.h"
#include "oskel/oskel/assembly/fixed_object_names.h"
#include "oskel/oskel/procedures/collection_objects.h"
#include "oskel/oskel/procedures/collection_procedures.h"
#include "oskel/std/panic.h"

namespace oskel::procedures {
namespace {

using testing::call;
using testing::CollectionWorld;
using Documents = std::vector<std::pair<u128, std::string>>;

// Keeps the order in which the object reports its labels; the tests compare the whole list, so an
// added, missing or moved label fails them.
std::vector<std::string> labels(const runtime::Object& object) {
  std::vector<std::string> out;
  for (const auto& e : runtime::capability_labels(object)) out.emplace_back(e.label);
  return out;
}

// The reply is the same one empty row both times, so only the name list and the recorded handler
// calls show that the second run created nothing.
TEST(CollectionProcedures, CreatingACollectionTwiceMakesOne) {
  CollectionWorld world;
  auto create = make_sp_create_document_collection(world.registry());
  auto before = world.ns()->register_object(create);
  ASSERT_TRUE(before);
  for (int i = 0; i < 2; ++i) {
    // Arguments are expression texts: the inner quotes make this a string, while the plain 1 at
    // the end of the test is a number and is refused.
    auto outcome = call(*create, {"'orders'"});
    EXPECT_EQ(outcome.error(), "");
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_TRUE(outcome.rows[0].empty());
  }
  EXPECT_EQ(world.collection_names(), std::vector<std::string>{"orders"});
  // The second call found the collection and asked no handler.
  EXPECT_EQ(world.handler_calls(), std::vector<std::string>{"orders"});
  // Resolvable by name as soon as the call returns, after the objects registered before it.
  auto id = world.ns()->resolve_name("orders");
  ASSERT_TRUE(id);
  EXPECT_GT(*id, *before);

  EXPECT_EQ(call(*create, {"1"}).error(),
            "the first argument to `sp_create_document_collection` must be the collection name");
}

TEST(CollectionProcedures, FixedObjectNamesAreKnown) {
  std::set<std::string_view> unique(assembly::kFixedObjectNames.begin(),
                                    assembly::kFixedObjectNames.end());
  // A set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(unique.size(), assembly::kFixedObjectNames.size());
  for (std::string_view name : assembly::kFixedObjectNames) {
    EXPECT_TRUE(assembly::is_fixed_object_name(name)) << name;
  }
  // Near misses: another case, a trailing space and the bare prefix are not matches, and
  // `sys_indexes` shows that starting with `sys_` reserves nothing.
  for (std::string_view name : {"sys_indexes", "orders", "Stream", "stream ", "", "sys_"}) {
    EXPECT_FALSE(assembly::is_fixed_object_name(name)) << name;
  }
}

// A collection may not take the name of any fixed object, also of one this store does not
// register (a cluster's `sys_node`, the worker pool's `sys_jobs`, the cache's `rowset_cache`):
// reopened in another configuration the store could not register both.
TEST(CollectionProcedures, FixedObjectNamesAreRefusedBeforeAnythingIsCreated) {
  CollectionWorld world;
  auto create = make_sp_create_document_collection(world.registry());
  // A second way to the same registry, beside the procedure; each name below must be refused by
  // both with the same message.
  auto creator = runtime::take_capability<runtime::CreateDocumentCollectionsCapability>(
      *make_sys_document_collections(world.registry()));
  ASSERT_TRUE(creator);
  for (std::string name : {"sys_node", "sys_jobs", "rowset_cache", "sp_lead", "stream",
                           "sys_objects", "sp_set_document_collection_value"}) {
    SCOPED_TRACE(name);
    const std::string message = "the name `" + name + "` is reserved for a system object";
    EXPECT_EQ(call(*create, {"'" + name + "'"}).error(), message);
    auto direct = (*creator)->create(name);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), message);
  }
  EXPECT_TRUE(world.handler_calls().empty());
  EXPECT_TRUE(world.collection_names().empty());
  // The creator still works after the refusals, and a `sys_` name outside the fixed list is
  // accepted.
  ASSERT_TRUE((*creator)->create("sys_indexes"));
  EXPECT_EQ(world.collection_names(), std::vector<std::string>{"sys_indexes"});
}

// Every handler runs, also after a failure, and the failures are joined; an existing name (byte
// for byte) asks no handler.
TEST(CollectionProcedures, RegistryRunsEveryHandler) {
  testing::TestStore store;
  bytes::CollectionRegistry registry(store.handle());
  auto calls = std::make_shared<std::vector<std::string>>();
  for (std::string outcome : {"first refused", "", "third refused"}) {
    registry.on_create([calls, outcome](const bytes::CollectionDescription& d) -> Result<void> {
      // Noted before the handler decides whether to refuse, so refusing handlers are counted too.
      calls->push_back(*d.name);
      if (!outcome.empty()) return fail(Error::generic(outcome));
      if (auto r = d.store->create_document_collection(*d.name); !r) {
        return fail(r.error().to_error());
      }
      return {};
    });
  }
  auto created = registry.create("c");
  ASSERT_FALSE(created);
  // Each failure is followed by a line break, the last one too. The handler between them had
  // already created `c`, and its work is not undone.
  EXPECT_EQ(created.error().message(), "first refused\nthird refused\n");
  EXPECT_EQ(*calls, (std::vector<std::string>{"c", "c", "c"}));
  // Succeeds where the first call failed, because `c` now exists: the call count stays at 3.
  ASSERT_TRUE(registry.create("c"));
  EXPECT_EQ(calls->size(), 3u);
  // `C` is a new name, so all three handlers run again (3 + 3 = 6) and the call fails as before,
  // yet the collection is there in the listing below.
  EXPECT_FALSE(registry.create("C"));
  EXPECT_EQ(calls->size(), 6u);
  auto existing = registry.existing_collections();
  ASSERT_TRUE(existing);
  // Byte order, not order of creation: `C` (0x43) comes before `c` (0x63).
  EXPECT_EQ(existing->names, (std::vector<std::string>{"C", "c"}));
  EXPECT_EQ(existing->store, store.handle());
}

// One collection serves all cases in turn, so the final documents are the sum of the accepted
// writes and a refused case must leave no trace.
TEST(CollectionProcedures, SetValueChecksArgumentsThenWrites) {
  CollectionWorld world;
  ASSERT_TRUE(create_document_collection(world.registry(), "c"));
  auto set = make_sp_set_document_collection_value(world.registry());
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string first =
      "the first argument to `sp_set_document_collection_value` must be the collection name";
  const std::string second =
      "the second argument to `sp_set_document_collection_value` must be a numeric identifier";
  const std::string third =
      "the third argument to `sp_set_document_collection_value` must be an object";
  // `'{}'` and `'1'` are strings, not an object and a number, so they are refused. `2.0` is a
  // whole number and serves as id 2.
  const std::vector<Case> cases = {
      {{"'c'", "1", "[1]"}, third},
      {{"'c'", "1", "'{}'"}, third},
      {{"'c'", "1", "null"}, third},
      {{"'c'", "-1", "{a: 1}"}, second},
      {{"'c'", "'1'", "{a: 1}"}, second},
      {{"1", "1", "{a: 1}"}, first},
      // Checked in order: the first failing check names its argument.
      {{"1", "-1", "[1]"}, first},
      {{"'nope'", "1", "{a: 1}"}, "the document collection `nope` does not exist"},
      {{"'C'", "1", "{a: 1}"}, "the document collection `C` does not exist"},
      {{"'c'", "2.0", "{b: 'x', a: 1}"}, ""},
      {{"'c'", "5", "{a: {b: [1, true, null]}}"}, ""},
      {{"'c'", "5", "{a: 2}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + ", " + c.arguments[1] + ", " + c.arguments[2]);
    auto outcome = call(*set, c.arguments);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(outcome.rows.size(), c.error.empty() ? 1u : 0u);
  }
  // Id 2 was written as `{b: 'x', a: 1}` and is stored with its keys sorted and no spaces. Id 5
  // was written twice, and the second value replaced the first instead of being merged into it.
  EXPECT_EQ(world.documents("c"), (Documents{{2, R"({"a":1,"b":"x"})"}, {5, R"({"a":2})"}}));
  EXPECT_EQ(world.collection_names(), std::vector<std::string>{"c"});
}

// All capabilities are taken from one object and act on the same collection: the writer stores two
// documents and removes one, and the reader then finds the other.
TEST(CollectionProcedures, CollectionObjectOffersReadWriteDelete) {
  CollectionWorld world;
  ASSERT_TRUE(create_document_collection(world.registry(), "c"));
  auto object = make_collection_object(std::string_view("c"), world.store().handle());
  EXPECT_EQ(object->name(), "c");
  EXPECT_EQ(runtime::describe(*object), "c");
  EXPECT_EQ(labels(*object),
            (std::vector<std::string>{"id range optimized", "sort direction optimized",
                                      "optimized for raw JSON", "select", "update", "delete"}));

  auto update = runtime::take_capability<runtime::WriteJsonRecordsCapability>(*object);
  ASSERT_TRUE(update);
  {
    runtime::WriteTransaction context;
    // Internal whitespace: refused before anything is enlisted.
    EXPECT_FALSE((*update)->write_validating(context, R"({"a": 1})", 1));
    EXPECT_FALSE(context.has_enlistment());
    // The first argument is the high half: 0x0102 lands in bytes 6 and 7 of the key, 0x0304 in
    // bytes 14 and 15.
    auto key = (*update)->write_validating(context, R"({"a":1})", make_u128(0x0102, 0x0304));
    ASSERT_TRUE(key) << key.error().full_message();
    // The id's 16 bytes, most significant first.
    const std::array<std::uint8_t, 16> expected = {0, 0, 0, 0, 0, 0, 0x01, 0x02,
                                                   0, 0, 0, 0, 0, 0, 0x03, 0x04};
    EXPECT_EQ(*key, expected);
    ASSERT_TRUE((*update)->write_prevalidated(context, R"({"b":2})", 9));
    ASSERT_TRUE(context.commit_enlistments());
  }
  // Listed by id, not by order of writing: 9 fits in the low half, while the other id has
  // high-half bits and is far larger.
  EXPECT_EQ(world.documents("c"),
            (Documents{{9, R"({"b":2})"}, {make_u128(0x0102, 0x0304), R"({"a":1})"}}));
  {
    runtime::WriteTransaction context;
    ASSERT_TRUE((*update)->remove(context, 9));
    ASSERT_TRUE(context.commit_enlistments());
  }

  auto select = runtime::take_capability<runtime::SelectCapability>(*object);
  ASSERT_TRUE(select);
  auto* reader_source = dynamic_cast<CollectionSelect*>(select->get());
  ASSERT_NE(reader_source, nullptr);
  auto reader = reader_source->convert(bytes::DocumentIdRange{}, true);
  ASSERT_TRUE(reader);
  auto doc = reader->next_document();
  // Two checks: the outer one is for a failed read, the inner one for a read that found no
  // document.
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->id, make_u128(0x0102, 0x0304));
  EXPECT_TRUE(reader->complete());
  try {
    (void)reader_source->convert(bytes::DocumentIdRange{}, false);
    // Without this line a second conversion that did not throw would pass unnoticed.
    ADD_FAILURE() << "converted twice";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to convert multiple times");
  }

  auto spec = std::make_shared<const runtime::DeleteSpecification>();
  auto deletion = runtime::take_capability<runtime::DeleteJsonRecordsCapability>(*object, spec);
  ASSERT_TRUE(deletion);
  auto* collection_delete = dynamic_cast<CollectionDelete*>(deletion->get());
  ASSERT_NE(collection_delete, nullptr);
  EXPECT_EQ(*collection_delete->collection().name, "c");
  // Compares pointers: the deletion holds the very specification it was given, not a copy.
  EXPECT_EQ(collection_delete->specification(), spec);
}

// A write context dropped before its commit leaves the collection as it was and releases the
// store's write lock; one context writes one collection.
TEST(CollectionProcedures, UncommittedWritesLeaveNothing) {
  CollectionWorld world;
  ASSERT_TRUE(create_document_collection(world.registry(), "c"));
  ASSERT_TRUE(create_document_collection(world.registry(), "d"));
  // A handle only pairs a name with a store; making one for a missing collection works, and the
  // write is what fails, as with `gone` below.
  const CollectionHandle c{std::make_shared<const std::string>("c"), world.store().handle()};
  const CollectionHandle d{std::make_shared<const std::string>("d"), world.store().handle()};
  {
    runtime::WriteTransaction context;
    // Accepted by the context but never committed, so `c` must still be empty after the block.
    ASSERT_TRUE(write_collection_record(c, context, 1, R"({"a":1})"));
    auto other = write_collection_record(d, context, 1, R"({"a":1})");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "transactions with multiple enlistments are not currently supported");
  }
  EXPECT_TRUE(world.documents("c").empty());
  EXPECT_TRUE(world.documents("d").empty());

  runtime::WriteTransaction context;
  auto missing = write_collection_record(
      {std::make_shared<const std::string>("gone"), world.store().handle()}, context, 1, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to write a document collection");
  // The failed write to `gone` enlisted nothing: otherwise this write to `d` would be refused as a
  // second enlistment, as above.
  ASSERT_TRUE(write_collection_record(d, context, 3, R"({"z":0})"));
  ASSERT_TRUE(context.commit_enlistments());
  EXPECT_EQ(world.documents("d"), (Documents{{3, R"({"z":0})"}}));
}

TEST(CollectionProcedures, SysDocumentCollectionsCreatesAndCloses) {
  CollectionWorld world;
  auto object = make_sys_document_collections(world.registry());
  EXPECT_EQ(object->name(), "sys_document_collections");
  EXPECT_EQ(runtime::describe(*object), "sys_document_collections");
  EXPECT_EQ(labels(*object), (std::vector<std::string>{"create document collections", "close"}));

  auto creator = runtime::take_capability<runtime::CreateDocumentCollectionsCapability>(*object);
  ASSERT_TRUE(creator);
  ASSERT_TRUE((*creator)->create("made"));
  EXPECT_EQ(world.collection_names(), std::vector<std::string>{"made"});
  EXPECT_TRUE(world.ns()->resolve_name("made"));

  auto close = runtime::take_capability<runtime::CloseCapability>(*object);
  ASSERT_TRUE(close);
  {
    // A running read keeps the store open: refused at once, and again until the limit passes.
    auto read = world.store().kernel().read();
    ASSERT_TRUE(read);
    // A refused close leaves the store usable: the read still completes below and the last close
    // succeeds.
    EXPECT_FALSE((*close)->close());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*close)->close_within(std::chrono::milliseconds(20)));
    // Giving up takes at least the full limit; an early refusal would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Has to come before the last close, which succeeds only once the read has ended.
    read->complete();
  }
  EXPECT_TRUE((*close)->close_within(std::chrono::milliseconds(20)));
  EXPECT_FALSE(world.store().kernel().read());
}

}  // namespace
}  // namespace oskel::procedures
