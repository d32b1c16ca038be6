/*
 * Builds the store's errors and renders frame errors as text. A frame error looks up its variant
 * in a table indexed by its kind and fills in the values that kind carries. The store's factories
 * go through one of two helpers: one attaches the path as a detail, the other carries at most a
 * cause. An invalid frame takes neither route: the frame error is converted to serve as the cause
 * and is also attached itself as the detail.
 */
#include "oskel/bytes/persistent/key_value_store/error.h"

namespace oskel::bytes {

namespace {
// Only an invalid tag carries a value, the byte that was found. Other kinds yield an empty list.
std::vector<ErrorValue> frame_values(const KeyValueFrameError& e) {
  if (e.kind == KeyValueFrameError::Kind::kInvalidIdent) return {std::uint64_t{e.found}};
  return {};
}
}  // namespace

std::string KeyValueFrameError::message() const {
  const auto values = frame_values(*this);
  // The kind's number is the index into kVariants, so the enum and the table must keep the same
  // order.
  return format_error_sentence(kVariants[static_cast<int>(kind)], values);
}

std::string KeyValueFrameError::debug() const {
  const auto values = frame_values(*this);
  return format_error_debug(kVariants[static_cast<int>(kind)], values, io);
}

Error KeyValueFrameError::to_error() const {
  // A seek error without an I/O error falls through to the form without a cause, so an empty
  // optional is never dereferenced.
  if (kind == Kind::kSeek && io)
    return Error(kKeyValueFrameDomain, static_cast<int>(kind), message(), *io).with_detail(*this);
  return Error(kKeyValueFrameDomain, static_cast<int>(kind), message()).with_detail(*this);
}

using K = KeyValueStoreErrorKind;

Error KeyValueStoreError::with_path(K kind, const std::string& path, std::optional<Error> source) {
  // A variant that names its source shows it among its fields as well as holding it as cause.
  // `Sync` keeps its path only as the detail.
  const std::size_t fields = kVariants[static_cast<int>(kind)].field_count();
  std::vector<ErrorValue> values;
  if (fields > 0) values.emplace_back(path);
  // The source is copied here because it is moved into the error as its cause below. A kind with
  // two fields gets the path and the source, one with a single field gets only the path.
  if (source && fields > 1) values.emplace_back(*source);
  return KeyValueStoreError(kind, std::move(values), std::move(source))
      .to_error_with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::plain(K kind, std::optional<Error> source) {
  return KeyValueStoreError(kind, {}, std::move(source)).to_plain_error();
}

Error KeyValueStoreError::no_commit(const std::string& path) {
  return with_path(K::kNoCommit, path, std::nullopt);
}
Error KeyValueStoreError::does_not_exist(const std::string& path) {
  return with_path(K::kKeyValueStoreDoesNotExist, path, std::nullopt);
}
Error KeyValueStoreError::file_open(const std::string& path, Error source) {
  return with_path(K::kFileOpen, path, std::move(source));
}
Error KeyValueStoreError::file_create(const std::string& path, Error source) {
  return with_path(K::kFileCreate, path, std::move(source));
}
Error KeyValueStoreError::file_delete(const std::string& path, Error source) {
  return with_path(K::kFileDelete, path, std::move(source));
}
Error KeyValueStoreError::file_init(Error source) { return plain(K::kFileInit, std::move(source)); }
Error KeyValueStoreError::read(Error source) { return plain(K::kRead, std::move(source)); }
Error KeyValueStoreError::write(Error source) { return plain(K::kWrite, std::move(source)); }
Error KeyValueStoreError::write_meta(Error source) {
  return plain(K::kWriteMeta, std::move(source));
}
Error KeyValueStoreError::buffer(Error source) { return plain(K::kBuffer, std::move(source)); }
Error KeyValueStoreError::flush(Error source) { return plain(K::kFlush, std::move(source)); }
Error KeyValueStoreError::sync(const std::string& path, Error source) {
  return with_path(K::kSync, path, std::move(source));
}
Error KeyValueStoreError::invalid_file_header(Error source) {
  return plain(K::kInvalidFileHeader, std::move(source));
}
Error KeyValueStoreError::invalid_frame(const KeyValueFrameError& frame) {
  return KeyValueStoreError(K::kInvalidFrame, {}, frame.to_error()).to_error_with_detail(frame);
}
Error KeyValueStoreError::encoding(Error source) { return plain(K::kEncoding, std::move(source)); }
Error KeyValueStoreError::poisoned() { return plain(K::kPoisoned); }
Error KeyValueStoreError::transaction_active() { return plain(K::kTransactionActive); }

}  // namespace oskel::bytes
