#include "oskel/std/error.h"

#include "oskel/std/panic.h"

namespace oskel {

std::optional<Error> Error::find(const ErrorDomain& domain) const {
  for (auto n = node_; n; n = n->cause) {
    if (n->domain == &domain) return Error(n);
  }
  return std::nullopt;
}

bool Error::contains(const ErrorDomain& domain) const {
  for (auto n = node_.get(); n; n = n->cause.get()) {
    if (n->domain == &domain) return true;
  }
  return false;
}

bool Error::contains(const ErrorDomain& domain, int code) const {
  for (auto n = node_.get(); n; n = n->cause.get()) {
    if (n->domain == &domain && n->code == code) return true;
  }
  return false;
}

std::string Error::full_message() const {
  std::string out = node_->message;
  for (auto n = node_->cause.get(); n; n = n->cause.get()) {
    out += ": ";
    out += n->message;
  }
  return out;
}

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace oskel
