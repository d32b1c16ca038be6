#pragma once

// The engine's error value: a domain (type tag), a code within it, the message as the system
// words it, an optional typed detail, and the lower-level error it wraps (its cause).
//
// Each layer keeps its own error enumeration or variant; when it hands an error to a caller it
// renders it into an `Error` of its own domain and keeps the lower error as the cause. A caller
// asks for the innermost cause (for example to tell cancellation apart from failure) with
// `root()` or `find()`.

#include <any>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace oskel {

// What kind of failure an error is, as far as a caller outside the engine cares: the C boundary
// reports the category of an error chain's innermost cause. Every domain declares its category
// when it is defined (there is no default), so a new domain cannot silently be reported as an
// internal error.
enum class ErrorCategory : std::uint8_t {
  kInternal,          // a broken invariant: a failure the caller cannot act on
  kIo,                // the file system: a file missing, unreadable, cut short or not writable
  kCancelled,         // the operation was cancelled
  kInvalidInput,      // a request whose logic the engine refuses
  kSyntax,            // text that does not parse
  kCapacity,          // a configured limit was exceeded
  kExhausted,         // the engine cannot take the work now
  kInvalidOperation,  // an operation its object does not support, or not in its current state
  kCorruption,        // bytes read from a file or a peer are damaged: they break their format
};

// The category's name: "internal", "I/O", "cancelled", "invalid input", "syntax", "capacity",
// "exhausted", "invalid operation", "corruption".
std::string_view category_name(ErrorCategory category);

// The type tag of an error. Each domain is one object with static storage duration; domains are
// compared by address.
struct ErrorDomain {
  // A domain whose errors all fall in one category.
  constexpr ErrorDomain(std::string_view domain_name, ErrorCategory category)
      : name(domain_name), category_(category) {}
  // A domain whose category depends on the code (e.g. the runtime's: cancellation, capacity and
  // internal failures share it).
  constexpr ErrorDomain(std::string_view domain_name, ErrorCategory (*category_of)(int code))
      : name(domain_name), category_(ErrorCategory::kInternal), category_of_(category_of) {}

  // The category of this domain's error with `code`.
  constexpr ErrorCategory category(int code) const {
    return category_of_ != nullptr ? category_of_(code) : category_;
  }

  std::string_view name;

 private:
  ErrorCategory category_;
  ErrorCategory (*category_of_)(int) = nullptr;
};

// Domains owned by this library.
inline constexpr ErrorDomain kGenericDomain{"generic", ErrorCategory::kInternal};
inline constexpr ErrorDomain kPanicDomain{"panic", ErrorCategory::kInternal};
// Engine-wide error types raised by several layers: a request whose logic the engine refuses
// (`Invalid`, carrying its message) and an engine that cannot take the work now
// (`ResourceExhausted`, carrying its message).
inline constexpr ErrorDomain kInvalidDomain{"invalid", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kResourceExhaustedDomain{"resource exhausted",
                                                      ErrorCategory::kExhausted};

class Error {
 public:
  Error(const ErrorDomain& domain, int code, std::string message)
      : node_(std::make_shared<Node>(Node{&domain, code, std::move(message), {}, nullptr})) {}
  Error(const ErrorDomain& domain, int code, std::string message, Error cause)
      : node_(std::make_shared<Node>(
            Node{&domain, code, std::move(message), {}, std::move(cause.node_)})) {}

  // An error with no particular domain; for plain messages.
  static Error generic(std::string message) { return Error(kGenericDomain, 0, std::move(message)); }

  // Wraps `cause` in a new error of this layer.
  static Error wrap(const ErrorDomain& domain, int code, std::string message, Error cause) {
    return Error(domain, code, std::move(message), std::move(cause));
  }

  // Attaches a typed detail (the offending values of the layer's own error variant).
  template <class D>
  Error with_detail(D detail) && {
    auto copy = std::make_shared<Node>(*node_);
    copy->detail = std::move(detail);
    node_ = std::move(copy);
    return std::move(*this);
  }

  const ErrorDomain& domain() const { return *node_->domain; }
  int code() const { return node_->code; }
  // The category of this error (not of its causes; ask `root().category()` for the chain's).
  ErrorCategory category() const { return node_->domain->category(node_->code); }
  const std::string& message() const { return node_->message; }

  // The typed detail if it was attached with this type, else null.
  template <class D>
  const D* detail() const {
    return std::any_cast<D>(&node_->detail);
  }

  bool is(const ErrorDomain& domain) const { return node_->domain == &domain; }
  bool is(const ErrorDomain& domain, int code) const {
    return node_->domain == &domain && node_->code == code;
  }

  bool has_cause() const { return node_->cause != nullptr; }
  // The wrapped lower-level error; only valid when has_cause().
  Error cause() const { return Error(node_->cause); }

  // The innermost error of the chain (itself when it wraps nothing).
  Error root() const {
    std::shared_ptr<const Node> n = node_;
    while (n->cause) n = n->cause;
    return Error(std::move(n));
  }

  // The outermost error of the chain in `domain` (optionally with `code`), if any.
  std::optional<Error> find(const ErrorDomain& domain) const;
  bool contains(const ErrorDomain& domain) const;
  bool contains(const ErrorDomain& domain, int code) const;

  // This message followed by each cause's, separated by ": ".
  std::string full_message() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.node_ == b.node_ ||
           (a.node_->domain == b.node_->domain && a.node_->code == b.node_->code &&
            a.node_->message == b.node_->message);
  }

 private:
  struct Node {
    const ErrorDomain* domain;
    int code;
    std::string message;
    std::any detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

// Shorthand for returning a failure: `return fail(Error(...));`
template <class E>
std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace oskel

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function (which
// must return a Result whose error type is constructible from it), else yields the value.
#define OSKEL_TRY(expr)                                                 \
  __extension__({                                                       \
    auto&& oskel_try_result_ = (expr);                                  \
    if (!oskel_try_result_.has_value()) [[unlikely]]                    \
      return ::std::unexpected(::std::move(oskel_try_result_).error()); \
    ::std::move(oskel_try_result_).value();                             \
  })
