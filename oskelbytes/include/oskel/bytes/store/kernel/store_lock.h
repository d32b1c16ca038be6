#pragma once

// The exclusive lock on a store's own file (stem.oskel). It is held for the life of an open
// store and keeps every other open of the same store out, whether from another process or from
// this one: the lock is an open-file-description lock, so a second open in the same process
// conflicts too (a plain POSIX record lock would not).

#include <filesystem>

#include "oskel/bytes/store/kernel/store_lock_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

class StoreLock {
 public:
  // Opens the file read-write (creating it, never truncating it), locks it whole without
  // waiting and checks that it starts with the store-root file identifier. An empty file gets
  // the identifier written and synced. Contention or an open failure is CouldNotAcquireLock; a
  // file of 1 to 7 bytes, a read failure or another identifier is InvalidFileHeader.
  static Result<StoreLock, StoreLockFileError> acquire(const std::filesystem::path& path);

  // Closing the handle (dropping the lock) releases the lock; the file itself stays.
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // Closes the handle now, releasing the lock; a second call does nothing.
  void release() { (void)file_.close(); }

 private:
  StoreLock(std::filesystem::path path, platform::File file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  platform::File file_;
};

}  // namespace oskel::bytes
