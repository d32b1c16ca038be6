/*
 * Carries out file system operations by path, reporting failures as Results or, in the simple
 * queries, as an empty or false answer. Paths are checked before any system call, and injected
 * faults are consulted before the real work, so a simulated failure changes nothing on disk.
 * Renames and new entries are not flushed here; a caller that needs them to survive a crash
 * follows them with sync_directory.
 */
#include "oskel/std/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/file.h"
#include "path_check.h"

namespace oskel::platform {

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// Returns the errno value, or 0 on success, so the caller can close the descriptor without losing
// the error.
int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Names both paths: `rename "a" to "b": reason (os error N)`.
Error rename_error(int err, const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string message =
      "rename \"" + from.native() + "\" to \"" + to.native() + "\": " + os_error_text(err);
  // Codes of zero or below are not operating system errors, so they get no number in the text.
  if (err > 0) message += " (os error " + std::to_string(err) + ")";
  return Error(kPlatformDomain, err, std::move(message))
      .with_detail(OsErrorDetail{err, "rename", from.native()});
}

}  // namespace

// Follows symbolic links, so a dangling link fails with ENOENT and kSymlink is not a result to
// expect here.
Result<FileStat> stat_path(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("stat", err, path.native()));
  if (int err = injected_fault(FaultOp::kStat, path.native())) {
    return fail(os_error("stat", err, path.native()));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("stat", errno, path.native()));
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.kind = kind_of(st.st_mode);
  out.modified_unix_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

std::optional<std::uint64_t> file_size_if_present(const std::filesystem::path& path) {
  auto st = stat_path(path);
  // Any failure gives nullopt, a denied permission as much as a missing file.
  if (!st) return std::nullopt;
  return st->size;
}

// False means that stat did not succeed, which also covers dangling links and directories that may
// not be searched.
bool exists(const std::filesystem::path& path) {
  if (detail::check_path(path) != 0) return false;
  if (injected_fault(FaultOp::kStat, path.native()) != 0) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (detail::check_path(a) != 0 || detail::check_path(b) != 0) return false;
  if (injected_fault(FaultOp::kStat, a.native()) != 0) return false;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique just within its device, so both must match. Hard links and symbolic
  // links to one file count as the same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An existing file at the target is replaced atomically, so other processes see the old file or
// the new one. Both paths must be on the same file system.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = detail::check_path(from) | detail::check_path(to)) {
    return fail(rename_error(err, from, to));
  }
  if (detail::g_armed_faults.load(std::memory_order_relaxed) != 0) {
    // Both paths go into one string, so a fault filter can match either side. The counter is
    // tested first to avoid building that string when nothing is armed.
    if (int err = detail::take_fault_slow(FaultOp::kRename, from.native() + "\n" + to.native())) {
      return fail(rename_error(err, from, to));
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(rename_error(errno, from, to));
  }
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = detail::check_path(from) | detail::check_path(to)) {
    return fail(rename_error(err, from, to));
  }
  if (detail::g_armed_faults.load(std::memory_order_relaxed) != 0) {
    if (int err = detail::take_fault_slow(FaultOp::kRename, from.native() + "\n" + to.native())) {
      return fail(rename_error(err, from, to));
    }
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These codes can mean that the file system or kernel lacks RENAME_NOREPLACE, so the link route
  // below is tried; others are final.
  if (errno != EINVAL && errno != ENOSYS) return fail(rename_error(errno, from, to));
  // link() fails if the target exists, which keeps the no-replace promise. It must come before
  // unlink so that the file has a name throughout; if the unlink fails, both names remain.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(rename_error(errno, from, to));
  if (::unlink(from.c_str()) != 0) return fail(os_error("unlink", errno, from.native()));
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("unlink", err, path.native()));
  if (int err = injected_fault(FaultOp::kRemove, path.native())) {
    return fail(os_error("unlink", err, path.native()));
  }
  if (::unlink(path.c_str()) != 0) return fail(os_error("unlink", errno, path.native()));
  return {};
}

// Removes an empty directory; one with entries makes rmdir fail.
Result<void> remove_directory(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("rmdir", err, path.native()));
  if (int err = injected_fault(FaultOp::kRemove, path.native())) {
    return fail(os_error("rmdir", err, path.native()));
  }
  if (::rmdir(path.c_str()) != 0) return fail(os_error("rmdir", errno, path.native()));
  return {};
}

// An existing directory is an error here (EEXIST), unlike in create_directories.
Result<void> create_directory(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("mkdir", err, path.native()));
  if (int err = injected_fault(FaultOp::kMkdir, path.native())) {
    return fail(os_error("mkdir", err, path.native()));
  }
  if (::mkdir(path.c_str(), 0755) != 0) return fail(os_error("mkdir", errno, path.native()));
  return {};
}

// Creates missing parents first. For a/b/c with just a present, it recurses to a/b, finds a, then
// makes a/b and a/b/c. Each level makes its own fault check, so one call can count several times.
Result<void> create_directories(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("mkdir", err, path.native()));
  if (path.empty()) return {};
  if (int err = injected_fault(FaultOp::kMkdir, path.native())) {
    return fail(os_error("mkdir", err, path.native()));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Something other than a directory already holds the name.
    return fail(os_error("mkdir", EEXIST, path.native()));
  }
  const auto parent = path.parent_path();
  // The root is its own parent, so the comparison stops the recursion there; a relative path ends
  // at an empty parent.
  if (!parent.empty() && parent != path) OSKEL_TRY(platform::create_directories(parent));
  // Another process may have created the directory since the stat, so EEXIST counts as success.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(os_error("mkdir", errno, path.native()));
  }
  return {};
}

Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("opendir", err, path.native()));
  if (int err = injected_fault(FaultOp::kList, path.native())) {
    return fail(os_error("opendir", err, path.native()));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return fail(os_error("opendir", errno, path.native()));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and just errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return fail(os_error("readdir", errno, path.native()));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), FileKind::kOther};
    switch (e->d_type) {
      case DT_REG: entry.kind = FileKind::kRegular; break;
      case DT_DIR: entry.kind = FileKind::kDirectory; break;
      case DT_LNK: entry.kind = FileKind::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        // Some file systems leave the type unknown, which costs a stat. Links are not followed, to
        // agree with DT_LNK; if the stat fails, the entry stays kOther.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.kind = kind_of(st.st_mode);
        }
        break;
      }
      default: break;
    }
    out.push_back(std::move(entry));
  }
  // readdir promises no order, so sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Flushes the directory's own entries, so that creations, renames and removals in it are durable.
// The contents of its files are not covered.
Result<void> sync_directory(const std::filesystem::path& path) {
  if (int err = detail::check_path(path)) return fail(os_error("open", err, path.native()));
  if (int err = injected_fault(FaultOp::kSync, path.native())) {
    return fail(os_error("fsync", err, path.native()));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", errno, path.native()));
  const int err = fsync_retry(fd);
  ::close(fd);
  if (err != 0) return fail(os_error("fsync", err, path.native()));
  return {};
}

// One syncfs flushes the whole file system that holds directory, so the files must live on it too.
// The list itself is used just for fault checks, as if each file were synced in turn.
Result<void> sync_files_together(std::span<const std::filesystem::path> files,
                                 const std::filesystem::path& directory) {
  if (int err = detail::check_path(directory)) {
    return fail(os_error("open", err, directory.native()));
  }
  for (const std::filesystem::path& f : files) {
    if (int err = injected_fault(FaultOp::kSync, f.native())) {
      return fail(os_error("syncfs", err, f.native()));
    }
  }
  if (int err = injected_fault(FaultOp::kSync, directory.native())) {
    return fail(os_error("syncfs", err, directory.native()));
  }
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", errno, directory.native()));
  int err = 0;
  // errno is saved at once because the close below may overwrite it.
  if (::syncfs(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return fail(os_error("syncfs", err, directory.native()));
  return {};
}

Result<void> sync_file_by_path(const std::filesystem::path& path) {
  // fsync acts on the file, not the descriptor, so this fresh open also flushes data written
  // earlier through other descriptors. A missing file is an error.
  File f = OSKEL_TRY(File::open(path, OpenMode::kReadWrite));
  OSKEL_TRY(f.sync());
  return f.close();
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool overwrite) {
  // The source is opened first, so a missing one neither creates nor truncates the target.
  File in = OSKEL_TRY(File::open(from, OpenMode::kRead));
  File out =
      OSKEL_TRY(File::open(to, overwrite ? OpenMode::kCreateOrTruncate : OpenMode::kCreateNew));
  std::vector<std::byte> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t n = OSKEL_TRY(in.read_at(buf, offset));
    if (n == 0) break;
    // A failure from here on leaves a partial target in place.
    OSKEL_TRY(out.write_all_at(std::span<const std::byte>(buf.data(), n), offset));
    offset += n;
  }
  // Closing explicitly reports late write errors that the destructor would drop. The data is not
  // synced.
  return out.close();
}

}  // namespace oskel::platform
