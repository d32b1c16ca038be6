/*
 * Gives each caller of RowsetCache::operations its own CacheOperations, which adds nothing to the
 * base class's behaviour.
 */
#include "oskel/oskel/assembly/runtime_services.h"

namespace oskel::assembly {
namespace {

class CacheOperations final : public runtime::CacheRowsetsOperations {};

}  // namespace

std::unique_ptr<runtime::CacheRowsetsOperations> RowsetCache::operations() const {
  return std::make_unique<CacheOperations>();
}

}  // namespace oskel::assembly
