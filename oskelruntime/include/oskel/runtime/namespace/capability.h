#pragma once

// Capability requests: how a taker asks an opaque `Object` for a typed value.
//
// A capability type C is a tag type with
//   static constexpr std::string_view kLabel;     // listings and lookup errors ("close")
//   static constexpr std::string_view kTypeName;  // take errors (full type name)
//   using Input = ...;   // what the taker passes in; NoInput for nearly every capability
//   using Value = ...;   // what the provider builds (an operations handle, data, or Flag)
// Its identity is `capability_id<C>`, the hash of its full type name.
//
// A request is in one of three modes: listing (collect the label of every capability offered),
// probe (does the object offer C? no value is built) or request (build C's value). An object's
// `provide` runs `provide_capability<C>(request, build)` once per capability it offers; the
// step does what the request's mode asks. Takers use `take_capability<C>`,
// `offers_capability<C>` and `capability_labels`.
//
// Requests live on the caller's stack; only the value and a non-empty input are boxed (empty
// inputs and flag values are never allocated).

#include <concepts>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/namespace/type_identity.h"
#include "oskel/runtime/namespace_errors.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

// The input of every capability that takes none.
struct NoInput {};
// The value of a flag capability: its presence is the answer.
struct Flag {};

template <class C>
concept Capability = requires {
  { C::kLabel } -> std::convertible_to<std::string_view>;
  { C::kTypeName } -> std::convertible_to<std::string_view>;
  typename C::Input;
  typename C::Value;
}
&&std::is_move_constructible_v<typename C::Value>&& std::is_move_constructible_v<typename C::Input>;

template <Capability C>
inline constexpr TypeIdentity capability_id = type_identity(C::kTypeName);

// A type-erased value carrying its type. Values of up to two words that move without throwing
// (operations handles, counts, flags) are held in place; larger ones on the heap.
class AnyBox {
 public:
  AnyBox() = default;
  AnyBox(AnyBox&& other) noexcept { take_from(other); }
  AnyBox& operator=(AnyBox&& other) noexcept {
    if (this != &other) {
      reset();
      take_from(other);
    }
    return *this;
  }
  AnyBox(const AnyBox&) = delete;
  AnyBox& operator=(const AnyBox&) = delete;
  ~AnyBox() { reset(); }

  template <class T>
  static AnyBox of(T value) {
    AnyBox box;
    box.type_ = &typeid(T);
    box.manage_ = &manage<T>;
    if constexpr (kInPlace<T>) {
      ::new (static_cast<void*>(box.storage_)) T(std::move(value));
    } else {
      *reinterpret_cast<T**>(box.storage_) = new T(std::move(value));
    }
    return box;
  }

  bool has_value() const noexcept { return type_ != nullptr; }
  // Null when empty.
  const std::type_info* type() const noexcept { return type_; }
  template <class T>
  bool holds() const noexcept {
    return type_ != nullptr && *type_ == typeid(T);
  }
  // Requires holds<T>(); leaves the box empty.
  template <class T>
  T take() {
    T out(std::move(*held<T>()));
    reset();
    return out;
  }

 private:
  enum class Op { kDestroy, kMove };
  template <class T>
  static constexpr bool kInPlace =
      sizeof(T) <= 2 * sizeof(void*) &&
      alignof(T) <= alignof(void*) && std::is_nothrow_move_constructible_v<T>;

  template <class T>
  T* held() noexcept {
    if constexpr (kInPlace<T>) {
      return std::launder(reinterpret_cast<T*>(storage_));
    } else {
      return *reinterpret_cast<T**>(storage_);
    }
  }

  // Destroys the value at `self`, or moves the value at `from` to `self` (leaving `from` dead).
  template <class T>
  static void manage(Op op, unsigned char* self, unsigned char* from) noexcept {
    if constexpr (kInPlace<T>) {
      if (op == Op::kDestroy) {
        std::launder(reinterpret_cast<T*>(self))->~T();
      } else {
        T* src = std::launder(reinterpret_cast<T*>(from));
        ::new (static_cast<void*>(self)) T(std::move(*src));
        src->~T();
      }
    } else {
      if (op == Op::kDestroy) {
        delete *reinterpret_cast<T**>(self);
      } else {
        std::memcpy(self, from, sizeof(T*));
      }
    }
  }

  void reset() noexcept {
    if (manage_ != nullptr) manage_(Op::kDestroy, storage_, nullptr);
    manage_ = nullptr;
    type_ = nullptr;
  }
  void take_from(AnyBox& other) noexcept {
    if (other.manage_ == nullptr) return;
    other.manage_(Op::kMove, storage_, other.storage_);
    manage_ = std::exchange(other.manage_, nullptr);
    type_ = std::exchange(other.type_, nullptr);
  }

  const std::type_info* type_ = nullptr;
  void (*manage_)(Op, unsigned char*, unsigned char*) noexcept = nullptr;
  alignas(void*) unsigned char storage_[2 * sizeof(void*)];
};

// One entry of a listing: the capability's label and its description text (the label itself
// for every capability of the catalogue).
struct CapabilityEntry {
  std::string_view label;
  std::string description;
};

class CapabilityRequest {
 public:
  enum class Mode { kListing, kProbe, kRequest };
  enum class State { kEmpty, kFilled, kTaken };
  // When set, capabilities it answers false for are invisible to the request.
  using Filter = bool (*)(TypeIdentity, void*);

  static CapabilityRequest listing() { return CapabilityRequest(Mode::kListing, 0, AnyBox()); }
  static CapabilityRequest probe(TypeIdentity wanted) {
    return CapabilityRequest(Mode::kProbe, wanted, AnyBox());
  }
  static CapabilityRequest request(TypeIdentity wanted, AnyBox input) {
    return CapabilityRequest(Mode::kRequest, wanted, std::move(input));
  }

  CapabilityRequest(CapabilityRequest&&) = default;
  CapabilityRequest& operator=(CapabilityRequest&&) = default;

  Mode mode() const noexcept { return mode_; }
  State state() const noexcept { return state_; }
  TypeIdentity wanted() const noexcept { return wanted_; }
  bool matched() const noexcept { return matched_; }
  const std::vector<CapabilityEntry>& entries() const noexcept { return entries_; }
  std::vector<CapabilityEntry> take_entries() { return std::move(entries_); }
  void set_filter(Filter filter, void* context) {
    filter_ = filter;
    filter_context_ = context;
  }

  // The provide step of C: what every provider runs for every capability it offers. `build` is
  // invoked only in request mode for C; it takes C::Input (or nothing) and returns C::Value or
  // Result<C::Value>.
  template <Capability C, class Build>
  void provide(Build&& build);

  // Marks the result taken; "attempt to take from uninitialized cell" when it already was.
  void mark_taken();
  // The result once taken: the value (if filled with one), the error (if filled with one), or
  // neither.
  AnyBox& value() noexcept { return value_; }
  std::optional<Error>& error() noexcept { return error_; }
  // Stops with "reading uninitialized cell" when the result was taken.
  void check_not_taken() const;

 private:
  CapabilityRequest(Mode mode, TypeIdentity wanted, AnyBox input)
      : mode_(mode), wanted_(wanted), input_(std::move(input)) {}

  bool visible(TypeIdentity id) const { return filter_ == nullptr || filter_(id, filter_context_); }
  void fill_multiple(std::string_view type_name);

  Mode mode_;
  State state_ = State::kEmpty;
  TypeIdentity wanted_;
  AnyBox input_;
  AnyBox value_;
  std::optional<Error> error_;
  bool matched_ = false;
  std::vector<CapabilityEntry> entries_;
  Filter filter_ = nullptr;
  void* filter_context_ = nullptr;
};

namespace capability_detail {
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<std::expected<T, E>> : std::true_type {};
}  // namespace capability_detail

template <Capability C, class Build>
void CapabilityRequest::provide(Build&& build) {
  using Input = typename C::Input;
  using Value = typename C::Value;
  constexpr TypeIdentity id = capability_id<C>;
  if (!visible(id)) return;
  check_not_taken();
  switch (mode_) {
    case Mode::kListing:
      entries_.push_back(CapabilityEntry{C::kLabel, std::string(C::kLabel)});
      return;
    case Mode::kProbe:
      if (wanted_ != id) return;
      if (matched_) panic("attempt to provide the same capability multiple times");
      matched_ = true;
      return;
    case Mode::kRequest: break;
  }
  if (wanted_ != id) return;
  if (state_ == State::kFilled) {
    fill_multiple(C::kTypeName);
    return;
  }
  if (!input_.has_value()) panic("missing input");
  if (!input_.holds<Input>()) panic("input type doesn't match capability requirements");
  Input input = input_.take<Input>();
  auto built = [&]() {
    if constexpr (std::is_invocable_v<Build, Input&&>) {
      return std::forward<Build>(build)(std::move(input));
    } else {
      (void)input;
      return std::forward<Build>(build)();
    }
  }();
  state_ = State::kFilled;
  if constexpr (capability_detail::IsResult<decltype(built)>::value) {
    if (built) {
      value_ = AnyBox::of<Value>(std::move(*built));
    } else {
      error_.emplace(std::move(built).error());
    }
  } else {
    value_ = AnyBox::of<Value>(Value(std::move(built)));
  }
}

// The provide step of a flag capability.
template <Capability C>
void provide_flag(CapabilityRequest& request) {
  static_assert(std::is_same_v<typename C::Value, Flag>);
  request.provide<C>([] { return Flag{}; });
}

// "the object does not provide the {} capability" with a full type name.
Error object_lacks_capability_error(std::string_view type_name);

// The take step: asks `object` for C's value.
template <Capability C>
Result<typename C::Value> take_capability(const Object& object, typename C::Input input = {}) {
  CapabilityRequest request =
      CapabilityRequest::request(capability_id<C>, AnyBox::of<typename C::Input>(std::move(input)));
  object.provide(request);
  request.mark_taken();
  if (request.value().has_value()) {
    if (!request.value().template holds<typename C::Value>()) {
      panic("attempt to take the value of a capability as `" + std::string(C::kTypeName) +
            "`, but it's a different type");
    }
    return request.value().template take<typename C::Value>();
  }
  if (request.error()) return fail(std::move(*request.error()));
  return fail(object_lacks_capability_error(C::kTypeName));
}

// Whether `object` offers the capability with identity `id`, without building a value.
bool offers_capability(const Object& object, TypeIdentity id);
template <Capability C>
bool offers_capability(const Object& object) {
  return offers_capability(object, capability_id<C>);
}

// The labels of everything `object` offers, in the order its provide steps run.
std::vector<CapabilityEntry> capability_labels(const Object& object);

}  // namespace oskel::runtime
