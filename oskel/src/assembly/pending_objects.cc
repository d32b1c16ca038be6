// Stand-ins for the store objects whose own code is not in the engine yet: each registers under
// its object's name, offers no capability and keeps what its object will wrap alive for as long
// as it is registered, so that lifetimes (the store) are already those of
// the real objects. Each factory here gives way to the object's own.

#include "pending_objects.h"

#include <string_view>
#include <utility>

namespace oskel::assembly {
namespace {

class PendingObject final : public runtime::Object {
 public:
  PendingObject(std::string_view name, std::shared_ptr<const void> state)
      : name_(name), state_(std::move(state)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity("oskel::assembly::PendingObject");
  }
  std::string_view name() const override { return name_; }
  void provide(runtime::CapabilityRequest&) const override {}

 private:
  std::string name_;
  std::shared_ptr<const void> state_;
};

runtime::ObjectHandle pending(std::string_view name, std::shared_ptr<const void> state = nullptr) {
  return std::make_shared<const PendingObject>(name, std::move(state));
}

}  // namespace
}  // namespace oskel::assembly

namespace oskel::procedures {
using assembly::pending;

runtime::ObjectHandle make_sp_kiv_definition_search(StoreRef store) {
  return pending("sp_kiv_definition_search", std::move(store));
}

runtime::ObjectHandle make_sp_kiv_definition_search_child(StoreRef store) {
  return pending("sp_kiv_definition_search_child", std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_search(StoreRef store) {
  return pending("sp_kiv_dimension_search", std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_search_child(StoreRef store) {
  return pending("sp_kiv_dimension_search_child", std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_value_search(StoreRef store) {
  return pending("sp_kiv_dimension_value_search", std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_value_search_child(StoreRef store) {
  return pending("sp_kiv_dimension_value_search_child", std::move(store));
}

}  // namespace oskel::procedures
