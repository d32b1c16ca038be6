/*
 * Asks an object for a capability by passing a request to its `provide` and reading the answer
 * back from the request. A probe learns whether a type is offered, and a listing gathers entries.
 * The close helpers take the close capability and run it.
 */
#include "oskel/runtime/namespace/capability.h"

#include <string>

#include "oskel/runtime/capabilities/close.h"

namespace oskel::runtime {

// A request can be taken from once; a second take panics instead of giving an empty answer.
void CapabilityRequest::mark_taken() {
  if (state_ == State::kTaken) panic("attempt to take from uninitialized cell");
  state_ = State::kTaken;
}

void CapabilityRequest::check_not_taken() const {
  if (state_ == State::kTaken) panic("reading uninitialized cell");
}

void CapabilityRequest::fill_multiple(std::string_view type_name) {
  // The value already given is dropped, so that two providers end in an error and not in whichever
  // came first.
  value_ = AnyBox();
  error_.emplace(NamespaceError::multiple_providers_on_object(type_name).to_error());
}

Error object_lacks_capability_error(std::string_view type_name) {
  return NamespaceError::no_capability(type_name).to_error();
}

bool offers_capability(const Object& object, TypeIdentity id) {
  CapabilityRequest request = CapabilityRequest::probe(id);
  object.provide(request);
  request.check_not_taken();
  return request.matched();
}

std::vector<CapabilityEntry> capability_labels(const Object& object) {
  CapabilityRequest request = CapabilityRequest::listing();
  object.provide(request);
  request.mark_taken();
  if (request.mode() != CapabilityRequest::Mode::kListing)
    panic("the listing request changed mode");
  return request.take_entries();
}

std::string describe(const Object& object) {
  std::string out;
  if (!object.display(out)) panic("infallible write");
  return out;
}

namespace {
template <class Run>
bool run_close(const Object& object, Run&& run) {
  Result<std::unique_ptr<CloseOperations>> ops = take_capability<CloseCapability>(object);
  // An object whose close operations cannot be taken counts as closed.
  if (!ops) return true;
  return run(**ops);
}
}  // namespace

bool close_object(const Object& object) {
  return run_close(object, [](CloseOperations& ops) { return ops.close(); });
}

bool close_object_within(const Object& object, std::chrono::nanoseconds limit) {
  return run_close(object, [&](CloseOperations& ops) { return ops.close_within(limit); });
}

}  // namespace oskel::runtime
