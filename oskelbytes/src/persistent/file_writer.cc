/*
 * Layers file writing: SyncedFile tracks whether anything still needs a sync, FileWriter adds the
 * path to errors, and BufferedFileWriter gathers small appends into larger writes. Buffered bytes
 * reach the file when the buffer is full or flushed, and only a flush makes them durable. A
 * separate guard removes a file at most once.
 */
#include "oskel/bytes/persistent/file_writer.h"

#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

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
  // If the sync fails, unsynced_ keeps its value, so the next flush tries again instead of
  // returning early.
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

BufferedFileWriter::BufferedFileWriter(FileWriter writer, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

// Clears the buffer even when the write fails: those bytes are dropped, not retried, so a later
// call cannot write a part of them twice.
Result<void, IoErrorPath> BufferedFileWriter::write_out() {
  if (buf_.empty()) return {};
  auto r = writer_.write_all(buf_);
  buf_.clear();
  return r;
}

Result<void, IoErrorPath> BufferedFileWriter::append(std::span<const std::uint8_t> bytes) {
  // buf_ never grows beyond capacity_, so the subtraction cannot wrap. With a capacity of 8 and 6
  // bytes held, appending 5 writes out the 6 and buffers the 5; appending 8 writes out the 6 and
  // then sends the 8 directly.
  if (bytes.size() <= capacity_ - buf_.size()) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  OSKEL_TRY(write_out());
  if (bytes.size() < capacity_) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  return writer_.write_all(bytes);
}

// Returns room for n bytes that the caller must fill before the next append or flush. A null
// pointer is not an error: it means n exceeds the capacity and nothing was reserved, so append()
// has to be used.
Result<std::uint8_t*, IoErrorPath> BufferedFileWriter::append_in_place(std::size_t n) {
  if (n > capacity_) return nullptr;
  if (n > capacity_ - buf_.size()) OSKEL_TRY(write_out());
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

Result<void, IoErrorPath> BufferedFileWriter::flush_reporting_path() {
  OSKEL_TRY(write_out());
  return writer_.flush_reporting_path();
}

const std::filesystem::path& FileDiscardGuard::path() const {
  if (!path_) panic("reading uninitialized cell");
  return *path_;
}

void FileDiscardGuard::remove_file_once() {
  if (done_) return;
  // Set before the attempt, so a removal that fails is not tried again by a later call.
  done_ = true;
  const std::filesystem::path& p = path();
  if (!platform::exists(p)) return;
  (void)platform::remove_file(p);
}

}  // namespace oskel::bytes
