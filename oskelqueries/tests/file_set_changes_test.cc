// The changes a peer reports of its files, applied to the file set the leader keeps for it.

#include <gtest/gtest.h>

#include "oskel/queries/exec/file_set.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

// Takes id 7 through insert, update and remove in one set, each step relying on the state the last
// one left. Misuse of a step comes back as an error value, not a throw.
TEST(FileSetChanges, InsertUpdateRemoveInOrder) {
  FileSet set;
  const FileDescription first{1, 2, 3, FileRowRange{0, 10}};
  // Differs from first in its third number and has no row range, so comparing at(7) shows which
  // description is stored.
  const FileDescription second{1, 2, 4, std::nullopt};
  ASSERT_TRUE(set.insert(7, first));
  auto twice = set.insert(7, second);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "attempt to insert the same file multiple times");
  EXPECT_EQ(set.files().at(7), first);

  ASSERT_TRUE(set.update(7, second));
  EXPECT_EQ(set.files().at(7), second);
  // A failed update must not add id 8; the empty check after remove(7) relies on that too.
  auto absent = set.update(8, first);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "attempt to update a file that is not present");
  EXPECT_FALSE(set.files().contains(8));

  ASSERT_TRUE(set.remove(7));
  EXPECT_TRUE(set.files().empty());
  auto again = set.remove(7);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "attempt to remove a file that is not present");
}

// Here a change throws Panic instead of returning an error.
TEST(FileSetChanges, ChangesToTheAllFilesSetAreBrokenInvariants) {
  EXPECT_THROW((void)FileSet::all_files().insert(1, {}), Panic);
  EXPECT_THROW((void)FileSet::all_files().update(1, {}), Panic);
  EXPECT_THROW((void)FileSet::all_files().remove(1), Panic);
}

}  // namespace
}  // namespace oskel::queries
