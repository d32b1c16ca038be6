/*
 * Builds the errors for failed namespace operations from a fixed table of message templates. A
 * static factory picks a kind and supplies the text for that kind's placeholder, if it has one.
 * The two free functions at the end return a plain `Error`, so their callers need not handle the
 * typed class.
 */
#pragma once

// The errors the object namespace returns: registration, lookup and removal of objects, the
// take step of a capability, and the by-capability lookups. Each message is the whole text.

#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::runtime {

// One category covers every kind below, so a closed namespace is classed as invalid input just
// like an unknown name.
inline constexpr ErrorDomain kNamespaceDomain{"namespace", ErrorCategory::kInvalidInput};

// The type name the close capability is reported under.
inline constexpr std::string_view kCloseCapabilityTypeName =
    "oskelruntime::capabilities::close::CloseCapability";

class NamespaceError : public TableError<NamespaceError> {
 public:
  // Listed in the same order as `kVariants`; add, move or remove an entry in both together.
  enum class Kind : int {
    NoCapability,
    NotRegistered,
    Closed,
    AlreadyRegistered,
    NoLongerRegistered,
    NothingToRemove,
    NamespaceGone,
    MultipleProvidersOnObject,
    NoProvider,
    MultipleProviders,
  };
  static constexpr const ErrorDomain& kDomain = kNamespaceDomain;
  // Each row holds a name, a template and its placeholder names. With `sys_jobs` as `name`, the
  // second row reads "sys_jobs is not registered".
  static constexpr ErrorVariant kVariants[] = {
      {"NoCapability", "the object does not provide the {capability} capability", {"capability"}},
      {"NotRegistered", "{name} is not registered", {"name"}},
      {"Closed", "attempt to use a closed namespace"},
      {"AlreadyRegistered", "an object at `{name}` is already registered", {"name"}},
      {"NoLongerRegistered", "the requested object is no longer registered"},
      {"NothingToRemove", "no object was registered to remove"},
      {"NamespaceGone", "the namespace has been closed"},
      {"MultipleProvidersOnObject",
       "the {capability} capability has multiple providers on this object",
       {"capability"}},
      {"NoProvider", "no object with capability {label} registered", {"label"}},
      {"MultipleProviders", "multiple objects with capability {label} registered", {"label"}},
  };
  // Concerns one object that was asked; `no_provider` is for a lookup that found no object at all.
  static NamespaceError no_capability(std::string_view capability) {
    return {Kind::NoCapability, {std::string(capability)}};
  }
  // The view is copied into a string, so the error may outlive the caller's buffer.
  static NamespaceError not_registered(std::string_view name) {
    return {Kind::NotRegistered, {std::string(name)}};
  }
  // The argument list is empty because this template has no placeholder.
  static NamespaceError closed() { return {Kind::Closed, {}}; }
  static NamespaceError already_registered(std::string_view name) {
    return {Kind::AlreadyRegistered, {std::string(name)}};
  }
  static NamespaceError no_longer_registered() { return {Kind::NoLongerRegistered, {}}; }
  static NamespaceError nothing_to_remove() { return {Kind::NothingToRemove, {}}; }
  static NamespaceError namespace_gone() { return {Kind::NamespaceGone, {}}; }
  // Several providers within a single object, whereas `multiple_providers` reports several
  // objects.
  static NamespaceError multiple_providers_on_object(std::string_view capability) {
    return {Kind::MultipleProvidersOnObject, {std::string(capability)}};
  }
  static NamespaceError no_provider(std::string_view label) {
    return {Kind::NoProvider, {std::string(label)}};
  }
  static NamespaceError multiple_providers(std::string_view label) {
    return {Kind::MultipleProviders, {std::string(label)}};
  }

 private:
  // Names the base specialization for this class, giving only it access to the private members.
  friend TableError;
  using TableError::TableError;
};

// "the object does not provide the oskelruntime::capabilities::close::CloseCapability capability"
Error namespace_error_no_close_capability();
// "<name> is not registered"
Error namespace_error_not_registered(std::string_view name);

}  // namespace oskel::runtime
