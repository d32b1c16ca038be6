#pragma once

// The store's file locations: its directory and file stem (every file of the store begins with
// the stem and a dot), and the moving aside of files that must not be deleted; the metadata
// generation files stem.N.metadata among them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/open/store_file_set_error.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The metadata file set: names successive metadata generation files. Each `next_path` takes the
// counter's value N, adds one atomically and names the file "{stem}.{N}.{set}" in the store
// directory. Copies share the counter.
class MetadataFiles {
 public:
  MetadataFiles(std::filesystem::path directory, std::string stem,
                std::string set_name = "metadata", std::uint64_t first = 0)
      : directory_(std::move(directory)),
        stem_(std::move(stem)),
        set_name_(std::move(set_name)),
        counter_(std::make_shared<std::atomic<std::uint64_t>>(first)) {}

  std::filesystem::path next_path() const;
  // The path of a named file of the store: directory / "{stem}.{name}".
  std::filesystem::path path_for(std::string_view name) const;

 private:
  std::filesystem::path directory_;
  std::string stem_;
  std::string set_name_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

struct StoreFiles {
  std::filesystem::path directory;
  std::string stem;

  std::string prefix() const { return stem + "."; }
  // The directory joined with prefix + name.
  std::filesystem::path path_for(std::string_view name) const {
    return directory / (prefix() + std::string(name));
  }
  // The directory joined with the name, without the prefix.
  std::filesystem::path join(std::string_view name) const { return directory / name; }
  // A fresh temporary file of the store: "{stem}.{32 random lower-case hex digits}.tmp". The
  // suffix lets a sweep of the directory tell a file that never became part of the store.
  std::filesystem::path tmp_path() const;

  // Document collections: a fresh collection file, "{stem}.collection.{32 random lower-case hex
  // digits}.docc".
  std::filesystem::path collection_path() const;

  // A new ingest buffer of the tick starting at `tick_start`: "{stem}.{the start's upper 64 bits
  // in 16 lower-case hex digits}.{32 random lower-case hex digits}.tick".
  std::filesystem::path tick_path(u128 tick_start) const;
  // A new column span of the range [start, end): "{stem}.{the start's upper 64 bits}_{the end's
  // upper 64 bits, each in 16 lower-case hex digits}.{32 random lower-case hex digits}.cols".
  std::filesystem::path cols_path(u128 start, u128 end) const;

  // The name a moved-aside file gets for counter `n`: its file name, a dot, n in lower-case
  // hexadecimal, a dot and `word` (only n, a dot and the word when the path has no file name or
  // the name is not valid UTF-8), in the same directory.
  static std::filesystem::path aside_name(const std::filesystem::path& path, unsigned n,
                                          std::string_view word);
  // Renames the file to its aside name for n = 0 … 5, replacing a file of that name, and returns
  // the new path on the first success, or the error of the attempt with n = 5.
  static Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                  std::string_view word) {
    return move_aside(path, word, true);
  }
  // As move_aside with "junk", except that junk is never deleted: a file already holding a junk
  // name is not replaced, that attempt fails and the next counter is tried. The directory is
  // synced after the rename.
  static Result<std::filesystem::path> move_to_junk(const std::filesystem::path& path) {
    return move_aside(path, "junk", false);
  }
  static Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                  std::string_view word, bool replace);

  // stem.N.metadata.bak
  std::filesystem::path metadata_backup_path(std::uint64_t n) const;
  // The metadata file set, its counter at 1.
  MetadataFiles metadata_file_set() const;
  // Renames a generation file to stem.0.metadata in the same directory and syncs the directory
  // (a file already named so stays); the new path, or the error carrying the path.
  Result<std::filesystem::path> make_generation_zero(const std::filesystem::path& path) const;

  // The store named by the path of its own file, "{directory}/{stem}.oskel". A path naming a
  // directory, an extension other than "oskel" (letter case counts) or a stem or extension that
  // is not UTF-8 is refused with InvalidFilename carrying the path as given; nothing is touched.
  static Result<StoreFiles, StoreFileSetError> from_path(const std::filesystem::path& path);
  // The store's own file, which is also its lock file: stem.oskel.
  std::filesystem::path metadata_path() const { return path_for("oskel"); }
  // Whether a file name is a data file of this store: valid UTF-8, starting with the prefix and
  // with one of the extensions tick, span, index, cols, docc, tmp or checkpoint. The lock file,
  // metadata files, their backups and junk are never data files, nor are other stems' files.
  bool is_store_file(const std::filesystem::path& path) const;
  // The store's data files in its directory (regular files, links followed, for which
  // is_store_file holds), as full paths in path order. A listing failure is ReadDir, with no
  // partial result.
  Result<std::set<std::filesystem::path>, StoreFileSetError> scan() const;

  // Store open: the replication follower's checkpoint, stem.replication.checkpoint.
  std::filesystem::path checkpoint_path() const { return path_for("replication.checkpoint"); }
};

// A metadata generation file found in the store directory.
struct GenerationCandidate {
  std::filesystem::path path;
  std::uint64_t generation = 0;
  friend bool operator==(const GenerationCandidate&, const GenerationCandidate&) = default;
};

struct StoreDirectory {
  // The metadata generation files of the store, in ascending generation order, from one listing
  // of the directory: regular files whose name is valid UTF-8, starts with the store's prefix,
  // has "metadata" after its last dot and a generation number ("+"? digits, fitting 64 bits)
  // between the two dots before it. Of several files with one number only the one listed last
  // counts. The error is the listing's, carrying the directory.
  static Result<std::vector<GenerationCandidate>> list(const StoreFiles& files);
  // The generation number written in a name, or none.
  static std::optional<std::uint64_t> parse_generation(std::string_view text);
};

}  // namespace oskel::bytes
