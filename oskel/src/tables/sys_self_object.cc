#include "oskel/oskel/tables/sys_self_object.h"

#include <array>
#include <cstdint>
#include <utility>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/oskel/tables/runtime_tables.h"

namespace oskel::tables {
namespace {

// The store as the table's source sees it. Role and poisoned flag are each read under the
// kernel's sync lock, so a select never sees a half-made role switch or poisoning.
class StoreSelf final : public runtime::StoreSelfSource {
 public:
  explicit StoreSelf(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  std::array<std::uint8_t, 16> instance_id() const override {
    // A store built around a bare kernel was never opened and has no instance of its own.
    const bytes::StoreResources* resources = store_->resources();
    return resources ? resources->instance_id.bytes : std::array<std::uint8_t, 16>{};
  }
  bool is_leader() const override { return store_->kernel().is_leader(); }
  bool is_poisoned() const override {
    bytes::LockedKernel locked = store_->kernel().lock();
    return locked->metadata.poisoned();
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace

runtime::ObjectHandle make_sys_self(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<SysSelf>(
      runtime::SysSelfTable{std::make_shared<const StoreSelf>(std::move(store))});
}

}  // namespace oskel::tables
