/*
 * Prints or changes one named store parameter. Showing goes through an opened store and stops at
 * the first field with the key. Setting opens the store's parts without a kernel, changes a copy
 * of the parameters, checks that copy against the files on disk and only then commits it. Both
 * resolve the path to an existing store first.
 */
#include "oskel/tl/data/param_command.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/oskel/tables/storage_tables_state.h"
#include "oskel/tl/data/store_parts.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

namespace oskel::tl {

Result<void, UtilityError> param_show_command(std::string path, std::string key, std::FILE* out) {
  const std::filesystem::path lock_path =
      OSKEL_TRY(resolve_existing_store(std::filesystem::path(path)));
  auto store = open_store(lock_path);
  if (!store) return fail(command_failed("opening store", store.error()));
  auto params = tables::read_store_params(**store);
  if (!params) return fail(command_failed("reading store params", params.error()));
  // The key must match a field name exactly, and running out of fields is what turns an unknown
  // key into the error below.
  while (std::optional<bytes::StoreParamField> field = params->next()) {
    if (field->first != key) continue;
    const std::string line = format_u128(field->second) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return {};
  }
  return fail(UtilityError::invalid_arg("the setting " + key + " was not found"));
}

Result<void, UtilityError> param_set_command(std::string path, std::string key, u128 value) {
  const std::filesystem::path lock_path =
      OSKEL_TRY(resolve_existing_store(std::filesystem::path(path)));
  auto parts = open_store_parts(lock_path);
  if (!parts) return fail(command_failed("opening store", parts.error()));

  auto current = bytes::StoreParams::read_all(parts->metadata);
  if (!current) return fail(command_failed("opening store", current.error()));
  // The change goes into a copy because the check below needs the old parameters beside the new
  // ones.
  bytes::StoreParams changed = *current;
  if (auto set = bytes::StoreParams::set_named(changed, key, bytes::ParamValue(value)); !set) {
    return fail(command_failed("setting value", set.error()));
  }
  // No kernel runs here, so its check of a parameter change is applied to the listed files
  // instead: a `tick_interval` the stored files do not fit would break every later read and write.
  if (auto ok = bytes::check_params_change(*current, changed, parts->params_change_context());
      !ok) {
    return fail(command_failed("setting value", ok.error()));
  }

  // The batch begins only after both checks have passed, so a refused change writes no parameter.
  auto batch = parts->metadata.begin_batch();
  if (!batch) return fail(command_failed("saving values", batch.error()));
  bytes::StoreParams::write_all(*batch, changed);
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("saving values", committed.error()));
  }
  return {};
}

}  // namespace oskel::tl
