#pragma once

// The error of building a column span, declared from its table (see oskel/std/error_table.h).
// Every variant but `FileInit` carries the I/O error (with the file's path where one is known) as
// its value and that error's lower error as its cause; `FileInit` carries the `Write` error of the
// identifier write. `to_error()` gives an engine `Error` in `kColumnSpanBuilderDomain` whose code
// is the variant's number.

#include <filesystem>
#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kColumnSpanBuilderDomain{"column span builder", ErrorCategory::kIo};

class ColumnSpanBuilderError : public TableError<ColumnSpanBuilderError> {
 public:
  enum class Kind : int { FileInit, Create, Write, Sync, WriteIndex, Commit, Dirsync };
  static constexpr const ErrorDomain& kDomain = kColumnSpanBuilderDomain;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  static constexpr ErrorVariant kVariants[] = {
      {"FileInit", "failed to initialise file with identifier", {"source"}, kValue},
      {"Create", "failed to create a column span file", {"source"}, kValue},
      {"Write", "failed to write to a column span", {"source"}, kValue},
      {"Sync", "failed to sync writes to a column span", {"source"}, kValue},
      {"WriteIndex", "failed to write the id index to a column span", {"source"}, kValue},
      {"Commit", "error committing a column span", {"source"}, kValue},
      {"Dirsync", "error attempting synchronize directory metadata", {"source"}, kValue},
  };

  // `write` must be a `Write` error.
  static ColumnSpanBuilderError file_init(const ColumnSpanBuilderError& write);
  static ColumnSpanBuilderError create(const IoErrorPath& e) { return io(Kind::Create, e); }
  static ColumnSpanBuilderError write(const IoErrorPath& e) { return io(Kind::Write, e); }
  static ColumnSpanBuilderError sync(const IoErrorPath& e) { return io(Kind::Sync, e); }
  static ColumnSpanBuilderError write_index(const IoErrorPath& e) {
    return io(Kind::WriteIndex, e);
  }
  static ColumnSpanBuilderError commit(const IoErrorPath& e) { return io(Kind::Commit, e); }
  static ColumnSpanBuilderError dirsync(const IoErrorPath& e) { return io(Kind::Dirsync, e); }

  // The I/O error of every variant but FileInit.
  const IoErrorPath* io() const { return values()[0].get<IoErrorPath>(); }
  // The path the error names, if any (FileInit: that of its Write error).
  std::optional<std::filesystem::path> path() const;

 private:
  static ColumnSpanBuilderError io(Kind kind, const IoErrorPath& e) { return {kind, {e}, e.inner}; }
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
