#pragma once

// The full read of the document collections that `check` and `repair` run over every `.docc`
// file the store's metadata names: the file replayed as the engine replays it (every field's
// checksum), every key taken as a document id and every document decoded with the file's codec,
// as a collection read takes them. A transaction that an interrupted commit left unfinished after
// the last commit is no damage: every read ignores it. The check writes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

struct CollectionFinding {
  std::filesystem::path path;
  std::optional<Error> damage;  // the first fault a read meets
  // Where an unfinished transaction after the last commit begins.
  std::optional<std::uint64_t> unfinished_at;
};

// What a read of the collection file at `path` meets.
Result<CollectionFinding> verify_collection_file(const std::filesystem::path& path);

// Every "doccoll-" record of the store's current metadata in key order: one problem line per
// damaged file, and into `notes` one line per file that ends in an unfinished transaction.
Result<std::vector<std::string>, UtilityError> check_collections(
    const bytes::StoreFiles& files, std::vector<std::string>* notes = nullptr);

// Writes every damaged collection file anew with each document whose last committed change reads
// back sound (`bytes::salvage_key_value_bytes`), the original kept as junk. One log line each.
Result<std::vector<std::string>, UtilityError> salvage_collections(const bytes::StoreFiles& files);

}  // namespace oskel::tl
