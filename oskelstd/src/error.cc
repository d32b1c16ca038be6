#include "oskel/std/error.h"

#include "oskel/std/panic.h"

namespace oskel {

std::string_view category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kInternal: return "internal";
    case ErrorCategory::kIo: return "I/O";
    case ErrorCategory::kCancelled: return "cancelled";
    case ErrorCategory::kInvalidInput: return "invalid input";
    case ErrorCategory::kSyntax: return "syntax";
    case ErrorCategory::kCapacity: return "capacity";
    case ErrorCategory::kExhausted: return "exhausted";
  }
  return "internal";
}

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
