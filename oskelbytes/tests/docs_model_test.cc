/*
 * Exercises the in-memory model of document collections, which finds a collection by name and
 * makes each removal or path change also state the file id it expects. A broken expectation during
 * a change panics with an exact message, while building a model from metadata returns a repeated
 * name as an ordinary error. Copies must stay independent of later changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/docs/docs_model.h"

namespace oskel::bytes {
namespace {

using kerneltest::panic_message;

// The braced list is evaluated left to right, so the path is built from the name before the last
// element moves it away: id 1 and "a" give the path "a.docc".
DocumentCollectionModel collection(unsigned id, std::string name) {
  return {FileId::from_u128(id), name + ".docc", Schema::Docs, std::move(name)};
}

TEST(DocsModel, BrokenInvariantsStopWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(DocsModel&)> run;
    std::string message;
  };
  // Every case starts from collection "a" with id 1.
  const Case cases[] = {
      {"same name, other id", [](DocsModel& m) { m.add_collection(collection(2, "a")); },
       "a document set with the name `a` already exists"},
      {"remove with another id",
       [](DocsModel& m) { m.remove_collection("a", FileId::from_u128(2)); },
       "assertion `left == right` failed: the removed document collection does not match the "
       "expected file id\n"
       "  left: 1\n right: 2"},
      {"remove an absent name",
       [](DocsModel& m) { m.remove_collection("b", FileId::from_u128(1)); },
       "no document collection exists for `b`"},
      {"path of an absent name names the id",
       [](DocsModel& m) { m.set_collection_path("b", FileId::from_u128(7), "x"); },
       "no document collection exists with id `7`"},
      {"path with another id",
       [](DocsModel& m) { m.set_collection_path("a", FileId::from_u128(7), "x"); },
       "assertion `left == right` failed: the document collection to update does not match the "
       "expected file id\n"
       "  left: 1\n right: 7"},
  };
  for (const Case& c : cases) {
    // A new model for each case keeps one case's change or panic from reaching the next.
    DocsModel m;
    m.add_collection(collection(1, "a"));
    EXPECT_EQ(panic_message([&] { c.run(m); }), c.message) << c.name;
  }
}

TEST(DocsModel, PathChangeKeepsTheIdAndOlderValues) {
  DocsModel m;
  m.add_collection(collection(1, "a"));
  const DocsModel before = m;
  m.set_collection_path("a", FileId::from_u128(1), "moved.docc");
  EXPECT_EQ(m.find("a")->path, "moved.docc");
  EXPECT_EQ(m.find("a")->file_id, FileId::from_u128(1));
  EXPECT_EQ(before.find("a")->path, "a.docc");  // the shared older value is unchanged
  m.remove_collection("a", FileId::from_u128(1));
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_NE(before.find("a"), nullptr);
}

TEST(DocsModel, FromMetadataReportsARepeatedName) {
  // The two entries named "a" have different ids, 1 and 3, and are not neighbours, so the name
  // alone must be enough to find the repeat.
  auto bad = DocsModel::from_metadata({collection(1, "a"), collection(2, "b"), collection(3, "a")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a document set with the name `a` already exists");
  auto ok = DocsModel::from_metadata({collection(1, "a"), collection(2, "b")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->collections().size(), 2u);
}

}  // namespace
}  // namespace oskel::bytes
