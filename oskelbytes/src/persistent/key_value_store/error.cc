#include "oskel/bytes/persistent/key_value_store/error.h"

namespace oskel::bytes {

std::string KeyValueFrameError::message() const {
  switch (kind) {
    case Kind::kInputTooShort: return "input buffer is shorter than the expected frame length";
    case Kind::kSeek: return "failed to seek through a buffer";
    case Kind::kInvalidIdent: return "invalid frame identifier: `" + std::to_string(found) + "`";
    case Kind::kInvalidCrc: return "corrupted payload crc";
  }
  return {};
}

Error KeyValueFrameError::to_error() const {
  if (kind == Kind::kSeek && io)
    return Error(kKeyValueFrameDomain, static_cast<int>(kind), message(), *io).with_detail(*this);
  return Error(kKeyValueFrameDomain, static_cast<int>(kind), message()).with_detail(*this);
}

namespace {

Error make(KeyValueStoreErrorKind k, std::string msg) {
  return Error(kKeyValueStoreDomain, static_cast<int>(k), std::move(msg));
}
Error make(KeyValueStoreErrorKind k, std::string msg, Error cause) {
  return Error(kKeyValueStoreDomain, static_cast<int>(k), std::move(msg), std::move(cause));
}

}  // namespace

using K = KeyValueStoreErrorKind;

Error KeyValueStoreError::does_not_exist(const std::string& path) {
  return make(K::kKeyValueStoreDoesNotExist, "key value store does not exist: " + path)
      .with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::file_open(const std::string& path, Error source) {
  return make(K::kFileOpen, "failed to open the key-value store at: " + path, std::move(source))
      .with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::file_create(const std::string& path, Error source) {
  return make(K::kFileCreate, "could not create file at: " + path, std::move(source))
      .with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::file_delete(const std::string& path, Error source) {
  return make(K::kFileDelete, "could not delete file at: " + path, std::move(source))
      .with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::file_init(Error source) {
  return make(K::kFileInit, "failed to initialise file with identifier", std::move(source));
}
Error KeyValueStoreError::read(Error source) {
  return make(K::kRead, "failed to read from the key-value store", std::move(source));
}
Error KeyValueStoreError::write(Error source) {
  return make(K::kWrite, "failed to write into the key-value store", std::move(source));
}
Error KeyValueStoreError::write_meta(Error source) {
  return make(K::kWriteMeta, "failed to write meta", std::move(source));
}
Error KeyValueStoreError::buffer(Error source) {
  return make(K::kBuffer, "failed to buffer an incoming value", std::move(source));
}
Error KeyValueStoreError::flush(Error source) {
  return make(K::kFlush, "flush error", std::move(source));
}
Error KeyValueStoreError::sync(const std::string& path, Error source) {
  return make(K::kSync, "sync error", std::move(source)).with_detail(KeyValueStorePath{path});
}
Error KeyValueStoreError::invalid_file_header(Error source) {
  return make(K::kInvalidFileHeader, "the file header does not identify a key-value store",
              std::move(source));
}
Error KeyValueStoreError::invalid_frame(const KeyValueFrameError& frame) {
  return make(K::kInvalidFrame, "a frame in the key-value store could not be read",
              frame.to_error())
      .with_detail(frame);
}
Error KeyValueStoreError::encoding(Error source) {
  return make(K::kEncoding, "failed to encode or decode a checkpoint", std::move(source));
}
Error KeyValueStoreError::poisoned() {
  return make(K::kPoisoned, "the key value store is in a corrupted state");
}
Error KeyValueStoreError::transaction_active() {
  return make(K::kTransactionActive, "a transaction is already active");
}

}  // namespace oskel::bytes
