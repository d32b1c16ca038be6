/*
 * Creates a new store at a path with the extension `.oskel` and prints where it is. The extension
 * and the absence of anything at that path are checked first, because the opening call that
 * follows is also what creates the store.
 */
#include "oskel/tl/command/init_command.h"

#include <filesystem>

#include "oskel/json/utf8.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

namespace oskel::tl {

Result<void, UtilityError> init_command(std::string path, std::FILE* out) {
  const std::filesystem::path argument(path);
  const std::string extension = argument.filename().extension().native();
  // Compared exactly, so `.OSKEL` is refused like a missing extension.
  if (extension != ".oskel" || !json::is_valid_utf8(extension)) {
    return fail(UtilityError::wrong_ext(argument));
  }
  const std::filesystem::path store_path = dot_relative(argument);
  // Any failure of the query counts as nothing being there.
  if (platform::stat_path(store_path)) return fail(UtilityError::already_exists(store_path));

  auto store = open_store_namespace(store_path);
  if (!store) return fail(command_failed("opening store", store.error()));
  // Closed before the message is printed, so success is announced only after that.
  assembly::StoreNamespace::close(*store);
  const std::string line =
      "initialized a new storage instance at: " + lossy_path_text(store_path) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  store->release();
  return {};
}

}  // namespace oskel::tl
