// The header probe of a store's lock file: read without the lock and without writing.

#include <gtest/gtest.h>

#include <string>

#include "maintenance_test_store.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/tl/operation/lock_file_header.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::TempDir;
using Kind = LockFileHeader::Kind;

// Returned as a string so a case can append literal text to the identifier and hand the result to
// `write_text`.
std::string identifier_bytes(bytes::FileIdentifierKind kind) {
  const auto b = bytes::FileIdentifier::bytes(kind);
  return std::string(b.begin(), b.end());
}

TEST(LockFileHeader, KindsAndSizes) {
  TempDir t;
  const auto lock = t.path() / "s.oskel";
  ASSERT_EQ(testing::run_utility({"init", lock.string()}).status, 0);
  auto fresh = read_lock_file_header(lock);
  ASSERT_TRUE(fresh) << fresh.error().full_message();
  // A newly initialised lock file holds the 8-byte identifier and nothing after it.
  EXPECT_EQ(*fresh, (LockFileHeader{Kind::LockIdentifier, 0, 8}));

  // The last number is the size of the whole file, not of the part examined: 8 identifier bytes
  // plus "tail" give 12. The middle one carries the identifier's value for `OtherIdentifier` only,
  // and is 0 otherwise. Bytes after a `StoreRoot` identifier do not change the kind.
  struct Case {
    std::string bytes;
    LockFileHeader expected;
  } cases[] = {
      {"", {Kind::TooShort, 0, 0}},
      {"12345", {Kind::TooShort, 0, 5}},
      {identifier_bytes(bytes::FileIdentifierKind::StableSpanWithMeta) + "tail",
       {Kind::OtherIdentifier,
        bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpanWithMeta), 12}},
      {identifier_bytes(bytes::FileIdentifierKind::StoreRoot) + "x", {Kind::LockIdentifier, 0, 9}},
  };
  for (const Case& c : cases) {
    // Truncates first, so nothing from `init` or a longer earlier case remains.
    testing::write_text(lock, c.bytes);
    auto header = read_lock_file_header(lock);
    ASSERT_TRUE(header) << header.error().full_message();
    EXPECT_EQ(*header, c.expected) << c.bytes.size();
    EXPECT_EQ(testing::file_text(lock), c.bytes);
  }
  // An absent file is an error naming the path, unlike an empty one, which yields `TooShort`.
  auto missing = read_lock_file_header(t.path() / "none.oskel");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.oskel"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace oskel::tl
