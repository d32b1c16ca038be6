#pragma once

// The one error every command handler of the utility returns, in the utility's own words: what
// went wrong with the path the user gave, with the store behind it, or with the step of a
// command that failed. Handlers never print their failures; the dispatch renders the error with
// its chain of causes as the process's single error line.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::tl {

inline constexpr ErrorDomain kUtilityDomain{"utility", ErrorCategory::kInvalidInput};

// A path carried by an error: kept unchanged, shown as text with every part that is not valid
// UTF-8 replaced by U+FFFD.
struct ErrorPath {
  std::filesystem::path path;
  std::string debug() const;
  friend bool operator==(const ErrorPath&, const ErrorPath&) = default;
};

// The path as display text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

class UtilityError : public TableError<UtilityError> {
 public:
  enum class Kind : int {
    InvalidArg,
    NoDir,
    NoLockfile,
    MultipleLockfiles,
    WrongExt,
    CommandFailed,
    IO,
    FixCannotContinue,
    StoreOpen,
    StoresOverlap,
    StoresIncompatible,
    InvalidPath,
    AlreadyExists,
    NoStore,
  };
  static constexpr const ErrorDomain& kDomain = kUtilityDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidArg", "{msg}", {"msg"}},
      {"NoDir", "the directory {path} does not exist", {"path"}},
      {"NoLockfile", "the directory {path} does not contain a `.oskel` file", {"path"}},
      {"MultipleLockfiles", "the directory {path} contains multiple `.oskel` files", {"path"}},
      {"WrongExt", "the file {path} does not have the `.oskel` extension", {"path"}},
      {"CommandFailed", "the command failed while {action}", {"source", "action"}},
      {"IO", "an I/O error occurred", {}, ErrorDebugForm::kCause},
      {"FixCannotContinue", "{reason}, and this cannot currently be repaired", {"reason"}},
      {"StoreOpen", "the store at {path} cannot be opened", {"source", "path"}},
      {"StoresOverlap", "the store time ranges overlap"},
      {"StoresIncompatible", "the stores have incompatible initialization parameters"},
      {"InvalidPath", "the path {path} is invalid", {"path"}},
      {"AlreadyExists", "a store already exists at {path}", {"path"}},
      {"NoStore", "no store exists at {path} (`oskeltl init` creates one)", {"path"}},
  };

  static UtilityError invalid_arg(std::string msg) { return {Kind::InvalidArg, {std::move(msg)}}; }
  static UtilityError no_dir(std::filesystem::path p) {
    return with_path(Kind::NoDir, std::move(p));
  }
  static UtilityError no_lockfile(std::filesystem::path p) {
    return with_path(Kind::NoLockfile, std::move(p));
  }
  static UtilityError multiple_lockfiles(std::filesystem::path p) {
    return with_path(Kind::MultipleLockfiles, std::move(p));
  }
  static UtilityError wrong_ext(std::filesystem::path p) {
    return with_path(Kind::WrongExt, std::move(p));
  }
  static UtilityError command_failed(std::string action, Error source) {
    return {Kind::CommandFailed, {source, std::move(action)}, source};
  }
  static UtilityError io(Error io_error) { return {Kind::IO, {}, std::move(io_error)}; }
  static UtilityError fix_cannot_continue(std::string reason) {
    return {Kind::FixCannotContinue, {std::move(reason)}};
  }
  static UtilityError store_open(Error source, std::filesystem::path p) {
    return {Kind::StoreOpen, {source, ErrorPath{std::move(p)}}, source};
  }
  static UtilityError stores_overlap() { return UtilityError(Kind::StoresOverlap); }
  static UtilityError stores_incompatible() { return UtilityError(Kind::StoresIncompatible); }
  static UtilityError invalid_path(std::filesystem::path p) {
    return with_path(Kind::InvalidPath, std::move(p));
  }
  static UtilityError already_exists(std::filesystem::path p) {
    return with_path(Kind::AlreadyExists, std::move(p));
  }
  static UtilityError no_store(std::filesystem::path p) {
    return with_path(Kind::NoStore, std::move(p));
  }

  // The path field of the path variants (NoDir … WrongExt, StoreOpen, InvalidPath,
  // AlreadyExists, NoStore), unchanged; empty for the others.
  std::filesystem::path path() const;
  // The action of CommandFailed; empty for the others.
  std::string action() const;

 private:
  friend TableError;
  using TableError::TableError;
  static UtilityError with_path(Kind k, std::filesystem::path p) {
    return {k, {ErrorPath{std::move(p)}}};
  }
};

// The findings of the utility's readers of store files, each reader in its own domain `D`: a
// metadata record that does not decode, a record naming a file outside the store directory, a
// failed read of a path, a missing metadata store, and any other finding stated in words.
template <const ErrorDomain& D>
class StoreFileError : public TableError<StoreFileError<D>> {
  using Base = TableError<StoreFileError<D>>;

 public:
  enum class Kind : int { Finding, CorruptedValue, OutsideStore, PathIo, MetadataMissing };
  static constexpr const ErrorDomain& kDomain = D;
  static constexpr ErrorVariant kVariants[] = {
      {"Finding", "{msg}", {"msg"}},
      {"CorruptedValue", "corrupted metadata value", {}, ErrorDebugForm::kCause},
      {"OutsideStore",
       "the {record} record names the file `{name}`, which does not lie in the store directory",
       {"record", "name"}},
      {"PathIo", "I/O error at path: {path}", {"path"}, ErrorDebugForm::kCause},
      {"MetadataMissing", "the metadata store is missing"},
  };

  static Error finding(std::string msg, std::optional<Error> cause = std::nullopt) {
    return StoreFileError(Kind::Finding, {std::move(msg)}, std::move(cause)).to_error();
  }
  static Error corrupted_value(Error cause) {
    return StoreFileError(Kind::CorruptedValue, {}, std::move(cause)).to_error();
  }
  // `record` names the kind of record, e.g. "column span".
  static Error outside_store(std::string record, std::string name) {
    return StoreFileError(Kind::OutsideStore,
                          {ErrorText{std::move(record)}, ErrorText{std::move(name)}})
        .to_error();
  }
  static Error path_io(const std::filesystem::path& path, Error cause) {
    return StoreFileError(Kind::PathIo, {ErrorPath{path}}, std::move(cause)).to_error();
  }
  static Error metadata_missing() { return StoreFileError(Kind::MetadataMissing).to_error(); }

 private:
  friend Base;
  using Base::Base;
};

// `CommandFailed` with the action (a lower-case gerund phrase without a final stop) and the
// error as its source.
template <class E>
UtilityError command_failed(std::string action, const E& error) {
  if constexpr (std::same_as<E, Error>) {
    return UtilityError::command_failed(std::move(action), error);
  } else {
    return UtilityError::command_failed(std::move(action), error.to_error());
  }
}

// The error's message, then "; " and the message of each cause from the outermost to the
// innermost. Nothing is trimmed or de-duplicated and no line end is added.
std::string error_chain_text(const Error& error);
std::string error_chain_text(const UtilityError& error);
// The report of a failed statement: the error's text followed by ".", a line break, and one line
// "   caused by: " + cause for each cause of its chain, outermost first.
std::string format_error_report(const Error& error);

}  // namespace oskel::tl
