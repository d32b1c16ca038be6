/*
 * Walks the chain of causes behind an Error to search it or print it, and builds display and debug
 * text from ErrorVariant rows. An error is a linked list of nodes, outermost first, each pointing
 * at its cause, and both the lookups and the full message follow that list. The two formatters
 * pair a variant's field names with values by position, so callers must pass the values in the
 * order of variant.fields.
 */
#include "oskel/std/error.h"

#include "oskel/std/error_table.h"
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
    case ErrorCategory::kInvalidOperation: return "invalid operation";
    case ErrorCategory::kCorruption: return "corruption";
  }
  return "internal";
}

// Gives the outermost match as an Error that starts at that node, with its own causes still
// attached. The loop copies the owning pointer rather than using get(), because the result has to
// share ownership of the node.
std::optional<Error> Error::find(const ErrorDomain& domain) const {
  for (auto n = node_; n; n = n->cause) {
    // Domains are compared by address, so a domain has to be one object, not equal copies.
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

// Joins the messages from the outside in: "load" caused by "open" gives "load: open". Unlike
// contains(), this needs node_ to be non-null.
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

namespace oskel {

// Replaces each {name} that matches a field with that field's display text: fields {"a"} and a
// value shown as 7 turn "got {a}, {b}" into "got 7, {b}".
std::string format_error_sentence(const ErrorVariant& variant, std::span<const ErrorValue> values) {
  const std::string_view s = variant.sentence;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '{') {
      const std::size_t close = s.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view name = s.substr(i + 1, close - i - 1);
        const std::size_t n = variant.field_count();
        std::size_t f = 0;
        while (f < n && variant.fields[f] != name) ++f;
        if (f < n) {
          // A known field with no value at its position is dropped from the text, braces included.
          if (f < values.size()) out += values[f].display();
          i = close + 1;
          continue;
        }
      }
    }
    // Also takes a '{' that has no closing brace or names no field, so it stays in the output as
    // plain text.
    out += s[i++];
  }
  return out;
}

std::string format_error_debug(const ErrorVariant& variant, std::span<const ErrorValue> values,
                               const std::optional<Error>& cause) {
  std::string out(variant.name);
  switch (variant.debug) {
    case ErrorDebugForm::kCause:
      // Without a cause the bare variant name is printed, whereas the kValue form keeps its
      // parentheses even when empty.
      if (cause) out += "(" + error_debug(*cause) + ")";
      return out;
    case ErrorDebugForm::kValue:
      out += "(";
      if (!values.empty()) out += values[0].debug();
      out += ")";
      return out;
    case ErrorDebugForm::kFields: {
      const std::size_t n = variant.field_count();
      if (n == 0) return out;
      out += " { ";
      for (std::size_t f = 0; f < n; ++f) {
        if (f > 0) out += ", ";
        out += variant.fields[f];
        out += ": ";
        if (f < values.size()) out += values[f].debug();
      }
      out += " }";
      return out;
    }
  }
  return out;
}

}  // namespace oskel
