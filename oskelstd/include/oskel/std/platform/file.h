#pragma once

// An open file: an owned descriptor with the path it was opened by (for error messages and the
// fault seam). Reads and writes are loops over the positioned or current-position system calls
// that retry EINTR and continue after short transfers. Nothing here buffers.
//
// The store lock is `try_lock_exclusive`: an exclusive, non-waiting lock over the whole file on
// the open file description (OFD lock). A second lock attempt on the same file fails at once,
// also from the same process through another `File`; the lock is released by `unlock` or when
// this `File` is closed, and is not disturbed by other descriptors of the file being closed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

enum class OpenMode : std::uint8_t {
  kRead,              // existing file, read only
  kReadWrite,         // existing file, read and write
  kReadWriteCreate,   // read and write, created empty when missing
  kCreateNew,         // read and write; fails with EEXIST when the file exists (O_EXCL)
  kCreateOrTruncate,  // read and write; created or emptied
  kAppend,            // write at the end (O_APPEND), created when missing
};

class File {
 public:
  File() = default;
  ~File();  // closes; a close failure is dropped (use close() to see it)
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // New files get mode 0644 (less the umask). Descriptors are close-on-exec.
  static Result<File> open(const std::filesystem::path& path, OpenMode mode);

  // Takes ownership of an open descriptor (for tests and special files).
  static File adopt(int fd, std::string path);

  // A new file without a name in `directory` ("" is the current directory), read and write, to
  // be written and then named by `link_as`: until then no crash can leave it behind. None when
  // the file system (or a system without /proc) offers no such file; the caller then writes a
  // named temporary file instead.
  static Result<std::optional<File>> create_unnamed(const std::filesystem::path& directory);
  // Names the file `create_unnamed` made: `path` must not exist (EEXIST), and is on the same
  // file system. The file keeps its descriptor and takes `path` as its path.
  Result<void> link_as(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor; reports a close failure. Closing a closed file does nothing.
  Result<void> close();

  // Reads at `offset` until `buf` is full or the end of the file; returns the bytes read.
  Result<std::size_t> read_at(std::span<std::byte> buf, std::uint64_t offset) const;
  // Reads exactly `buf.size()` bytes at `offset`; kUnexpectedEof when the file is shorter.
  Result<void> read_exact_at(std::span<std::byte> buf, std::uint64_t offset) const;
  // Reads at the current position until `buf` is full or the end of the file.
  Result<std::size_t> read(std::span<std::byte> buf);
  // Reads the whole file from offset 0.
  Result<std::string> read_all() const;

  // Writes all of `data` at `offset` (pwrite loop).
  Result<void> write_all_at(std::span<const std::byte> data, std::uint64_t offset);
  // Writes all of `data` at the current position (at the end in kAppend mode).
  Result<void> write_all(std::span<const std::byte> data);
  Result<void> write_all(std::string_view data) { return write_all(as_bytes(data)); }
  Result<void> write_all(std::span<const std::uint8_t> data) {
    return write_all(std::as_bytes(data));
  }
  Result<void> write_all_at(std::string_view data, std::uint64_t offset) {
    return write_all_at(as_bytes(data), offset);
  }
  Result<void> write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
    return write_all_at(std::as_bytes(data), offset);
  }

  Result<void> sync_data();  // fdatasync
  Result<void> sync();       // fsync (data and metadata)

  Result<std::uint64_t> size() const;
  Result<void> set_length(std::uint64_t length);     // ftruncate
  Result<std::uint64_t> seek(std::uint64_t offset);  // absolute; returns the new position

  // Exclusive whole-file OFD lock that never waits. A conflicting lock gives an error with
  // code EAGAIN (EACCES from the kernel is reported as EAGAIN too).
  Result<void> try_lock_exclusive();
  Result<void> unlock();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static std::span<const std::byte> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
  }

  int fd_ = -1;
  std::string path_;
};

bool is_lock_conflict(const Error& e);  // the error of a lock held elsewhere

// ---- Loop logic, exposed so the retry rules can be tested with a fake system call. ----
// `op(ptr, len, offset)` behaves like pwrite: returns bytes written or -1 with errno set.
// Retries EINTR, continues after short writes, fails with kWriteZero when 0 is returned.
// Returns 0 on success, else the errno (or kWriteZero).
template <class Op>
int write_loop(Op&& op, const std::byte* data, std::size_t len, std::uint64_t offset);
// `op(ptr, len, offset)` behaves like pread: returns bytes read (0 = end of file) or -1.
// Retries EINTR, continues after short reads; `*done` receives the bytes read.
template <class Op>
int read_loop(Op&& op, std::byte* data, std::size_t len, std::uint64_t offset, std::size_t* done);

}  // namespace oskel::platform

#include "oskel/std/platform/file_loops.inl"
