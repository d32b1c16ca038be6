#pragma once

// The exclusive lock on a store's own file (stem.oskel). It is held for the life of an open
// store and keeps every other open of the same store out, whether from another process or from
// this one: the lock is an open-file-description lock, so a second open in the same process
// conflicts too (a plain POSIX record lock would not).

#include <filesystem>

#include "oskel/bytes/persistent/store_open_errors.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class StoreLock {
 public:
  // Opens the file read-write (creating it, never truncating it), locks it whole without
  // waiting and checks that it starts with the store-root file identifier. An empty file gets
  // the identifier written and synced. Contention or an open failure is CouldNotAcquireLock; a
  // file of 1 to 7 bytes, a read failure or another identifier is InvalidFileHeader.
  static Result<StoreLock, StoreLockFileError> acquire(const std::filesystem::path& path);

  StoreLock(StoreLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Closing the handle releases the lock; the file itself stays.
  ~StoreLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  StoreLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace oskel::bytes
