/*
 * Finds the write operations for a target name and caches them by name, so repeated writes skip
 * the store lookup.
 */
#include "oskel/oskel/query/store_writer.h"

#include <utility>

namespace oskel::query {

Result<StoreWriter::Target> StoreWriter::writer_for(std::string_view name) {
  if (!cache_.empty()) {
    if (auto hit = cache_.find(name); hit != cache_.end())
      return Target{enlistments_, *hit->second};
  }
  const runtime::ObjectId id = OSKEL_TRY(store_->resolve_name(name));
  // Both lookups return their error before the cache is touched, so a failed name is looked up
  // again next time.
  Operations operations = OSKEL_TRY(store_->take_by_id<runtime::WriteJsonRecordsCapability>(id));
  auto [entry, inserted] = cache_.emplace(std::string(name), std::move(operations));
  (void)inserted;
  return Target{enlistments_, *entry->second};
}

}  // namespace oskel::query
