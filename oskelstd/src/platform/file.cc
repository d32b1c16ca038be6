/*
 * Wraps a POSIX descriptor in a move-only owner and reports failures as Results that name the
 * operation and the path. Where these steps apply, the order is path check, injected fault, then
 * system call, so a simulated failure leaves the file untouched. A negative fd_ means closed or
 * moved from, while path_ serves error messages and fault filters and is not used to reach the
 * file again.
 */
#include "oskel/std/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "oskel/std/platform/fault.h"
#include "path_check.h"

namespace oskel::platform {

namespace {

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kReadWriteCreate: return O_RDWR | O_CREAT;
    // O_EXCL makes the open fail with EEXIST if the name is already taken, so two creators cannot
    // both succeed.
    case OpenMode::kCreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::kCreateOrTruncate: return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::kAppend: return O_WRONLY | O_APPEND | O_CREAT;
  }
  return O_RDONLY;
}

}  // namespace

File::~File() {
  // An error from this close has nowhere to go; callers that care must call close() themselves
  // first.
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::open(const std::filesystem::path& path, OpenMode mode) {
  const std::string& p = path.native();
  if (int err = detail::check_path(path)) return fail(os_error("open", err, p));
  if (int err = injected_fault(FaultOp::kOpen, p)) return fail(os_error("open", err, p));
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so a process started from another thread cannot inherit
    // the descriptor in between. The mode applies just to newly created files and is reduced by
    // the umask.
    fd = ::open(p.c_str(), open_flags(mode) | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", errno, p));
  return File(fd, p);
}

// Takes ownership of fd, so the caller must not close it.
File File::adopt(int fd, std::string path) { return File(fd, std::move(path)); }

namespace {

// An unnamed file is named through its descriptor's entry under /proc (linking the descriptor
// itself takes a privilege a store's process need not have).
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool descriptors_linkable() {
  // Probed once and remembered for the life of the process.
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

}  // namespace

// Has three outcomes: an error, a file without a name, or an empty optional when unnamed files
// cannot be used here and the caller needs another way. Until link_as succeeds, path_ holds the
// directory.
Result<std::optional<File>> File::create_unnamed(const std::filesystem::path& directory) {
  const std::string p = directory.empty() ? std::string(".") : directory.native();
  if (int err = detail::check_path(directory)) return fail(os_error("open", err, p));
  if (int err = injected_fault(FaultOp::kOpen, p)) return fail(os_error("open", err, p));
  if (!descriptors_linkable()) return std::optional<File>();
  int fd;
  do {
    fd = ::open(p.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // These codes can mean that the kernel or file system does not support O_TMPFILE, so they
    // count as "not available" rather than as failures.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<File>();
    return fail(os_error("open", errno, p));
  }
  return std::optional<File>(File(fd, p));
}

Result<void> File::link_as(const std::filesystem::path& path) {
  const std::string& to = path.native();
  if (int err = detail::check_path(path)) return fail(os_error("linkat", err, to));
  // Linking shares the kRename fault, so a fault armed for renames can hit this call too.
  if (int err = injected_fault(FaultOp::kRename, to)) return fail(os_error("linkat", err, to));
  const std::string from = descriptor_path(fd_);
  int r;
  do {
    // AT_SYMLINK_FOLLOW makes the link point at the open file behind the /proc entry, not at the
    // entry itself. An existing target is not replaced; the call fails with EEXIST.
    r = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(os_error("linkat", errno, to));
  path_ = to;
  return {};
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  // Clearing fd_ before the call means that neither the destructor nor a second close() can close
  // a number that may have been reused.
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is released even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error("close", errno, path_));
  return {};
}

// Reads at a given offset and leaves the file position alone. The fault check runs once per call,
// however many preads follow.
Result<std::size_t> File::read_at(std::span<std::byte> buf, std::uint64_t offset) const {
  if (int err = injected_fault(FaultOp::kRead, path_)) return fail(os_error("pread", err, path_));
  std::size_t done = 0;
  const int err =
      read_loop([this](std::byte* p, std::size_t n,
                       std::uint64_t off) { return ::pread(fd_, p, n, static_cast<off_t>(off)); },
                buf.data(), buf.size(), offset, &done);
  if (err != 0) return fail(os_error("pread", err, path_));
  return done;
}

Result<void> File::read_exact_at(std::span<std::byte> buf, std::uint64_t offset) const {
  const std::size_t n = OSKEL_TRY(read_at(buf, offset));
  // A short count is turned into kUnexpectedEof; the bytes that did arrive are already in buf.
  if (n != buf.size()) return fail(os_error("pread", kUnexpectedEof, path_));
  return {};
}

Result<std::size_t> File::read(std::span<std::byte> buf) {
  if (int err = injected_fault(FaultOp::kRead, path_)) return fail(os_error("read", err, path_));
  std::size_t done = 0;
  const int err =
      read_loop([this](std::byte* p, std::size_t n, std::uint64_t) { return ::read(fd_, p, n); },
                buf.data(), buf.size(), 0, &done);
  if (err != 0) return fail(os_error("read", err, path_));
  return done;
}

// Reads from offset 0 whatever the file position is. The size is just a first guess, which also
// lets files that report size 0 be read by the loop.
Result<std::string> File::read_all() const {
  std::string out;
  std::uint64_t size_hint = OSKEL_TRY(size());
  out.resize(static_cast<std::size_t>(size_hint));
  std::size_t got = OSKEL_TRY(read_at(std::as_writable_bytes(std::span(out)), 0));
  // Cuts the zero filler if the file shrank in between: a size of 100 with 60 bytes read leaves
  // 60.
  out.resize(got);
  // The file may have grown since the size was read: read on until its end.
  for (;;) {
    char chunk[8192];
    std::size_t n = OSKEL_TRY(read_at(std::as_writable_bytes(std::span(chunk)), out.size()));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

Result<void> File::write_all_at(std::span<const std::byte> data, std::uint64_t offset) {
  // Returns before the fault check, so an empty write does not use up an armed fault.
  if (data.empty()) return {};
  if (int err = injected_fault(FaultOp::kWrite, path_)) {
    return fail(os_error("pwrite", err, path_));
  }
  const int err =
      write_loop([this](const std::byte* p, std::size_t n,
                        std::uint64_t off) { return ::pwrite(fd_, p, n, static_cast<off_t>(off)); },
                 data.data(), data.size(), offset);
  if (err != 0) return fail(os_error("pwrite", err, path_));
  return {};
}

Result<void> File::write_all(std::span<const std::byte> data) {
  if (data.empty()) return {};
  if (int err = injected_fault(FaultOp::kWrite, path_)) {
    return fail(os_error("write", err, path_));
  }
  const int err = write_loop(
      [this](const std::byte* p, std::size_t n, std::uint64_t) { return ::write(fd_, p, n); },
      data.data(), data.size(), 0);
  if (err != 0) return fail(os_error("write", err, path_));
  return {};
}

// Flushes the data and the metadata needed to read it back, such as the size; sync() also covers
// the rest, such as timestamps.
Result<void> File::sync_data() {
  if (int err = injected_fault(FaultOp::kSync, path_)) {
    return fail(os_error("fdatasync", err, path_));
  }
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error("fdatasync", errno, path_));
  return {};
}

Result<void> File::sync() {
  if (int err = injected_fault(FaultOp::kSync, path_)) return fail(os_error("fsync", err, path_));
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error("fsync", errno, path_));
  return {};
}

Result<std::uint64_t> File::size() const {
  if (int err = injected_fault(FaultOp::kStat, path_)) return fail(os_error("fstat", err, path_));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error("fstat", errno, path_));
  return static_cast<std::uint64_t>(st.st_size);
}

// Shrinking drops the bytes past length, and growing adds bytes that read as zero. The file
// position does not move.
Result<void> File::set_length(std::uint64_t length) {
  if (int err = injected_fault(FaultOp::kTruncate, path_)) {
    return fail(os_error("ftruncate", err, path_));
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error("ftruncate", errno, path_));
  return {};
}

// Sets the position used by read() and write_all(). Going past the end is allowed and does not
// grow the file.
Result<std::uint64_t> File::seek(std::uint64_t offset) {
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return fail(os_error("lseek", errno, path_));
  return static_cast<std::uint64_t>(pos);
}

// Does not wait. The lock belongs to the open file description, not the process, so two separate
// opens of one file conflict even within a process. The descriptor must be open for writing.
Result<void> File::try_lock_exclusive() {
  if (int err = injected_fault(FaultOp::kLock, path_)) return fail(os_error("lock", err, path_));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however far it grows
  fl.l_pid = 0;  // required for OFD locks
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    // A conflict may be reported under either code; folding them into EAGAIN lets is_lock_conflict
    // test just one.
    if (err == EACCES) err = EAGAIN;
    return fail(os_error("lock", err, path_));
  }
  return {};
}

Result<void> File::unlock() {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return fail(os_error("unlock", errno, path_));
  return {};
}

bool is_lock_conflict(const Error& e) { return is_os_error(e, EAGAIN); }

}  // namespace oskel::platform
