/*
 * Keeps objects under names and ids, finds those that offer a capability, and closes them when the
 * last strong owner leaves. The maps change under `lock_`, and `by_capability_` is a cache over
 * `by_id_` that is dropped when the set of objects changes. Handles count owners in
 * `strong_owners_`, apart from the shared_ptr count, so that the close can run while the memory is
 * still held. A reserved name is an ordinary entry with a placeholder, until `register_reserved`
 * swaps the object in or the guard's destructor removes it.
 */
#include "oskel/runtime/namespace/namespace.h"

#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "oskel/runtime/close_handlers.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::runtime {

namespace namespace_detail {

namespace {
// Each step can be undone modulo 2^64, so different inputs give different outputs; zero stays
// zero.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}
}  // namespace

// Each hash made this way draws its own seed, so hash values must not be compared between maps or
// kept beyond the process.
SeededHash::SeededHash() : seed(platform::random_u64()) {}

std::size_t SeededHash::operator()(std::uint64_t v) const noexcept { return mix64(v ^ seed); }

std::size_t SeededHash::operator()(u128 v) const noexcept {
  return mix64(mix64(u128_low(v) ^ seed) ^ u128_high(v));
}

std::size_t SeededHash::operator()(std::string_view v) const noexcept {
  // The length goes in first, so that strings that differ just in trailing zero bytes hash apart:
  // "a" and "a" followed by a zero byte have the same tail word.
  std::uint64_t h = mix64(seed ^ v.size());
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t word = 0;
    // Copied because the characters need not be aligned for a 64-bit read.
    std::memcpy(&word, v.data() + i, 8);
    h = mix64(h ^ word);
  }
  std::uint64_t tail = 0;
  // The last size % 8 bytes, padded with zeros: of 11 bytes, 0 to 7 went through the loop and 8 to
  // 10 land here.
  if (i < v.size()) std::memcpy(&tail, v.data() + i, v.size() - i);
  return mix64(h ^ tail);
}

void OwnedMutex::lock() {
  // A relaxed load is enough: a thread finds its own id here only if it stored it itself, and any
  // other value just fails to match. The check turns a self-deadlock into a panic.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    panic("re-entrant use of the namespace from code it runs under its lock");
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void OwnedMutex::unlock() noexcept {
  // Cleared while the mutex is still held; done after the unlock, it could wipe out the id of the
  // next owner.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace namespace_detail

namespace {
Error closed_error() { return NamespaceError::closed().to_error(); }
}  // namespace

Error no_provider_error(std::string_view label) {
  return NamespaceError::no_provider(label).to_error();
}

Error multiple_providers_error(std::string_view label) {
  return NamespaceError::multiple_providers(label).to_error();
}

// --- the namespace --------------------------------------------------------------------------

Namespace::Namespace() = default;
Namespace::~Namespace() = default;

NamespaceHandle Namespace::create() {
  std::shared_ptr<Namespace> ns(new Namespace());
  // A weak reference, so the namespace does not keep itself alive.
  ns->self_ = ns;
  return NamespaceHandle(std::move(ns));
}

Result<ObjectId> Namespace::insert_locked(ObjectHandle object) {
  if (closed_) return fail(closed_error());
  // The id is spent even if the name turns out to be taken: when 5 is refused as a duplicate, the
  // next object gets 6.
  const ObjectId id = next_id_++;
  std::string name(object->name());
  if (by_name_.contains(name)) return fail(NamespaceError::already_registered(name).to_error());
  by_name_.emplace(std::move(name), id);
  if (by_id_.contains(id)) {
    panic("an object at `" + std::to_string(id) + "` is already registered");
  }
  by_id_.emplace(id, std::move(object));
  by_capability_.clear();
  return id;
}

Result<ObjectId> Namespace::register_object(ObjectHandle object) {
  std::unique_lock lock(lock_);
  return insert_locked(std::move(object));
}

Result<Registration> Namespace::reserve(std::string_view name) {
  ObjectHandle placeholder = std::make_shared<Reserved>(std::string(name));
  ObjectId id = 0;
  {
    std::unique_lock lock(lock_);
    id = OSKEL_TRY(insert_locked(std::move(placeholder)));
    // The guard's own owner, taken while the namespace is certainly alive and open.
    strong_owners_.fetch_add(1, std::memory_order_relaxed);
  }
  // The handle takes over the owner counted above and does not count another.
  return Registration(NamespaceHandle(self_.lock()), id);
}

// The guard belongs to this call. On an early failure its destructor runs after the lock is
// released and removes the placeholder, which frees the name again. A consumed guard just answers
// its id, and `object` is dropped.
Result<ObjectId> Namespace::register_reserved(Registration registration, ObjectHandle object) {
  if (registration.consumed()) return registration.id();
  const ObjectId id = registration.id();
  ObjectHandle replaced;
  {
    std::unique_lock lock(lock_);
    if (closed_) return fail(closed_error());
    auto it = by_id_.find(id);
    if (it == by_id_.end()) panic("missing reservation");
    if (it->second->type_id() != Reserved::kTypeId) {
      panic("entry is not a reservation: the object is not an instance of `" +
            std::string(Reserved::kTypeName) + "`");
    }
    // `by_name_` still holds the placeholder's name and is not touched here, so the object must
    // have the same one.
    if (it->second->name() != object->name()) {
      panic("registered object and builder names don't match");
    }
    replaced = std::exchange(it->second, std::move(object));
    // A lookup made while the name was reserved cached a provider list without this object.
    by_capability_.clear();
  }
  // Dropped after the lock is released, because a destructor that used the namespace under it
  // would panic.
  replaced.reset();
  NamespaceHandle held = std::move(*registration.ns_);
  // Disarms the guard, whose destructor would otherwise unregister the object just installed.
  registration.ns_.reset();
  // Released by hand so that a panic from the close reaches the caller; the handle's destructor
  // would swallow it.
  held.release();
  return id;
}

// Unlike `resolve_name`, this hands out the placeholder of a reserved id too.
Result<ObjectHandle> Namespace::get(ObjectId id) {
  std::unique_lock lock(lock_);
  if (closed_) return fail(closed_error());
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return fail(NamespaceError::no_longer_registered().to_error());
  return it->second;
}

Result<ObjectId> Namespace::resolve_name(std::string_view name) {
  std::unique_lock lock(lock_);
  if (closed_) return fail(closed_error());
  auto named = by_name_.find(name);
  if (named == by_name_.end()) return fail(namespace_error_not_registered(name));
  auto it = by_id_.find(named->second);
  // Names and ids are added and removed together under the lock, so a name without an object is a
  // broken invariant.
  if (it == by_id_.end()) panic("missing object registration for id");
  // A reserved name looks unregistered to lookups, though a second registration under it is
  // refused.
  if (it->second->type_id() == Reserved::kTypeId) return fail(namespace_error_not_registered(name));
  return named->second;
}

Result<ObjectHandle> Namespace::unregister(ObjectId id) {
  std::unique_lock lock(lock_);
  if (closed_) return fail(closed_error());
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return fail(NamespaceError::nothing_to_remove().to_error());
  // Moved out before the erase, so that the object's destructor runs with the caller and not under
  // the lock.
  ObjectHandle removed = std::move(it->second);
  by_id_.erase(it);
  // The name is found by its id, at the cost of a pass over all names.
  boost::unordered::erase_if(by_name_, [id](const auto& entry) { return entry.second == id; });
  by_capability_.clear();
  return removed;
}

Result<std::vector<std::pair<ObjectId, ObjectHandle>>> Namespace::objects() {
  std::unique_lock lock(lock_);
  if (closed_) return fail(closed_error());
  std::vector<std::pair<ObjectId, ObjectHandle>> out;
  out.reserve(by_id_.size());
  // Copies the handles, so that the caller can use the objects without the lock; placeholders are
  // included.
  for (const auto& [id, object] : by_id_) out.emplace_back(id, object);
  return out;
}

void Namespace::on_close(CloseCallback callback) {
  std::unique_lock lock(lock_);
  if (closed_) panic("attempt to use a closed namespace");
  close_callbacks_.push_back(std::move(callback));
}

// The caller holds `lock_`. `fresh_id_map` is for callers that have just moved `by_id_` away and
// need a map in a known state. `closed_flag_` repeats `closed_` for readers without the lock.
void Namespace::empty_locked(bool fresh_id_map) {
  closed_ = true;
  closed_flag_.store(true, std::memory_order_release);
  by_name_.clear();
  by_capability_.clear();
  if (fresh_id_map) {
    by_id_ = Map<ObjectId, ObjectHandle>();
  } else {
    by_id_.clear();
  }
}

// Closes in order: callbacks while the namespace still answers lookups, then the objects once it
// refuses them. Neither runs under the lock, so both may call the namespace.
Result<void> Namespace::close() {
  std::vector<CloseCallback> callbacks;
  {
    std::unique_lock lock(lock_);
    // A second or nested call returns success at once, even while the first is still at work.
    if (closed_ || closing_) return {};
    closing_ = true;
    callbacks = std::exchange(close_callbacks_, {});
  }

  CloseHandlers<std::reference_wrapper<Namespace>> handlers;
  for (CloseCallback& callback : callbacks) {
    // The handler refers to an element of `callbacks`, which must not change or go away until the
    // run is over.
    handlers.add([&callback](const std::reference_wrapper<Namespace>& ns) { return callback(ns); });
  }
  Result<void> outcome;
  try {
    // Callback failures do not stop the close; they are its answer.
    outcome = handlers.run(std::ref(*this));
  } catch (...) {
    // Declared outside the inner block, so that the objects are destroyed after the unlock. On
    // this path they are dropped without their close operation.
    Map<ObjectId, ObjectHandle> dropped;
    {
      std::unique_lock lock(lock_);
      dropped = std::move(by_id_);
      empty_locked(true);
    }
    throw;
  }

  Map<ObjectId, ObjectHandle> to_close;
  {
    std::unique_lock lock(lock_);
    to_close = std::move(by_id_);
    empty_locked(true);
  }
  for (auto& [id, object] : to_close) {
    try {
      (void)close_object(*object);
    } catch (...) {
      // One object failing to close does not keep the others open.
    }
    // Gives up this reference before the next object is closed.
    object.reset();
  }
  to_close.clear();
  callbacks.clear();

  Map<ObjectId, ObjectHandle> left;
  {
    std::unique_lock lock(lock_);
    left = std::move(by_id_);
    empty_locked(false);
  }
  return outcome;
}

// The count goes down by compare-exchange, so that the step from 1 to 0 can be treated apart. With
// two owners the first leaves by 2 to 1; the second sees 1, closes, and only then makes it 0.
void Namespace::release_strong() {
  std::uint64_t owners = strong_owners_.load(std::memory_order_acquire);
  for (;;) {
    if (owners == 1) {
      // The last owner: close while still holding it, so that callbacks may upgrade weak
      // handles. An owner that appears meanwhile finds the namespace closed when it leaves.
      try {
        // The last owner goes away: nobody is left to hear a failure.
        (void)close();
      } catch (...) {
        // The owner leaves even when the close panics, or weak handles could go on upgrading.
        strong_owners_.fetch_sub(1, std::memory_order_acq_rel);
        throw;
      }
      strong_owners_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    // A failed exchange reloads `owners`, and the loop looks again whether this has become the
    // last one.
    if (strong_owners_.compare_exchange_weak(owners, owners - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return;
    }
  }
}

// Counts up only from a nonzero value; a plain increment could revive a namespace whose last owner
// has gone.
bool Namespace::add_strong_if_alive() noexcept {
  std::uint64_t owners = strong_owners_.load(std::memory_order_acquire);
  while (owners != 0) {
    if (strong_owners_.compare_exchange_weak(owners, owners + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

// --- handles --------------------------------------------------------------------------------

NamespaceHandle::NamespaceHandle(const NamespaceHandle& other) : ns_(other.ns_) {
  // Relaxed is enough: `other` holds an owner itself, so the count cannot reach zero meanwhile.
  if (ns_) ns_->strong_owners_.fetch_add(1, std::memory_order_relaxed);
}

NamespaceHandle& NamespaceHandle::operator=(const NamespaceHandle& other) {
  // The copy counts its owner before the old one is released, so assigning a handle of the same
  // namespace cannot close it in between.
  if (this != &other) *this = NamespaceHandle(other);
  return *this;
}

NamespaceHandle& NamespaceHandle::operator=(NamespaceHandle&& other) noexcept(false) {
  if (this != &other) {
    // May close the old namespace and throw. This handle is then empty and `other` is unchanged.
    release();
    ns_ = std::move(other.ns_);
  }
  return *this;
}

NamespaceHandle::~NamespaceHandle() {
  try {
    release();
  } catch (...) {
    // A destructor does not throw; `release` hands a close panic to callers that want it.
  }
}

void NamespaceHandle::release() {
  // Emptying the member first makes a second release do nothing, and the local pointer keeps the
  // namespace in memory until its close is over.
  std::shared_ptr<Namespace> ns = std::move(ns_);
  if (ns) ns->release_strong();
}

WeakNamespace NamespaceHandle::weak() const { return WeakNamespace(ns_); }

Result<NamespaceHandle> WeakNamespace::upgrade() const {
  std::shared_ptr<Namespace> ns = ns_.lock();
  // Both checks are needed: the memory can outlive the last strong owner.
  if (!ns || !ns->add_strong_if_alive()) {
    return fail(NamespaceError::namespace_gone().to_error());
  }
  return NamespaceHandle(std::move(ns));
}

Registration::~Registration() {
  if (!ns_) return;
  // Declared before `removed`, so the placeholder is destroyed first and the owner, perhaps the
  // last one, leaves after it.
  NamespaceHandle held = std::move(*ns_);
  ns_.reset();
  Result<ObjectHandle> removed = held->unregister(id_);
  (void)removed;
}

// --- lookups --------------------------------------------------------------------------------

Result<void> Namespace::visit_providers(TypeIdentity capability, ProviderVisit visit,
                                        void* context) {
  // Held through the probes and the visits: neither `provide` nor `visit` may call back into the
  // namespace, which would panic.
  std::unique_lock lock(lock_);
  if (closed_) return fail(closed_error());
  auto cached = by_capability_.find(capability);
  if (cached == by_capability_.end()) {
    std::vector<ObjectId> ids;
    for (const auto& [id, object] : by_id_) {
      if (offers_capability(*object, capability)) ids.push_back(id);
    }
    // An empty list is cached too, so a capability nobody offers is not probed for again until the
    // objects change.
    by_capability_.insert_or_assign(capability, std::move(ids));
    cached = by_capability_.find(capability);
    if (cached == by_capability_.end()) panic("just inserted");
  }
  for (ObjectId id : cached->second) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) panic("inconsistent `by_capability` cache");
    // The first visit that fails ends the walk and becomes the answer; with no providers the
    // answer is success.
    OSKEL_TRY(visit(*it->second, context));
  }
  return {};
}

}  // namespace oskel::runtime
