#pragma once

// The two error types of the key-value store: the frame error of the record parser (a small
// value, cheap on the replay path) and the store error that every store operation reports as an
// `oskel::Error` of `kKeyValueStoreDomain`, its code a `KeyValueStoreErrorKind` and its lower
// error kept as the cause.

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kKeyValueFrameDomain{"key_value_frame", ErrorCategory::kCorruption};
// A file that holds no committed transaction is damaged (a store is created with one); the other
// variants are a store's state or are judged by the error they wrap.
constexpr ErrorCategory key_value_store_error_category(int code);
inline constexpr ErrorDomain kKeyValueStoreDomain{"key_value_store",
                                                  &key_value_store_error_category};

struct KeyValueFrameError {
  enum class Kind : std::uint8_t { kInputTooShort = 0, kSeek, kInvalidIdent, kInvalidCrc };
  Kind kind = Kind::kInputTooShort;
  std::uint8_t found = 0;   // kInvalidIdent: the unknown tag byte
  std::optional<Error> io;  // kSeek: the I/O error

  static KeyValueFrameError input_too_short() { return {Kind::kInputTooShort, 0, {}}; }
  static KeyValueFrameError invalid_ident(std::uint8_t b) { return {Kind::kInvalidIdent, b, {}}; }
  static KeyValueFrameError invalid_crc() { return {Kind::kInvalidCrc, 0, {}}; }
  static KeyValueFrameError seek(Error e) { return {Kind::kSeek, 0, std::move(e)}; }

  // The table its sentences and debug forms come from (see oskel/std/error_table.h).
  static constexpr ErrorVariant kVariants[] = {
      {"InputTooShort", "input buffer is shorter than the expected frame length"},
      {"Seek", "failed to seek through a buffer", {}, ErrorDebugForm::kCause},
      {"InvalidIdent", "invalid frame identifier: `{found}`", {"found"}},
      {"InvalidCrc", "corrupted payload crc"},
  };

  std::string message() const;
  // `InputTooShort`, `Seek(Error("..."))`, `InvalidIdent { found: 5 }`, `InvalidCrc`.
  std::string debug() const;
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
  kNoCommit,
};

constexpr ErrorCategory key_value_store_error_category(int code) {
  return static_cast<KeyValueStoreErrorKind>(code) == KeyValueStoreErrorKind::kNoCommit
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

// The path named by a store error whose variant carries one (its typed detail).
struct KeyValueStorePath {
  std::string path;
};

// The store's errors, declared from their table; the constructors give them as `Error` values
// with the system's sentences. A variant that names a path carries it as the `KeyValueStorePath`
// detail, an invalid frame its `KeyValueFrameError`.
class KeyValueStoreError : public TableError<KeyValueStoreError> {
 public:
  using Kind = KeyValueStoreErrorKind;
  static constexpr const ErrorDomain& kDomain = kKeyValueStoreDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"KeyValueStoreDoesNotExist", "key value store does not exist: {path}", {"path"}},
      {"FileOpen", "failed to open the key-value store at: {path}", {"path", "source"}},
      {"FileCreate", "could not create file at: {path}", {"path", "source"}},
      {"FileDelete", "could not delete file at: {path}", {"path", "source"}},
      {"FileInit", "failed to initialise file with identifier", {}, kCause},
      {"Read", "failed to read from the key-value store", {}, kCause},
      {"Write", "failed to write into the key-value store", {}, kCause},
      {"WriteMeta", "failed to write meta", {}, kCause},
      {"Buffer", "failed to buffer an incoming value", {}, kCause},
      {"Flush", "flush error", {}, kCause},
      {"Sync", "sync error", {}, kCause},
      {"InvalidFileHeader", "the file header does not identify a key-value store", {}, kCause},
      {"InvalidFrame", "a frame in the key-value store could not be read", {}, kCause},
      {"Encoding", "failed to encode or decode a checkpoint", {}, kCause},
      {"Poisoned", "the key value store is in a corrupted state"},
      {"TransactionActive", "a transaction is already active"},
      {"NoCommit", "the key-value store at {path} holds no committed transaction", {"path"}},
  };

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
  static Error no_commit(const std::string& path);

  static bool is(const Error& e, KeyValueStoreErrorKind kind) {
    return e.is(kKeyValueStoreDomain, static_cast<int>(kind));
  }

 private:
  friend TableError;
  using TableError::TableError;
  // The error of `kind` carrying `path` as its detail; the error of `kind` with no detail.
  static Error with_path(Kind kind, const std::string& path, std::optional<Error> source);
  static Error plain(Kind kind, std::optional<Error> source = std::nullopt);
};

}  // namespace oskel::bytes
