/*
 * Keeps descriptions of held files by id and decides whether they cover what a reader requires.
 * The set has two modes: with all_ set it satisfies every requirement and any attempt to change it
 * panics, otherwise the map decides. A requirement is checked by file, then row range, then mask
 * and low/high range.
 */
#include "oskel/queries/exec/file_set.h"

#include "oskel/std/panic.h"

namespace oskel::queries {

void FileSet::put(u128 file_id, FileDescription description) {
  if (all_) panic("the file set already includes all files");
  files_[file_id] = description;
}

// A duplicate is an error and leaves the stored description unchanged, whereas put overwrites it.
Result<void> FileSet::insert(u128 file_id, FileDescription description) {
  if (all_) panic("the file set already includes all files");
  if (!files_.try_emplace(file_id, description).second) {
    return fail(FileSetError::duplicate_insert().to_error());
  }
  return {};
}

Result<void> FileSet::update(u128 file_id, FileDescription description) {
  if (all_) panic("the file set already includes all files");
  auto it = files_.find(file_id);
  if (it == files_.end()) return fail(FileSetError::missing_update().to_error());
  it->second = description;
  return {};
}

Result<void> FileSet::remove(u128 file_id) {
  if (all_) panic("the file set includes all files");
  if (files_.erase(file_id) == 0) return fail(FileSetError::missing_remove().to_error());
  return {};
}

bool FileSet::satisfies(const FileRequirement& requirement) const {
  if (all_) return true;
  if (files_.empty()) return false;
  auto it = files_.find(requirement.file_id);
  if (it == files_.end()) return false;
  const FileDescription& entry = it->second;
  // The holder's rows must contain the rows asked for; a holder of the whole file serves only
  // requirements of the whole file.
  if (entry.rows) {
    if (!requirement.rows) return false;
    // Containment, not overlap: held rows 10 to 20 serve 12 to 18 but not 5 to 12.
    if (entry.rows->start > requirement.rows->start || requirement.rows->end > entry.rows->end) {
      return false;
    }
  } else if (requirement.rows) {
    return false;
  }
  // One shared mask bit is enough to go on to the low/high containment check. Without a shared
  // bit, the only match is both masks being zero, and then low and high are not compared.
  if ((entry.mask & requirement.mask) != 0) {
    return entry.low <= requirement.low && requirement.high <= entry.high;
  }
  return entry.mask == 0 && requirement.mask == 0;
}

// An empty list of requirements is satisfied, even by an empty set.
bool FileSet::satisfies(std::span<const FileRequirement> requirements) const {
  for (const FileRequirement& r : requirements) {
    if (!satisfies(r)) return false;
  }
  return true;
}

}  // namespace oskel::queries
