/*
 * Takes an exclusive, non-blocking lock on a store's lock file and checks that the file carries
 * the store-root identifier. The lock comes first, so the header is read, or written into an empty
 * file, only by the holder. Each failure after the open closes the descriptor, which also gives up
 * the lock. On success the descriptor passes to the StoreLock, whose lifetime is then the lifetime
 * of the lock.
 */
#include "oskel/bytes/store/store_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

using platform::os_error;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Reads up to `out.size()` bytes from offset 0; the count read or -1 with errno set.
ssize_t read_head(int fd, std::span<std::uint8_t> out) {
  // A single pread may return fewer bytes than asked, so reading goes on until the buffer is full
  // or the file ends. A result below out.size() therefore means a short file.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<StoreLock, StoreLockFileError> StoreLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(StoreLockFileError::could_not_acquire_lock(
        path, os_error("open", errno, path.native())));
  }
  // The whole file: offset 0, length 0 means "to the end, however far it grows".
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  // The lock belongs to this open file description, not to the process, so a second acquire in the
  // same process conflicts too. It fails at once instead of waiting.
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close_fd(fd);
    return fail(StoreLockFileError::could_not_acquire_lock(
        path, os_error("fcntl(F_OFD_SETLK)", err, path.native())));
  }

  const auto expected = FileIdentifierKind::StoreRoot;
  // Callers build the error argument before this closes the descriptor, so errno still describes
  // the failed call.
  auto header_error = [&](FileIdentifierError e) {
    close_fd(fd);
    return fail(StoreLockFileError::invalid_file_header(path, e.to_error()));
  };
  std::array<std::uint8_t, 8> head{};
  const ssize_t got = read_head(fd, head);
  if (got < 0) {
    return header_error(
        FileIdentifierError::read(IoErrorPath(path, os_error("read", errno, path.native()))));
  }
  if (got == 0) {
    // A fresh lock file: give it its identifier, durably, before anyone relies on it.
    const auto bytes = FileIdentifier::bytes(expected);
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
      return header_error(
          FileIdentifierError::write(IoErrorPath(path, os_error("write", errno, path.native()))));
    }
    return StoreLock(path, fd);
  }
  if (got < static_cast<ssize_t>(head.size())) {
    // Too short to hold an identifier: the file was cut, not written by a store.
    return header_error(FileIdentifierError::read(
        IoErrorPath(path, os_error("read", EIO, path.native()))));
  }
  if (auto kind = FileIdentifier::check_prefix(head, expected); !kind || *kind != expected) {
    return header_error(kind ? FileIdentifierError::invalid(FileIdentifier::value(*kind))
                             : std::move(kind).error());
  }
  return StoreLock(path, fd);
}

// Closing the old descriptor releases the lock held so far. The source is set to -1, which
// close_fd ignores, so its destructor cannot release the lock just taken over.
StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() { close_fd(fd_); }

}  // namespace oskel::bytes
