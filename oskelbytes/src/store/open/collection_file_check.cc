/*
 * Reports whether a path can be statted; a failed stat counts as absent.
 */
#include "oskel/bytes/store/open/collection_file_check.h"

#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

bool collection_file_present(const std::filesystem::path& path) {
  return static_cast<bool>(platform::stat_path(path));
}

}  // namespace oskel::bytes
