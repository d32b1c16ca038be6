/*
 * Checks how I/O errors gain a path, change form and map to kinds. An IoErrorPath wraps a lower
 * error with an optional path; it can become an Error that keeps the path and cause, or a plain
 * I/O error that keeps only the kind and sentence. Kinds are derived from errno values and from
 * the platform layer's own codes, and with_path attaches a path to a failed Result while passing a
 * success through.
 */
#include "oskel/std/platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "oskel/std/platform/os_error.h"

namespace oskel {
namespace {

// The two sentences of the path-carrying error and the two conversions that carry them.
TEST(IoErrorPath, SentencesAndConversions) {
  const IoErrorPath missing("/d/x.kv", platform::os_error("open", ENOENT, "/d/x.kv"));
  EXPECT_EQ(missing.os_code(), ENOENT);
  EXPECT_EQ(missing.display(), "I/O error at path: /d/x.kv");
  EXPECT_EQ(missing.message(), "/d/x.kv: No such file or directory");
  EXPECT_EQ(missing.debug(),
            "IoErrorPath { path: Some(\"/d/x.kv\"), inner: open \"/d/x.kv\": No such file or "
            "directory (os error 2) }");

  // The conversions differ only in their sentence; domain, kind, path detail and the findable
  // ENOENT must be the same in each row. Direct conversion to Error picks the sentence that names
  // the path.
  struct Case {
    Error error;
    std::string message;
  };
  const Case cases[] = {
      {missing.to_error(), "I/O error at path: /d/x.kv"},
      {missing.to_error_naming_path(), "/d/x.kv: No such file or directory"},
      {Error(missing), "/d/x.kv: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.error.is(kIoErrorPathDomain, static_cast<int>(IoErrorKind::NotFound)));
    ASSERT_NE(c.error.detail<PathErrorDetail>(), nullptr);
    EXPECT_EQ(c.error.detail<PathErrorDetail>()->path, "/d/x.kv");
    EXPECT_TRUE(platform::is_os_error(c.error, ENOENT));
  }

  // The flattened form has no cause beneath it, so the path survives only as text in the message.
  const Error plain = missing.into_io_error();
  EXPECT_TRUE(plain.is(kIoErrorDomain, static_cast<int>(IoErrorKind::NotFound)));
  EXPECT_EQ(plain.message(), "I/O error at path: /d/x.kv");
  EXPECT_FALSE(plain.has_cause());

  // Without a path, and over a lower error that is not an operating-system one.
  const IoErrorPath bare(io_error(IoErrorKind::InvalidData, "bad bytes"));
  EXPECT_EQ(bare.display(), "I/O error");
  // 0 stands for "no operating-system code", as the lower error was built from a kind alone.
  EXPECT_EQ(bare.os_code(), 0);
  // With no path there is no detail object at all, so callers must test the pointer before using
  // it.
  EXPECT_EQ(bare.to_error().detail<PathErrorDetail>(), nullptr);
  EXPECT_EQ(io_error_kind(bare.into_io_error()), IoErrorKind::InvalidData);
}

TEST(IoError, KindsFromErrnoAndPlatformCodes) {
  EXPECT_EQ(io_error_kind(io_error_from_errno(ENOSPC)), IoErrorKind::StorageFull);
  EXPECT_EQ(io_error_from_errno(ENOSPC).message(), "No space left on device (os error 28)");
  EXPECT_EQ(io_error_os_code(io_error_from_errno(EEXIST)), EEXIST);
  // End of file and a zero-byte write are not errno values but the platform's own codes, and each
  // still maps to its own kind.
  EXPECT_EQ(io_error_kind(platform::os_error("pread", platform::kUnexpectedEof, "/f")),
            IoErrorKind::UnexpectedEof);
  EXPECT_EQ(io_error_kind(platform::os_error("write", platform::kWriteZero, "/f")),
            IoErrorKind::WriteZero);
  EXPECT_EQ(io_error_os_code(platform::os_error("write", EIO, "/f")), EIO);
  // An error from an unrelated domain falls back to Other.
  EXPECT_EQ(io_error_kind(Error::generic("other")), IoErrorKind::Other);
}

// The path added to the error of a call on one path.
TEST(IoErrorPath, WithPathKeepsTheValueOrAddsThePath) {
  Result<int> ok = 5;
  auto a = with_path(std::move(ok), "/p");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 5);
  // The same helper has to work for Result<void>, where there is no value to carry over.
  Result<void> bad = std::unexpected(platform::os_error("unlink", EIO, "/p"));
  auto b = with_path(std::move(bad), "/p");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().path, std::filesystem::path("/p"));
  EXPECT_EQ(b.error().os_code(), EIO);
}

}  // namespace
}  // namespace oskel
