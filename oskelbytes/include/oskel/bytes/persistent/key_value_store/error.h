#pragma once

// The two error types of the key-value store: the frame error of the record parser (a small
// value, cheap on the replay path) and the store error that every store operation reports as an
// `oskel::Error` of `kKeyValueStoreDomain`, its code a `KeyValueStoreErrorKind` and its lower
// error kept as the cause.

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kKeyValueFrameDomain{"key_value_frame", ErrorCategory::kInternal};
inline constexpr ErrorDomain kKeyValueStoreDomain{"key_value_store", ErrorCategory::kInternal};

struct KeyValueFrameError {
  enum class Kind : std::uint8_t { kInputTooShort = 0, kSeek, kInvalidIdent, kInvalidCrc };
  Kind kind = Kind::kInputTooShort;
  std::uint8_t found = 0;          // kInvalidIdent: the unknown tag byte
  std::optional<Error> io;         // kSeek: the I/O error

  static KeyValueFrameError input_too_short() { return {Kind::kInputTooShort, 0, {}}; }
  static KeyValueFrameError invalid_ident(std::uint8_t b) { return {Kind::kInvalidIdent, b, {}}; }
  static KeyValueFrameError invalid_crc() { return {Kind::kInvalidCrc, 0, {}}; }
  static KeyValueFrameError seek(Error e) { return {Kind::kSeek, 0, std::move(e)}; }

  std::string message() const;
  // As an error of kKeyValueFrameDomain (code = kind, detail = this value).
  Error to_error() const;
};

enum class KeyValueStoreErrorKind : int {
  kKeyValueStoreDoesNotExist = 0,
  kFileOpen,
  kFileCreate,
  kFileDelete,
  kFileInit,
  kRead,
  kWrite,
  kWriteMeta,
  kBuffer,
  kFlush,
  kSync,
  kInvalidFileHeader,
  kInvalidFrame,
  kEncoding,
  kPoisoned,
  kTransactionActive,
};

// The path named by a store error whose variant carries one (its typed detail).
struct KeyValueStorePath {
  std::string path;
};

// Constructors of the store's errors, with the system's sentences.
struct KeyValueStoreError {
  static Error does_not_exist(const std::string& path);
  static Error file_open(const std::string& path, Error source);
  static Error file_create(const std::string& path, Error source);
  static Error file_delete(const std::string& path, Error source);
  static Error file_init(Error source);
  static Error read(Error source);
  static Error write(Error source);
  static Error write_meta(Error source);
  static Error buffer(Error source);
  static Error flush(Error source);
  static Error sync(const std::string& path, Error source);
  static Error invalid_file_header(Error source);
  static Error invalid_frame(const KeyValueFrameError& frame);
  static Error encoding(Error source);
  static Error poisoned();
  static Error transaction_active();

  static bool is(const Error& e, KeyValueStoreErrorKind kind) {
    return e.is(kKeyValueStoreDomain, static_cast<int>(kind));
  }
};

}  // namespace oskel::bytes
