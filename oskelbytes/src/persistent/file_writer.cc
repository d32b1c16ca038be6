#include "oskel/bytes/persistent/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "oskel/std/panic.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {

std::string IoErrorPath::display() const {
  std::string out = "I/O error";
  if (path) {
    out += " at path: ";
    out += path->string();
  }
  return out;
}

std::string IoErrorPath::debug() const {
  std::string out = "IoErrorPath { path: ";
  if (path) {
    out += "Some(\"" + path->string() + "\")";
  } else {
    out += "None";
  }
  out += ", inner: " + inner.full_message() + " }";
  return out;
}

Error IoErrorPath::into_io_error() const {
  return io_error(io_error_kind(inner), display());
}

Error IoErrorPath::to_error() const {
  return Error(kIoErrorPathDomain, static_cast<int>(io_error_kind(inner)), display(), inner);
}

Result<std::size_t> SyncedFile::read(std::span<std::uint8_t> buf) {
  return file_.read(std::as_writable_bytes(buf));
}

Result<void> SyncedFile::write_all(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  auto r = file_.write_all(data);
  if (!r) {
    // Part of the slice may have reached the file: a later flush must still sync.
    unsynced_ += 1;
    return fail(std::move(r).error());
  }
  unsynced_ += data.size();
  return {};
}

Result<void> SyncedFile::flush() {
  if (unsynced_ == 0) return {};
  OSKEL_TRY(file_.sync_data());
  unsynced_ = 0;
  return {};
}

namespace {
Result<FileWriter, IoErrorPath> open_writer(const std::filesystem::path& path,
                                            platform::OpenMode mode) {
  auto f = platform::File::open(path, mode);
  if (!f) return fail(IoErrorPath(path, std::move(f).error()));
  return FileWriter(path, SyncedFile(std::move(*f)));
}
}  // namespace

Result<FileWriter, IoErrorPath> FileWriter::create_new(const std::filesystem::path& path) {
  return open_writer(path, platform::OpenMode::kCreateNew);
}
Result<FileWriter, IoErrorPath> FileWriter::open_existing(const std::filesystem::path& path) {
  return open_writer(path, platform::OpenMode::kReadWrite);
}
Result<FileWriter, IoErrorPath> FileWriter::open_or_create(const std::filesystem::path& path) {
  return open_writer(path, platform::OpenMode::kReadWriteCreate);
}

Result<void, IoErrorPath> FileWriter::write_all(std::span<const std::uint8_t> data) {
  auto r = file_.write_all(data);
  if (!r) return fail(IoErrorPath(path_, std::move(r).error()));
  return {};
}

Result<std::size_t> FileWriter::write(std::span<const std::uint8_t> data) {
  auto r = write_all(data);
  if (!r) return fail(r.error().into_io_error());
  return data.size();
}

Result<void> FileWriter::flush() {
  auto r = flush_reporting_path();
  if (!r) return fail(r.error().into_io_error());
  return {};
}

Result<void, IoErrorPath> FileWriter::flush_reporting_path() {
  auto r = file_.flush();
  if (!r) return fail(IoErrorPath(path_, std::move(r).error()));
  return {};
}

Result<void, IoErrorPath> remove_file_reporting_path(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return fail(IoErrorPath(path, platform::os_error("unlink", err, path.string())));
  }
  return {};
}

const std::filesystem::path& FileDiscardGuard::path() const {
  if (!path_) panic("reading uninitialized cell");
  return *path_;
}

void FileDiscardGuard::remove_file_once() {
  if (done_) return;
  done_ = true;
  const std::filesystem::path& p = path();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return;
  (void)::unlink(p.c_str());
}

}  // namespace oskel::bytes
