#pragma once

// The data files a caller of the job pile can read, and the test of a partitioned vertex's file
// requirements against them.
//
// A file set is either every file, or a map from file id to the part of the file the holder has
// (a mask with low and high bounds, and optionally a range of rows).

#include <cstdint>
#include <optional>
#include <span>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::queries {

inline constexpr ErrorDomain kFileSetDomain{"file set", ErrorCategory::kInvalidOperation};

// The refusals of the per-file changes a peer reports; the set is left as it was.
class FileSetError : public TableError<FileSetError> {
 public:
  enum class Kind : int { DuplicateInsert, MissingUpdate, MissingRemove };
  static constexpr const ErrorDomain& kDomain = kFileSetDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"DuplicateInsert", "attempt to insert the same file multiple times"},
      {"MissingUpdate", "attempt to update a file that is not present"},
      {"MissingRemove", "attempt to remove a file that is not present"},
  };
  static FileSetError duplicate_insert() { return {Kind::DuplicateInsert, {}}; }
  static FileSetError missing_update() { return {Kind::MissingUpdate, {}}; }
  static FileSetError missing_remove() { return {Kind::MissingRemove, {}}; }

 private:
  using TableError::TableError;
  friend TableError;
};

// A range of rows of a file, start and end.
struct FileRowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const FileRowRange&, const FileRowRange&) = default;
};

// What a holder has of one file.
struct FileDescription {
  u128 mask = 0;
  u128 low = 0;
  u128 high = 0;
  std::optional<FileRowRange> rows;
  friend bool operator==(const FileDescription&, const FileDescription&) = default;
};

// One data file that a partitioned vertex reads, and the part of it.
struct FileRequirement {
  u128 file_id = 0;
  u128 mask = 0;
  u128 low = 0;
  u128 high = 0;
  std::optional<FileRowRange> rows;
  friend bool operator==(const FileRequirement&, const FileRequirement&) = default;
};

class FileSet {
 public:
  using Map = boost::unordered_flat_map<u128, FileDescription, runtime::detail::U128Hash>;

  // An empty map: the holder has no file.
  FileSet() = default;
  static FileSet all_files() {
    FileSet s;
    s.all_ = true;
    return s;
  }

  bool is_all_files() const noexcept { return all_; }
  // The map (empty for the all-files set).
  const Map& files() const noexcept { return files_; }
  // Adds or replaces an entry of the map; on the all-files set it stops the program.
  void put(u128 file_id, FileDescription description);
  // The changes a peer reports of its files. On the all-files set each stops the program.
  // Adds an entry; an id already present is refused and keeps its description.
  Result<void> insert(u128 file_id, FileDescription description);
  // Replaces the description of an entry that is present.
  Result<void> update(u128 file_id, FileDescription description);
  Result<void> remove(u128 file_id);

  // Whether the holder has the part of the file `requirement` asks for.
  bool satisfies(const FileRequirement& requirement) const;
  // Every requirement in order; the first that fails decides.
  bool satisfies(std::span<const FileRequirement> requirements) const;

 private:
  bool all_ = false;
  Map files_;
};

}  // namespace oskel::queries
