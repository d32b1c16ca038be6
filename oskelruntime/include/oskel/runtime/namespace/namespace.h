#pragma once

// The object namespace of a store: the registry of the named objects through which everything
// else reaches the store (system tables, stored procedures, record sources, runtime services).
//
// Objects are registered under a name and receive ids counted from 0; a rejected registration
// still spends its id, and ids are never reused. A name can be reserved first (a `Reserved`
// placeholder holds it and its id) and filled later by `register_reserved`; dropping the
// `Registration` guard unconsumed frees the name again. Capabilities of the registered objects
// are found with the lookups below, which keep a per-capability cache of provider ids that every
// change of the object set empties.
//
// Sharing: the namespace is held by strong handles (`NamespaceHandle`) and weak ones
// (`WeakNamespace`, for objects that must reach the namespace they live in). The namespace keeps
// its own count of strong owners; the release that finds itself the last owner closes the
// namespace before letting go, and the decision is one atomic step on that count, so when
// several threads release at once exactly one of them closes. A weak handle upgrades only while
// a strong owner is left.
//
// Closing runs the close callbacks first, while the namespace is still open (they may look
// objects up and take capabilities), then marks the namespace closed and empties it, and last
// asks every object that offers the close capability to close, one after another, outside the
// lock. A panicking object close does not stop the others.
//
// Locking: one lock, not re-entrant, serialises every operation. The namespace runs object code
// under it (`Object::name`, `Object::type_id`, and `Object::provide` during lookups); if that
// code calls back into the same namespace on the same thread, the call stops with a panic
// instead of deadlocking.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/namespace/type_identity.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

class Namespace;
class NamespaceHandle;
class WeakNamespace;
class Registration;

// A callback run once when the namespace closes.
using CloseCallback = std::function<Result<void>(Namespace&)>;
using ObjectId = std::uint64_t;

// The placeholder that holds a reserved name until the real object replaces it. Offers nothing.
class Reserved final : public Object {
 public:
  static constexpr std::string_view kTypeName = "oskelruntime::namespace::Reserved";
  static constexpr TypeIdentity kTypeId = type_identity(kTypeName);

  explicit Reserved(std::string name) : name_(std::move(name)) {}
  TypeIdentity type_id() const override { return kTypeId; }
  std::string_view name() const override { return name_; }
  void provide(CapabilityRequest&) const override {}

 private:
  std::string name_;
};

namespace namespace_detail {
// A hasher keyed with its own random seed, drawn when the map is created.
struct SeededHash {
  using is_transparent = void;
  SeededHash();
  std::size_t operator()(std::uint64_t v) const noexcept;
  std::size_t operator()(u128 v) const noexcept;
  std::size_t operator()(std::string_view v) const noexcept;
  std::uint64_t seed;
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// The namespace's lock: a plain mutex that remembers its owner thread, so that a re-entry from
// object code run under it stops with a message rather than deadlocking.
class OwnedMutex {
 public:
  void lock();
  void unlock() noexcept;

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};
}  // namespace namespace_detail

class Namespace {
 public:
  // An empty, open namespace held by the one strong handle returned.
  static NamespaceHandle create();

  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace();

  // Registers `object` under its name. Errors: "attempt to use a closed namespace",
  // "an object at `{name}` is already registered".
  Result<ObjectId> register_object(ObjectHandle object);
  // Reserves `name` (same errors as register_object).
  Result<Registration> reserve(std::string_view name);
  // Puts `object` in the place of the reservation the guard holds and consumes the guard. The
  // object's name must equal the reserved name (a panic otherwise). A consumed guard registers
  // nothing and returns its id.
  Result<ObjectId> register_reserved(Registration registration, ObjectHandle object);
  // The object registered (or reserved) under `id`. Errors: closed, "the requested object is no
  // longer registered".
  Result<ObjectHandle> get(ObjectId id);
  // The id registered under `name`; "{name} is not registered" when absent or only reserved.
  Result<ObjectId> resolve_name(std::string_view name);
  // Removes the object `id`; "no object was registered to remove" when absent.
  Result<ObjectHandle> unregister(ObjectId id);
  // A snapshot of every (id, object) pair, reservations included, in the id map's order.
  Result<std::vector<std::pair<ObjectId, ObjectHandle>>> objects();
  // Adds a close callback; on a closed namespace a panic "attempt to use a closed namespace".
  void on_close(CloseCallback callback);
  // Closes the namespace (see above); a second close returns at once. A panic of the close
  // callbacks (one panic as it was, two or more as "attempting to close panicked: ...") goes on
  // after the namespace is closed; objects are then not asked to close. Answers the failures the
  // close callbacks answered (one as it was, several combined), after every object was closed;
  // a second close answers success.
  Result<void> close();
  // Whether a close has finished emptying the namespace. Takes no lock: handles may ask it on
  // every call.
  bool is_closed() const noexcept { return closed_flag_.load(std::memory_order_acquire); }

  // Capability lookups over the registered objects. All fail with "attempt to use a closed
  // namespace" on a closed namespace before any object is probed. The providers' `provide`
  // runs under the namespace lock: those values must be built without calling into this
  // namespace.
  //
  // The one value of C: "no object with capability {label} registered" without a provider,
  // "multiple objects with capability {label} registered" with two or more.
  template <Capability C>
  Result<typename C::Value> single_provider();
  // Every value of C, in cache order; none is an empty list.
  template <Capability C>
  Result<std::vector<typename C::Value>> providers();
  // Takes C from the object `id`, without the namespace lock held while it provides.
  template <Capability C>
  Result<typename C::Value> take_by_id(ObjectId id, typename C::Input input = {});
  // Whether the object `id` offers C; false when it cannot be found.
  template <Capability C>
  bool probe_by_id(ObjectId id);

 private:
  friend class NamespaceHandle;
  friend class WeakNamespace;
  template <class K, class V>
  using Map =
      boost::unordered_flat_map<K, V, namespace_detail::SeededHash,
                                std::conditional_t<std::is_same_v<K, std::string>,
                                                   namespace_detail::NameEqual, std::equal_to<K>>>;
  using ProviderVisit = Result<void> (*)(const Object&, void*);

  Namespace();
  Result<ObjectId> insert_locked(ObjectHandle object);
  // Under the lock: fills the cache for `capability` when needed and runs `visit` on each cached
  // provider in order; the first error ends the walk.
  Result<void> visit_providers(TypeIdentity capability, ProviderVisit visit, void* context);
  void release_strong() noexcept(false);
  bool add_strong_if_alive() noexcept;
  void empty_locked(bool fresh_id_map);

  namespace_detail::OwnedMutex lock_;
  std::vector<CloseCallback> close_callbacks_;
  Map<ObjectId, ObjectHandle> by_id_;
  Map<std::string, ObjectId> by_name_;
  Map<TypeIdentity, std::vector<ObjectId>> by_capability_;
  ObjectId next_id_ = 0;
  bool closed_ = false;
  // `closed_` as read without the lock.
  std::atomic<bool> closed_flag_{false};
  // Set while a close runs its callbacks, so that a second close returns at once.
  bool closing_ = false;
  // The strong owners: the namespace's own count, changed only by NamespaceHandle.
  std::atomic<std::uint64_t> strong_owners_{1};
  std::weak_ptr<Namespace> self_;
};

// A strong handle. Copying adds an owner; releasing the last owner closes the namespace first.
class NamespaceHandle {
 public:
  NamespaceHandle() = default;
  NamespaceHandle(const NamespaceHandle& other);
  NamespaceHandle(NamespaceHandle&& other) noexcept = default;
  NamespaceHandle& operator=(const NamespaceHandle& other);
  NamespaceHandle& operator=(NamespaceHandle&& other) noexcept(false);
  // Releases the handle; a panic of the close it may run is dropped here (call `release` to
  // receive it).
  ~NamespaceHandle();

  // Releases this owner (empty afterwards): when it is the last one, closes the namespace first;
  // a panic of that close goes on to the caller.
  void release();

  explicit operator bool() const noexcept { return ns_ != nullptr; }
  Namespace* operator->() const noexcept { return ns_.get(); }
  Namespace& operator*() const noexcept { return *ns_; }
  Namespace* get() const noexcept { return ns_.get(); }
  WeakNamespace weak() const;

 private:
  friend class Namespace;
  friend class WeakNamespace;
  explicit NamespaceHandle(std::shared_ptr<Namespace> ns) noexcept : ns_(std::move(ns)) {}
  std::shared_ptr<Namespace> ns_;
};

// A weak handle: keeps no owner; `upgrade` fails once no strong owner is left.
class WeakNamespace {
 public:
  WeakNamespace() = default;
  // "the namespace has been closed" when empty or when no strong owner is left.
  Result<NamespaceHandle> upgrade() const;

 private:
  friend class NamespaceHandle;
  explicit WeakNamespace(std::weak_ptr<Namespace> ns) : ns_(std::move(ns)) {}
  std::weak_ptr<Namespace> ns_;
};

// The guard of a reservation. Dropped unconsumed, it unregisters the reservation (ignoring a
// failure) and releases its handle.
class Registration {
 public:
  Registration(Registration&& other) noexcept
      : ns_(std::exchange(other.ns_, std::nullopt)), id_(other.id_) {}
  Registration& operator=(Registration&& other) = delete;
  Registration(const Registration&) = delete;
  ~Registration();

  ObjectId id() const noexcept { return id_; }
  bool consumed() const noexcept { return !ns_.has_value(); }

 private:
  friend class Namespace;
  Registration(NamespaceHandle ns, ObjectId id) : ns_(std::move(ns)), id_(id) {}
  std::optional<NamespaceHandle> ns_;
  ObjectId id_;
};

// --- lookups --------------------------------------------------------------------------------

template <Capability C>
Result<std::vector<typename C::Value>> Namespace::providers() {
  std::vector<typename C::Value> values;
  auto visit = +[](const Object& object, void* context) -> Result<void> {
    auto value = take_capability<C>(object);
    if (!value) return fail(std::move(value).error());
    static_cast<std::vector<typename C::Value>*>(context)->push_back(std::move(*value));
    return {};
  };
  OSKEL_TRY(visit_providers(capability_id<C>, visit, &values));
  return values;
}

Error no_provider_error(std::string_view label);
Error multiple_providers_error(std::string_view label);

template <Capability C>
Result<typename C::Value> Namespace::single_provider() {
  std::vector<typename C::Value> values = OSKEL_TRY(providers<C>());
  if (values.empty()) return fail(no_provider_error(C::kLabel));
  if (values.size() > 1) return fail(multiple_providers_error(C::kLabel));
  return std::move(values.front());
}

template <Capability C>
Result<typename C::Value> Namespace::take_by_id(ObjectId id, typename C::Input input) {
  ObjectHandle object = OSKEL_TRY(get(id));
  return take_capability<C>(*object, std::move(input));
}

template <Capability C>
bool Namespace::probe_by_id(ObjectId id) {
  Result<ObjectHandle> object = get(id);
  if (!object) return false;
  return offers_capability<C>(**object);
}

}  // namespace oskel::runtime
