#include "oskel/bytes/store/replication/follower/follower_checkpoint_entries.h"

#include <string_view>

#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/json/utf8.h"

namespace oskel::bytes {

Result<std::vector<std::filesystem::path>> follower_checkpoint_entries(
    const KeyValueStore& checkpoint, const StoreFiles& files) {
  auto reader = checkpoint.read();
  if (!reader) return fail(std::move(reader).error());
  std::vector<std::filesystem::path> out;
  for (const auto& [key, value] : reader->load_all()) {
    const std::string_view name(reinterpret_cast<const char*>(value.data()), value.size());
    if (name.empty() || !json::is_valid_utf8(name)) continue;
    out.push_back(files.join(name));
  }
  return out;
}

}  // namespace oskel::bytes
