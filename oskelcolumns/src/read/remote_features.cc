/*
 * Joins the advertised names and the optional further name into one list, in order and with
 * duplicates kept, and fails as a whole if one of them is exactly "local".
 */
#include "oskel/columns/read/remote_features.h"

namespace oskel::columns {

Result<std::vector<std::string>> collect_remote_features(std::vector<std::string> advertised,
                                                         std::optional<std::string> further) {
  std::vector<std::string> out;
  out.reserve(advertised.size() + (further ? 1 : 0));
  for (std::string& name : advertised) {
    if (name == "local") return fail(RemoteFeaturesError::local_advertised());
    out.push_back(std::move(name));
  }
  if (further) {
    if (*further == "local") return fail(RemoteFeaturesError::local_advertised());
    out.push_back(std::move(*further));
  }
  return out;
}

}  // namespace oskel::columns
